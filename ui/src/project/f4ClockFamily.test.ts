import { beforeAll, describe, expect, it } from "vitest";
import type { ClockLimits } from "../commands";
import { loadEnglish } from "../test/english";
import { type ClockValues, evaluateClockTree, localizeProblem } from "./clockModel";
import { f4ClockFamily as f4, pllQFor48MHz } from "./f4ClockFamily";
import { testChip, testLimits } from "./testCatalog";

beforeAll(loadEnglish);

const f407 = testLimits.STM32F407_F417;
const f429 = testLimits.STM32F429_F439;
const discovery = testChip("STM32F407VGTx");
const f429Chip = testChip("STM32F429ZITx");

function run(limits: ClockLimits, values: ClockValues, chip = discovery) {
  const evaluation = evaluateClockTree(f4.tree(limits, chip), values);
  return {
    evaluation,
    problems: [...evaluation.problems.values()].flat().map(localizeProblem),
    notes: f4.notes(evaluation, limits).map(localizeProblem),
    rcc: f4.toRcc(values, evaluation, chip),
  };
}

describe("initial values", () => {
  it.each([
    ["168 MHz with a 100 MHz VCO minimum", f407, { pllM: 8, pllN: 336, pllP: 2, pllQ: 7 }],
    ["180 MHz", f429, { pllM: 8, pllN: 360, pllP: 2, pllQ: 8 }],
    ["48 MHz", { ...f407, max_sysclk: 48000000 }, { pllN: 192, pllP: 4, pllQ: 4 }],
  ])("aim the PLL at %s", (_name, limits, expected) => {
    expect(f4.initial(limits)).toMatchObject({ sysclk: "hsi", pllSrc: "hse", hse: 8000000, ...expected });
  });

  it.each([
    [336000000, [2, 15], 7],
    [360000000, [2, 15], 8],
    [96000000, [2, 15], 2],
    [900000000, [2, 15], 15],
  ] as const)("/Q for a %s Hz VCO within %j is %s", (vco, range, q) => {
    expect(pllQFor48MHz(vco, [...range])).toBe(q);
  });
});

describe("F407 at 168 MHz", () => {
  const values = { ...f4.initial(f407), sysclk: "p", apb1: 4, apb2: 2 };

  it("runs the PLL from the crystal and writes its four factors", () => {
    const { evaluation, problems, notes, rcc } = run(f407, values);
    expect(evaluation.hz).toMatchObject({
      m: 1000000,
      n: 336000000,
      p: 168000000,
      q: 48000000,
      SYSCLK: 168000000,
      apb1: 42000000,
      apb2: 84000000,
    });
    expect(problems).toEqual([]);
    expect(notes).toEqual(["Flash wait states: 5", "Regulator voltage scale 1"]);
    expect(rcc).toEqual({
      use_hse: true,
      hse_value: 8000000,
      hse_pre_div: null,
      hse_pll_enable: true,
      hse_pll_mul: null,
      pll2_pre_div: null,
      pll2_mul: null,
      pll_m: 8,
      pll_n: 336,
      pll_p: 2,
      pll_q: 7,
      ahb_div: 1,
      apb1_div: 4,
      apb2_div: 2,
      use_lse: null,
    });
    expect(f4.fromRcc(rcc, f407, discovery)).toMatchObject(values);
  });

  it("holds the 48 MHz clock to its maximum whenever the PLL runs", () => {
    expect(run(f407, { ...values, pllQ: 6 }).problems).toEqual(["PLL48CK must be at most 48 MHz, it is 56 MHz"]);
    const onHsi = run(f407, { ...values, sysclk: "hsi", pllQ: 6 });
    expect(onHsi.problems).toEqual([]);
    expect(onHsi.evaluation.used.has("q")).toBe(false);
    expect(onHsi.rcc).toMatchObject({ use_hse: false, hse_value: null, hse_pll_enable: false, pll_q: null });
  });

  it("keeps /M's output exact and rounds what follows", () => {
    const { evaluation, problems } = run(f407, { ...values, pllM: 3, pllN: 126 });
    expect(evaluation.hz.m).toBeCloseTo(2666666.667, 2);
    expect(evaluation.hz.n).toBe(336000000);
    expect(problems).toEqual(["/M must be at most 2.1 MHz, it is 2.667 MHz"]);
  });
});

