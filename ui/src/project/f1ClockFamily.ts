// The F1 clock tree: HSI, HSE, PREDIV, PLLSRC, PLLMUL and SYSCLK; on the connectivity line also
// PREDIV2, PLL2MUL and the PREDIV1 source selector.

import type { ChipInfo, ClockLimits, JsonObject } from "../commands";
import {
  type ClockEvaluation,
  type ClockFamily,
  type ClockNode,
  type ClockProblem,
  type ClockTree,
  type ClockValues,
  DEFAULT_HSE_HZ,
  busNodes,
  busRcc,
  completeRcc,
  fillApbDividers,
  flashLatencyIndex,
  lseRcc,
  rccFlag,
  rccNumber,
  rtcNodes,
} from "./clockModel";

function connectivity(limits: ClockLimits): boolean {
  return limits.tree === "f1_connectivity" && limits.pll2 !== undefined;
}

function tree(limits: ClockLimits, chip: ChipInfo): ClockTree {
  const conn = connectivity(limits);
  const pll2 = conn ? limits.pll2 : undefined;
  const d = conn ? 220 : 0;
  const [pllInputLow, pllInputHigh] = limits.pll_input_range;
  const [pllOutputLow, pllOutputHigh] = limits.pll_output_range ?? [NaN, NaN];
  const nodes: ClockNode[] = [
    { id: "hsi", kind: "source", hz: limits.hsi_hz, label: "HSI", at: [0, 20, 80, 40] },
    { id: "hse", kind: "input", param: "hse", range: limits.hse_range, label: "HSE", at: [0, 228, 92, 56] },
    {
      id: "hsi2",
      kind: "div",
      from: "hsi",
      by: 2,
      label: "/2",
      at: conn ? [120, 117, 40, 26] : [115, 107, 40, 26],
      via: { hsi: 100 },
    },
    {
      id: "prediv",
      kind: "div",
      from: conn ? "prediv1src" : "hse",
      by: { param: "preDiv", options: limits.hse_pre_div ?? [] },
      label: conn ? "PREDIV1" : "PREDIV",
      at: conn ? [340, 220, 66, 50] : [110, 145, 66, 50],
      via: { hse: 104 },
    },
    {
      id: "pllsrc",
      kind: "mux",
      param: "pllSrc",
      inputs: ["hsi2", "prediv"],
      label: "PLLSRC",
      out: "PLL input",
      at: conn ? [425, 80, 20, 200] : [200, 70, 20, 150],
      min: pllInputLow,
      max: pllInputHigh,
      ...(conn && { via: { hsi2: 412, prediv: 416 } }),
    },
    {
      id: "pll",
      kind: "mul",
      from: "pllsrc",
      by: { param: "pllMul", options: limits.pll_mul ?? [] },
      label: "PLLMUL",
      out: "PLLCLK",
      at: [240 + d, conn ? 155 : 120, 90, 50],
      min: pllOutputLow,
      max: pllOutputHigh,
    },
    {
      id: "sysclk",
      kind: "mux",
      param: "sysclk",
      inputs: ["hsi", "pll", "hse"],
      label: "SYSCLK",
      at: [360 + d, 20, 20, conn ? 290 : 270],
      via: { hsi: 345 + d, pll: 345 + d, hse: 345 + d },
      // Under the PLL2 boxes, not through them.
      ...(conn && {
        route: {
          hse: [
            [102, 256],
            [102, 315],
            [570, 315],
            [570, 237.5],
          ],
        },
      }),
    },
    ...busNodes(
      {
        SYSCLK: [400 + d, conn ? 143 : 133],
        ahb: [495 + d, conn ? 138 : 128],
        apb1: [590 + d, conn ? 70 : 60],
        apb2: [590 + d, conn ? 210 : 200],
      },
      limits,
      limits.max_apb1,
      limits.max_apb2,
      limits.max_sysclk,
    ),
    ...rtcNodes(limits, chip, conn ? 410 : 330, 360 + d),
  ];
  if (pll2) {
    nodes.push(
      {
        id: "prediv2",
        kind: "div",
        from: "hse",
        by: { param: "pll2PreDiv", options: pll2.pre_div },
        label: "PREDIV2",
        at: [112, 330, 64, 54],
        min: pll2.input_range[0],
        max: pll2.input_range[1],
        via: { hse: 102 },
      },
      {
        id: "pll2",
        kind: "mul",
        from: "prediv2",
        by: { param: "pll2Mul", options: pll2.mul },
        label: "PLL2MUL",
        out: "PLL2CLK",
        at: [190, 330, 90, 54],
        min: pll2.output_range[0],
        max: pll2.output_range[1],
      },
      {
        id: "prediv1src",
        kind: "mux",
        param: "prediv1Src",
        inputs: ["hse", "pll2"],
        label: "PREDIV1SRC",
        at: [305, 190, 20, 110],
        via: { hse: 290, pll2: 295 },
      },
    );
  }
  return conn ? { width: 900, height: 530, nodes } : { width: 680, height: 440, nodes };
}

