// The F4 clock tree: HSI, HSE, PLLSRC, /M, ×N, /P, /Q and SYSCLK, with the bus maxima that
// over-drive raises.

import type { ChipInfo, ClockLimits, JsonObject, Range } from "../commands";
import {
  type ClockEvaluation,
  type ClockFamily,
  type ClockProblem,
  type ClockTree,
  type ClockValues,
  DEFAULT_HSE_HZ,
  busNodes,
  busRcc,
  completeRcc,
  evaluateClockTree,
  fillApbDividers,
  flashLatencyIndex,
  lseRcc,
  rccFlag,
  rccNumber,
  rtcNodes,
} from "./clockModel";

const UNBOUNDED: Range = [NaN, NaN];

export function overdriveActive(limits: ClockLimits, sysclk: number): boolean {
  const above = limits.overdrive_above ?? 0;
  return above > 0 && sysclk > above;
}

/** The smallest /Q that keeps the 48 MHz clock at or below 48 MHz; the largest when none does. */
export function pllQFor48MHz(vco: number, range: Range): number {
  const [low, high] = range;
  for (let q = low; q <= high; q += 1) if (vco / q <= 48000000) return q;
  return high;
}

function tree(limits: ClockLimits, chip: ChipInfo): ClockTree {
  const [inputLow, inputHigh] = limits.pll_input_range;
  const [vcoLow, vcoHigh] = limits.vco_range ?? UNBOUNDED;
  const busMaximum = (normal: number, overdrive: number | undefined) => (lookup: (id: string) => number) =>
    overdriveActive(limits, lookup("SYSCLK")) ? (overdrive ?? normal) : normal;
  return {
    width: 810,
    height: 470,
    nodes: [
      { id: "hsi", kind: "source", hz: limits.hsi_hz, label: "HSI", at: [0, 20, 80, 40] },
      { id: "hse", kind: "input", param: "hse", range: limits.hse_range, label: "HSE", at: [0, 228, 92, 56] },
      {
        id: "pllsrc",
        kind: "mux",
        param: "pllSrc",
        inputs: ["hsi", "hse"],
        label: "PLLSRC",
        at: [130, 110, 20, 130],
        via: { hsi: 110, hse: 115 },
      },
      {
        id: "m",
        kind: "div",
        from: "pllsrc",
        by: { param: "pllM", range: limits.pll_m_range ?? UNBOUNDED },
        label: "/M",
        at: [165, 150, 72, 50],
        min: inputLow,
        max: inputHigh,
        // The PLL input may be a fraction of a Hz; rounding it would skew every clock after it.
        exact: true,
      },
      {
        id: "n",
        kind: "mul",
        from: "m",
        by: { param: "pllN", range: limits.pll_n_range ?? UNBOUNDED },
        label: "×N",
        out: "VCO",
        at: [255, 150, 84, 50],
        min: vcoLow,
        max: vcoHigh,
      },
      {
        id: "p",
        kind: "div",
        from: "n",
        by: { param: "pllP", options: limits.pll_p ?? [] },
        label: "/P",
        out: "PLLCLK",
        at: [365, 105, 92, 50],
        min: limits.min_pll_output ?? NaN,
        via: { n: 352 },
      },
      {
        id: "q",
        kind: "div",
        from: "n",
        by: { param: "pllQ", range: limits.pll_q_range ?? UNBOUNDED },
        label: "/Q",
        out: "PLL48CK",
        at: [365, 290, 92, 50],
        max: limits.max_pll_q_output ?? NaN,
        via: { n: 352 },
        // Whenever the PLL runs its 48 MHz output runs too, though no sink takes it.
        follows: "p",
      },
      {
        id: "sysclk",
        kind: "mux",
        param: "sysclk",
        inputs: ["hsi", "p", "hse"],
        label: "SYSCLK",
        at: [490, 20, 20, 270],
        via: { hsi: 475, p: 475, hse: 480 },
      },
      ...busNodes(
        { SYSCLK: [530, 133], ahb: [625, 128], apb1: [720, 60], apb2: [720, 200] },
        limits,
        busMaximum(limits.max_apb1, limits.max_apb1_overdrive),
        busMaximum(limits.max_apb2, limits.max_apb2_overdrive),
        limits.max_sysclk,
      ),
      ...rtcNodes(limits, chip, 360, 490),
    ],
  };
}

