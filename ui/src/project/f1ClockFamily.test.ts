import { beforeAll, describe, expect, it } from "vitest";
import type { JsonObject } from "../commands";
import { loadEnglish } from "../test/english";
import { type ClockValues, evaluateClockTree, localizeProblem } from "./clockModel";
import { f1ClockFamily as f1 } from "./f1ClockFamily";
import { testChip, testLimits } from "./testCatalog";

beforeAll(loadEnglish);

const f103 = testLimits.STM32F103;
const f105 = testLimits.STM32F105_F107;
const bluePill = testChip("STM32F103C8Tx");
const connectivityChip = testChip("STM32F105RCTx");

function run(limits = f103, values: ClockValues, chip = bluePill) {
  const evaluation = evaluateClockTree(f1.tree(limits, chip), values);
  return {
    evaluation,
    problems: [...evaluation.problems.values()].flat().map(localizeProblem),
    notes: f1.notes(evaluation, limits).map(localizeProblem),
    rcc: f1.toRcc(values, evaluation, chip),
  };
}

/** The rcc keys that are set. */
const setKeys = (rcc: JsonObject) => Object.fromEntries(Object.entries(rcc).filter(([, value]) => value !== null));

describe("F1 at 72 MHz from an 8 MHz crystal", () => {
  const values = { ...f1.initial(f103), sysclk: "pll", pllMul: 9, apb1: 2 };

  it("runs the buses at their maxima with two flash wait states", () => {
    const { evaluation, problems, notes } = run(f103, values);
    expect(evaluation.hz).toMatchObject({
      prediv: 8000000,
      pllsrc: 8000000,
      pll: 72000000,
      SYSCLK: 72000000,
      ahb: 72000000,
      apb1: 36000000,
      apb2: 72000000,
      rtc: 40000,
    });
    expect(problems).toEqual([]);
    expect(notes).toEqual(["Flash wait states: 2"]);
  });

  it("writes the crystal, PREDIV and PLLMUL, and reads them back the same", () => {
    const { rcc } = run(f103, values);
    expect(setKeys(rcc)).toEqual({
      use_hse: true,
      hse_value: 8000000,
      hse_pre_div: 1,
      hse_pll_enable: true,
      hse_pll_mul: 9,
      ahb_div: 1,
      apb1_div: 2,
      apb2_div: 1,
    });
    expect(rcc.use_lse).toBeNull();
    const read = f1.fromRcc(rcc, f103, bluePill);
    expect(read).toMatchObject({ sysclk: "pll", pllSrc: "prediv", hse: 8000000, preDiv: 1, pllMul: 9, apb1: 2 });
    expect(run(f103, read).rcc).toEqual(rcc);
  });

  it("shows a bus above its maximum", () => {
    expect(run(f103, { ...values, apb1: 1 }).problems).toEqual(["PCLK1 must be at most 36 MHz, it is 72 MHz"]);
  });
});

describe("F1 rcc objects", () => {
  it.each([
    [
      "SYSCLK on HSE",
      { sysclk: "hse" },
      { use_hse: true, hse_value: 8000000, hse_pll_enable: false, hse_pre_div: null, hse_pll_mul: null },
    ],
    [
      "the PLL fed by HSI/2",
      { sysclk: "pll", pllSrc: "hsi2", pllMul: 16 },
      { use_hse: false, hse_value: null, hse_pll_enable: true, hse_pre_div: null, hse_pll_mul: 16 },
    ],
    ["HSI alone", {}, { use_hse: false, hse_value: null, hse_pll_enable: false, hse_pll_mul: null }],
    ["the RTC on LSE", { rtc: "lse" }, { use_lse: true }],
  ])("%s", (_name, change, expected) => {
    expect(run(f103, { ...f1.initial(f103), ...change }).rcc).toMatchObject(expected);
  });

  it("never writes use_lse for a chip without the LSE pins", () => {
    const small = testChip("STM32F103T8Ux");
    expect(run(f103, { ...f1.initial(f103), rtc: "lse" }, small).rcc.use_lse).toBeNull();
  });

  it.each([
    ["an empty table", {}, { sysclk: "hsi", pllSrc: "hsi2", hse: 8000000, pllMul: 9, apb1: 1, apb2: 1, rtc: "lsi" }],
    [
      "a PLL on HSE without APB dividers gets the first ones that fit",
      { use_hse: true, hse_value: 8000000, hse_pll_enable: true, hse_pll_mul: 9 },
      { sysclk: "pll", pllSrc: "prediv", apb1: 2, apb2: 1 },
    ],
    [
      "named APB dividers are kept even when they break a limit",
      { use_hse: true, hse_pll_enable: true, apb1_div: 1 },
      { apb1: 1, apb2: 1 },
    ],
    ["HSE alone", { use_hse: true, hse_value: 12000000 }, { sysclk: "hse", pllSrc: "prediv", hse: 12000000 }],
    ["values that are no numbers", { hse_value: "8MHz", ahb_div: null }, { hse: NaN, ahb: NaN }],
    ["the RTC on LSE", { use_lse: true }, { rtc: "lse" }],
  ])("reads %s", (_name, rcc, expected) => {
    expect(f1.fromRcc(rcc, f103, bluePill)).toMatchObject(expected);
  });

  it.each([
    [[2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16], 9],
    [[2, 3, 7], 7],
  ])("starts PLLMUL from %j at %s", (pll_mul, expected) => {
    expect(f1.initial({ ...f103, pll_mul }).pllMul).toBe(expected);
  });
});

