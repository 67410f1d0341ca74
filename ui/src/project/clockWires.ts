// Where the clock tree's wires run. The tree's coordinates are the only layout: nothing is measured.

import { type ClockNode, type ClockTree, type ClockValues, type Point, activeInputs } from "./clockModel";

export interface Wire {
  points: Point[];
  /** Part of the path in use. */
  on: boolean;
}

/** Where the wire from an input ends: spread down a selector's left edge, else its middle. */
export function inputPoint(node: ClockNode, input: string): Point {
  const [x, y, , height] = node.at;
  if (node.kind === "mux") {
    const index = node.inputs.indexOf(input);
    return [x, y + (height * (index + 1)) / (node.inputs.length + 1)];
  }
  return [x, y + height / 2];
}

export function nodeInputs(node: ClockNode): string[] {
  switch (node.kind) {
    case "source":
    case "input":
      return [];
    case "mux":
      return node.inputs;
    default:
      return [node.from];
  }
}

export function routeWires(tree: ClockTree, values: ClockValues, used: ReadonlySet<string>): Wire[] {
  const byId = new Map(tree.nodes.map((node) => [node.id, node]));
  const wires: Wire[] = [];
  for (const node of tree.nodes) {
    const active = activeInputs(node, values);
    for (const input of nodeInputs(node)) {
      const source = byId.get(input);
      if (!source) continue;
      const [x, y, width, height] = source.at;
      const start: Point = [x + width, y + height / 2];
      const end = inputPoint(node, input);
      const route = node.route?.[input];
      let points: Point[];
      if (route) points = [start, ...route, end];
      else if (start[1] === end[1]) points = [start, end];
      else {
        const vx = node.via?.[input] ?? (start[0] + end[0]) / 2;
        points = [start, [vx, start[1]], [vx, end[1]], end];
      }
      wires.push({ points, on: used.has(node.id) && used.has(input) && active.includes(input) });
    }
  }
  return wires;
}

export function pointsText(points: readonly Point[]): string {
  return points.map(([x, y]) => `${x},${y}`).join(" ");
}