function initial(limits: ClockLimits) {
  const mhz = limits.max_sysclk / 1000000;
  const vcoLow = (limits.vco_range ?? UNBOUNDED)[0];
  const p = 2 * mhz * 1000000 >= vcoLow ? 2 : 4;
  const n = p * mhz;
  return {
    sysclk: "hsi",
    pllSrc: "hse",
    hse: DEFAULT_HSE_HZ,
    pllM: 8,
    pllN: n,
    pllP: p,
    pllQ: pllQFor48MHz(n * 1000000, limits.pll_q_range ?? UNBOUNDED),
    ahb: 1,
    apb1: 1,
    apb2: 1,
    rtc: "lsi",
  };
}

function fromRcc(rcc: JsonObject, limits: ClockLimits, chip: ChipInfo): ClockValues {
  const hse = rccFlag(rcc, "use_hse");
  const pll = rccFlag(rcc, "hse_pll_enable");
  const start = initial(limits);
  // A file that enables the PLL without its factors shows them as problems.
  const factor = (key: string, fallback: number) => rccNumber(rcc, key, pll ? NaN : fallback);
  const values: Record<string, ClockValues[string]> = {
    ...start,
    sysclk: pll ? "p" : hse ? "hse" : "hsi",
    pllSrc: hse ? "hse" : "hsi",
    hse: rccNumber(rcc, "hse_value", DEFAULT_HSE_HZ),
    pllM: factor("pll_m", start.pllM),
    pllN: factor("pll_n", start.pllN),
    pllP: factor("pll_p", start.pllP),
    ahb: rccNumber(rcc, "ahb_div", 1),
    rtc: rccFlag(rcc, "use_lse") ? "lse" : "lsi",
  };
  const clockTree = tree(limits, chip);
  const vco = evaluateClockTree(clockTree, values).hz.n;
  values.pllQ = rccNumber(
    rcc,
    "pll_q",
    Number.isFinite(vco) ? pllQFor48MHz(vco, limits.pll_q_range ?? UNBOUNDED) : start.pllQ,
  );
  return fillApbDividers(rcc, values, clockTree, limits);
}

function toRcc(values: ClockValues, evaluation: ClockEvaluation, chip: ChipInfo): JsonObject {
  const hse = evaluation.used.has("hse");
  const pll = evaluation.used.has("p");
  const number = (value: unknown) => (typeof value === "number" ? value : NaN);
  return completeRcc({
    use_hse: hse,
    hse_value: hse ? number(values.hse) : null,
    hse_pll_enable: pll,
    pll_m: pll ? number(values.pllM) : null,
    pll_n: pll ? number(values.pllN) : null,
    pll_p: pll ? number(values.pllP) : null,
    pll_q: pll ? number(values.pllQ) : null,
    ...busRcc(values),
    ...lseRcc(values, chip),
  });
}

function notes(evaluation: ClockEvaluation, limits: ClockLimits): ClockProblem[] {
  const sysclk = evaluation.hz.SYSCLK ?? NaN;
  const scales = limits.scales ?? [];
  const scale = scales.find(([, maximum]) => maximum >= sysclk) ?? scales[scales.length - 1];
  const list: ClockProblem[] = [
    { key: "clock.flashLatency", args: { n: flashLatencyIndex(evaluation.hz.ahb ?? NaN, limits.flash_latency) } },
  ];
  if (scale) list.push({ key: "clock.scale", args: { n: scale[0] } });
  if (overdriveActive(limits, sysclk)) list.push({ key: "clock.overdrive", args: {} });
  return list;
}

export const f4ClockFamily: ClockFamily = { tree, initial, fromRcc, toRcc, notes };