describe("the connectivity line with PLL2", () => {
  // 25 MHz crystal, /5 = 5 MHz, ×8 = 40 MHz, /5 = 8 MHz into the PLL, ×9 = 72 MHz.
  const values = {
    ...f1.initial(f105),
    hse: 25000000,
    pll2PreDiv: 5,
    pll2Mul: 8,
    prediv1Src: "pll2",
    preDiv: 5,
    pllMul: 9,
    sysclk: "pll",
    apb1: 2,
  };

  it("runs at 72 MHz through PLL2 and writes both PLLs", () => {
    const { evaluation, problems, rcc } = run(f105, values, connectivityChip);
    expect(evaluation.hz).toMatchObject({ prediv2: 5000000, pll2: 40000000, prediv: 8000000, pll: 72000000 });
    expect(problems).toEqual([]);
    expect(setKeys(rcc)).toEqual({
      use_hse: true,
      hse_value: 25000000,
      hse_pre_div: 5,
      hse_pll_enable: true,
      hse_pll_mul: 9,
      pll2_pre_div: 5,
      pll2_mul: 8,
      ahb_div: 1,
      apb1_div: 2,
      apb2_div: 1,
    });
    expect(f1.fromRcc(rcc, f105, connectivityChip)).toMatchObject(values);
  });

  it("holds PLL2 against its own ranges", () => {
    // In tree order: the PLL2 boxes come last.
    expect(run(f105, { ...values, pll2PreDiv: 4 }, connectivityChip).problems).toEqual([
      "PLLCLK must be at most 72 MHz, it is 90 MHz",
      "SYSCLK must be at most 72 MHz, it is 90 MHz",
      "PCLK1 must be at most 36 MHz, it is 45 MHz",
      "PCLK2 must be at most 72 MHz, it is 90 MHz",
      "PREDIV2 must be at most 5 MHz, it is 6.25 MHz",
    ]);
  });

  it("leaves PLL2 out when PREDIV1 takes the crystal", () => {
    const { rcc, evaluation } = run(f105, { ...values, prediv1Src: "hse" }, connectivityChip);
    expect(evaluation.used.has("pll2")).toBe(false);
    expect(rcc).toMatchObject({ pll2_pre_div: null, pll2_mul: null, hse_pre_div: 5 });
  });

  it("takes PLL2 as PREDIV1's source whenever the file names one of its keys", () => {
    expect(f1.fromRcc({ pll2_mul: "x" }, f105, connectivityChip)).toMatchObject({ prediv1Src: "pll2", pll2Mul: NaN });
    expect(f1.fromRcc({ pll2_pre_div: 3 }, f105, connectivityChip)).toMatchObject({ prediv1Src: "pll2" });
    expect(f1.fromRcc({}, f105, connectivityChip)).toMatchObject({ prediv1Src: "hse" });
  });

  it("draws the larger layout only when the line has a PLL2", () => {
    const tree = f1.tree(f105, connectivityChip);
    expect([tree.width, tree.height]).toEqual([900, 530]);
    expect(tree.nodes.map((node) => node.id)).toEqual([
      "hsi", "hse", "hsi2", "prediv", "pllsrc", "pll", "sysclk", "SYSCLK", "ahb", "apb1", "apb2",
      "lsi", "lse", "rtcsrc", "rtc", "prediv2", "pll2", "prediv1src",
    ]);
    const { pll2: _, ...withoutPll2 } = f105;
    const plain = f1.tree(withoutPll2, connectivityChip);
    expect([plain.width, plain.height]).toEqual([680, 440]);
    expect(plain.nodes).toHaveLength(15);
    expect(plain.nodes.find((node) => node.id === "prediv")).toMatchObject({ from: "hse", label: "PREDIV" });
  });
});
