// The clock tree as a drawing: wires and selectors in an SVG layer, the other nodes as boxes on top.

import { localize } from "../i18n";
import { ClockBox } from "./ClockBox";
import { type ClockValue, type ClockValues, type MuxNode, formatFrequency, localizeProblem } from "./clockModel";
import { inputPoint, pointsText, routeWires } from "./clockWires";
import type { ClockState } from "./useClock";

export interface ClockTreeViewProps {
  clock: ClockState;
  values: ClockValues;
  onChange: (values: ClockValues) => void;
}

export function ClockTreeView({ clock, values, onChange }: ClockTreeViewProps) {
  const { tree, evaluated } = clock;
  const byId = new Map(tree.nodes.map((node) => [node.id, node]));
  const set = (param: string, value: ClockValue) => onChange({ ...values, [param]: value });
  const muxes = tree.nodes.filter((node): node is MuxNode => node.kind === "mux");

  const selector = (node: MuxNode) => {
    const [x, y, w, h] = node.at;
    const problems = evaluated.problems.get(node.id) ?? [];
    const heading = node.out ? `${node.out} ${formatFrequency(evaluated.hz[node.id])}` : node.label;
    const chosen = String(values[node.param]);
    return (
      <g key={node.id} data-node={node.id}>
        <polygon
          className={"mux" + (problems.length ? " bad" : "") + (evaluated.used.has(node.id) ? "" : " unused")}
          points={pointsText([
            [x, y],
            [x + w, y + 12],
            [x + w, y + h - 12],
            [x, y + h],
          ])}
        >
          <title>{[heading, ...problems.map(localizeProblem)].join("\n")}</title>
        </polygon>
        {node.inputs.map((input) => {
          const off = node.off && Object.hasOwn(node.off, input) ? node.off[input] : undefined;
          const source = byId.get(input);
          const [cx, cy] = inputPoint(node, input);
          return (
            <g
              key={input}
              className={"mux-input" + (chosen === input ? " picked" : "") + (off ? " off" : "")}
              data-input={input}
              onClick={() => {
                if (!off) set(node.param, input);
              }}
            >
              <title>
                {off
                  ? localizeProblem(off)
                  : localize("clock.pickInput", { mux: node.label, input: source?.out ?? source?.label ?? input })}
              </title>
              <circle className="hit" cx={cx} cy={cy} r={9} />
              <circle cx={cx} cy={cy} r={4.5} />
            </g>
          );
        })}
      </g>
    );
  };

  return (
    <div className="clock-tree" style={{ width: tree.width, height: tree.height }}>
      <svg width={tree.width} height={tree.height}>
        {routeWires(tree, values, evaluated.used).map((wire, index) => (
          <polyline key={index} className={wire.on ? "wire on" : "wire"} points={pointsText(wire.points)} />
        ))}
        {muxes.map(selector)}
      </svg>
      {tree.nodes.map(
        (node) =>
          node.kind !== "mux" && (
            <ClockBox
              key={node.id}
              node={node}
              hz={evaluated.hz[node.id]}
              used={evaluated.used.has(node.id)}
              problems={evaluated.problems.get(node.id)}
              values={values}
              set={set}
            />
          ),
      )}
    </div>
  );
}