function initial(limits: ClockLimits): ClockValues {
  const multipliers = limits.pll_mul ?? [];
  return {
    sysclk: "hsi",
    pllSrc: "prediv",
    hse: DEFAULT_HSE_HZ,
    preDiv: 1,
    pllMul: multipliers.length > 0 ? Math.min(9, Math.max(...multipliers)) : 9,
    pll2PreDiv: 1,
    pll2Mul: 8,
    prediv1Src: "hse",
    ahb: 1,
    apb1: 1,
    apb2: 1,
    rtc: "lsi",
  };
}

function fromRcc(rcc: JsonObject, limits: ClockLimits, chip: ChipInfo): ClockValues {
  const hse = rccFlag(rcc, "use_hse");
  const pll = rccFlag(rcc, "hse_pll_enable");
  const pll2 = Object.hasOwn(rcc, "pll2_mul") || Object.hasOwn(rcc, "pll2_pre_div");
  const values: ClockValues = {
    ...initial(limits),
    sysclk: pll ? "pll" : hse ? "hse" : "hsi",
    pllSrc: hse ? "prediv" : "hsi2",
    hse: rccNumber(rcc, "hse_value", DEFAULT_HSE_HZ),
    preDiv: rccNumber(rcc, "hse_pre_div", 1),
    pllMul: rccNumber(rcc, "hse_pll_mul", 9),
    prediv1Src: pll2 ? "pll2" : "hse",
    pll2PreDiv: rccNumber(rcc, "pll2_pre_div", 1),
    pll2Mul: rccNumber(rcc, "pll2_mul", 8),
    ahb: rccNumber(rcc, "ahb_div", 1),
    rtc: rccFlag(rcc, "use_lse") ? "lse" : "lsi",
  };
  return fillApbDividers(rcc, values, tree(limits, chip), limits);
}

function toRcc(values: ClockValues, evaluation: ClockEvaluation, chip: ChipInfo): JsonObject {
  const hse = evaluation.used.has("hse");
  const pll = evaluation.used.has("pll");
  const pll2 = evaluation.used.has("pll2");
  const number = (value: unknown) => (typeof value === "number" ? value : NaN);
  return completeRcc({
    use_hse: hse,
    hse_value: hse ? number(values.hse) : null,
    hse_pre_div: hse && pll ? number(values.preDiv) : null,
    hse_pll_enable: pll,
    hse_pll_mul: pll ? number(values.pllMul) : null,
    pll2_pre_div: pll2 ? number(values.pll2PreDiv) : null,
    pll2_mul: pll2 ? number(values.pll2Mul) : null,
    ...busRcc(values),
    ...lseRcc(values, chip),
  });
}

function notes(evaluation: ClockEvaluation, limits: ClockLimits): ClockProblem[] {
  const n = flashLatencyIndex(evaluation.hz.SYSCLK ?? NaN, limits.flash_latency);
  return [{ key: "clock.flashLatency", args: { n } }];
}

export const f1ClockFamily: ClockFamily = { tree, initial, fromRcc, toRcc, notes };