describe("F429 with over-drive", () => {
  const at180 = { ...f4.initial(f429), sysclk: "p", apb1: 4, apb2: 2 };
  const at168 = { ...at180, pllN: 336, pllQ: 7 };

  it.each([
    [
      "180 MHz takes the over-drive maxima",
      at180,
      [],
      ["Flash wait states: 5", "Regulator voltage scale 1", "Over-drive mode on"],
    ],
    [
      "180 MHz with APB2 undivided",
      { ...at180, apb2: 1 },
      ["PCLK2 must be at most 90 MHz, it is 180 MHz"],
      ["Flash wait states: 5", "Regulator voltage scale 1", "Over-drive mode on"],
    ],
    [
      "exactly 168 MHz keeps the normal maxima",
      { ...at168, apb2: 1 },
      ["PCLK2 must be at most 84 MHz, it is 168 MHz"],
      ["Flash wait states: 5", "Regulator voltage scale 1"],
    ],
    [
      "84 MHz is scale 3",
      { ...at168, pllP: 4, apb1: 2, apb2: 1 },
      [],
      ["Flash wait states: 2", "Regulator voltage scale 3"],
    ],
    [
      "flash wait states follow HCLK, not SYSCLK",
      { ...at168, ahb: 2, apb1: 2, apb2: 1 },
      [],
      ["Flash wait states: 2", "Regulator voltage scale 1"],
    ],
  ])("%s", (_name, values, problems, notes) => {
    const result = run(f429, values, f429Chip);
    expect(result.problems).toEqual(problems);
    expect(result.notes).toEqual(notes);
  });

  it("names the last scale above every maximum", () => {
    const result = run(f429, { ...at180, pllN: 400, apb1: 8, apb2: 4 }, f429Chip);
    expect(result.evaluation.hz.SYSCLK).toBe(200000000);
    expect(result.notes[1]).toBe("Regulator voltage scale 1");
  });
});

describe("F4 rcc objects", () => {
  it("shows the factors a PLL file leaves out as problems", () => {
    const values = f4.fromRcc({ use_hse: true, hse_pll_enable: true, pll_n: 336, pll_p: 2 }, f407, discovery);
    expect(values).toMatchObject({ sysclk: "p", pllSrc: "hse", pllM: NaN, pllQ: 7, apb1: 1, apb2: 1 });
    expect(run(f407, values).problems).toEqual(["/M must be one of 2 – 63"]);
  });

  it.each([
    // /Q is chosen for the VCO that HSI would give: 16 MHz / 8 × 336.
    ["an empty table", {}, { sysclk: "hsi", pllSrc: "hsi", pllM: 8, pllN: 336, pllP: 2, pllQ: 14, apb1: 1 }],
    [
      "a PLL without /Q and APB dividers gets ones that fit",
      { use_hse: true, hse_pll_enable: true, pll_m: 4, pll_n: 168, pll_p: 2 },
      { sysclk: "p", pllQ: 7, apb1: 4, apb2: 2 },
    ],
    [
      "a PLL from HSI",
      { hse_pll_enable: true, pll_m: 16, pll_n: 336, pll_p: 2, pll_q: 8 },
      { sysclk: "p", pllSrc: "hsi", pllM: 16, pllQ: 8 },
    ],
    ["HSE alone", { use_hse: true, hse_value: 25000000 }, { sysclk: "hse", pllSrc: "hse", hse: 25000000 }],
  ])("reads %s", (_name, rcc, expected) => {
    expect(f4.fromRcc(rcc, f407, discovery)).toMatchObject(expected);
  });
});
