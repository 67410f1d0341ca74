import { describe, expect, it } from "vitest";
import { type ClockNode, evaluateClockTree } from "./clockModel";
import { f1ClockFamily as f1 } from "./f1ClockFamily";
import { inputPoint, pointsText, routeWires } from "./clockWires";
import { testChip, testLimits } from "./testCatalog";

const chip = testChip("STM32F103C8Tx");

describe("inputPoint", () => {
  const mux: ClockNode = { id: "m", kind: "mux", param: "m", inputs: ["a", "b", "c"], label: "M", at: [10, 20, 20, 300] };
  const box: ClockNode = { id: "s", kind: "show", from: "a", label: "S", at: [10, 20, 74, 44] };
  it.each([
    [mux, "a", [10, 95]],
    [mux, "c", [10, 245]],
    [box, "a", [10, 42]],
  ])("%#: the wire from %s ends at %j", (node, input, point) => {
    expect(inputPoint(node, input as string)).toEqual(point);
  });
});

describe("routeWires", () => {
  function wiresOf(limits = testLimits.STM32F103, change: Record<string, string> = {}) {
    const tree = f1.tree(limits, chip);
    const values = { ...f1.initial(limits), ...change };
    const wires = routeWires(tree, values, evaluateClockTree(tree, values).used);
    // Wires come node by node and input by input, so each can be named by its two ends.
    const names = tree.nodes.flatMap((node) =>
      node.kind === "mux"
        ? node.inputs.map((input) => `${input}>${node.id}`)
        : "from" in node
          ? [`${node.from}>${node.id}`]
          : [],
    );
    return Object.fromEntries(wires.map((wire, index) => [names[index], wire]));
  }

  it("runs straight, through the node's via, or halfway", () => {
    const wires = wiresOf();
    // HSI's right middle is (80, 40); the /2 box's left middle is (115, 120).
    expect(pointsText(wires["hsi>hsi2"].points)).toBe("80,40 100,40 100,120 115,120");
    // The SYSCLK box and the AHB divider: (474, 155) to (495, 155).
    expect(wires["SYSCLK>ahb"].points).toEqual([[474, 155], [495, 155]]);
    // The AHB divider and APB1 have no via: halfway between 567 and 590.
    expect(wires["ahb>apb1"].points).toEqual([[567, 155], [578.5, 155], [578.5, 87], [590, 87]]);
  });

  it("lights only the chosen path", () => {
    const onHsi = wiresOf();
    expect(onHsi["hsi>sysclk"].on).toBe(true);
    expect(onHsi["pll>sysclk"].on).toBe(false);
    expect(onHsi["hse>sysclk"].on).toBe(false);
    // PREDIV is chosen at PLLSRC, but nothing uses the PLL.
    expect(onHsi["prediv>pllsrc"].on).toBe(false);
    const onPll = wiresOf(undefined, { sysclk: "pll" });
    expect(["hse>prediv", "prediv>pllsrc", "pllsrc>pll", "pll>sysclk"].map((name) => onPll[name].on)).toEqual([
      true, true, true, true,
    ]);
    expect(onPll["hsi2>pllsrc"].on).toBe(false);
  });

  it("follows the route under the PLL2 boxes on the connectivity layout", () => {
    const wires = wiresOf(testLimits.STM32F105_F107, { sysclk: "hse" });
    expect(pointsText(wires["hse>sysclk"].points)).toBe("92,256 102,256 102,315 570,315 570,237.5 580,237.5");
    expect(wires["hse>sysclk"].on).toBe(true);
  });
});
