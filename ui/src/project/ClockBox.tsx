// One placed box of the clock tree: an oscillator, a divider or multiplier, or a shown clock.

import { type ClockNode, type ClockProblem, type ClockValues, formatFrequency, localizeProblem } from "./clockModel";
import { DividerInput } from "./DividerInput";
import { FrequencyInput } from "./FrequencyInput";

export interface ClockBoxProps {
  node: ClockNode;
  hz: number;
  used: boolean;
  problems: readonly ClockProblem[] | undefined;
  values: ClockValues;
  set: (param: string, value: number) => void;
}

export function ClockBox({ node, hz, used, problems, values, set }: ClockBoxProps) {
  const [x, y, width, height] = node.at;
  const className =
    "clock-box" + (used ? "" : " unused") + (problems?.length ? " bad" : "") + (node.id === "SYSCLK" ? " sysclk" : "");
  const tooltip = problems?.length ? problems.map(localizeProblem).join("\n") : undefined;
  const frequency = (
    <span className="clock-hz">{node.out ? `${node.out} ${formatFrequency(hz)}` : formatFrequency(hz)}</span>
  );

  let contents;
  switch (node.kind) {
    case "source":
    case "show":
      contents = (
        <>
          <b>{node.label}</b>
          {frequency}
        </>
      );
      break;
    case "input": {
      const value = values[node.param];
      contents = (
        <>
          <b>{node.label}</b>
          <span>
            <FrequencyInput
              value={typeof value === "number" ? value : NaN}
              onChange={(next) => set(node.param, next)}
            />
            {" MHz"}
          </span>
        </>
      );
      break;
    }
    case "div":
    case "mul": {
      const by = node.by;
      if (typeof by === "number") {
        contents = <span>{node.label}</span>;
        break;
      }
      contents = (
        <>
          <b>{node.label}</b>
          <DividerInput
            by={by}
            sign={node.kind === "div" ? "/" : "×"}
            value={values[by.param]}
            onChange={(next) => set(by.param, next)}
          />
          {frequency}
        </>
      );
      break;
    }
    case "mux":
      return null;
  }

  return (
    <div className={className} style={{ left: x, top: y, width, height }} title={tooltip} data-node={node.id}>
      {contents}
    </div>
  );
}
