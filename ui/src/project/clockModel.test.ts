import { beforeAll, describe, expect, it } from "vitest";
import { loadEnglish } from "../test/english";
import { carryOverValues, familyOf } from "./clockFamilies";
import {
  type ClockTree,
  autoApbDivider,
  RCC_KEYS,
  completeRcc,
  divisorValue,
  evaluateClockTree,
  flashLatencyIndex,
  formatFrequency,
  formatMHz,
  localizeProblem,
  rccFlag,
  rccNumber,
} from "./clockModel";
import { f1ClockFamily } from "./f1ClockFamily";
import { testChip, testLimits } from "./testCatalog";

beforeAll(loadEnglish);

const f103 = testLimits.STM32F103;
const bluePill = testChip("STM32F103C8Tx");

/** The problem texts of an evaluation, node after node. */
const texts = (tree: ClockTree, values: Record<string, unknown>) =>
  [...evaluateClockTree(tree, values as never).problems.values()].flat().map(localizeProblem);

describe("formatting", () => {
  it.each([
    [72000000, "72 MHz", "72 MHz"],
    [4500000, "4.5 MHz", "4.5 MHz"],
    [1000000, "1 MHz", "1 MHz"],
    [999999, "1 MHz", "999.999 kHz"],
    [32768, "0.033 MHz", "32.768 kHz"],
    [40000, "0.04 MHz", "40 kHz"],
    [0, "0 MHz", "0 kHz"],
    [2666666.6666, "2.667 MHz", "2.667 MHz"],
    [NaN, "—", "—"],
    [Infinity, "—", "—"],
  ])("%s Hz is %s, or %s", (hz, mhz, frequency) => {
    expect(formatMHz(hz)).toBe(mhz);
    expect(formatFrequency(hz)).toBe(frequency);
  });
});

describe("choosing from thresholds and dividers", () => {
  const thresholds = [24000000, 48000000, 72000000];
  it.each([
    [24000000, 0],
    [24000001, 1],
    [72000000, 2],
    [100000000, 2],
    [NaN, 2],
  ])("flash latency for %s Hz is %s", (hz, index) => {
    expect(flashLatencyIndex(hz, thresholds)).toBe(index);
  });

  it.each([
    [36000000, 2],
    [72000000, 1],
    [9000000, 8],
    [1000, 16],
  ])("the APB divider under %s Hz from 72 MHz is %s", (maximum, divider) => {
    expect(autoApbDivider([1, 2, 4, 8, 16], 72000000, maximum)).toBe(divider);
  });
});

describe("rcc helpers", () => {
  it("reads numbers and flags, and reports other values as NaN", () => {
    const rcc = { a: 5, b: true, c: null, d: "8" };
    expect(rccNumber(rcc, "a", 1)).toBe(5);
    expect(rccNumber(rcc, "b", 1)).toBeNaN();
    expect(rccNumber(rcc, "c", 1)).toBeNaN();
    expect(rccNumber(rcc, "d", 1)).toBeNaN();
    expect(rccNumber(rcc, "missing", 1)).toBe(1);
    expect(rccFlag(rcc, "b")).toBe(true);
    expect(rccFlag(rcc, "a")).toBe(false);
    expect(rccFlag({ x: "true" }, "x")).toBe(false);
  });

  it("completes an object to the rcc keys in their own order, null where unset, nothing else", () => {
    const given = { use_lse: true, apb1_div: 2, pll_m: NaN, hse_value: undefined, use_hse: false, stray: 1 };
    const rcc = completeRcc(given as Parameters<typeof completeRcc>[0]);
    expect(Object.keys(rcc)).toEqual([...RCC_KEYS]);
    expect(Object.entries(rcc).filter(([, value]) => value !== null)).toEqual([
      ["use_hse", false],
      ["pll_m", NaN],
      ["apb1_div", 2],
      ["use_lse", true],
    ]);
  });
});

describe("evaluateClockTree", () => {
  it("gives NaN for cycles and unknown inputs without looping", () => {
    const tree: ClockTree = {
      width: 10,
      height: 10,
      nodes: [
        { id: "a", kind: "div", from: "b", by: 2, label: "A", at: [0, 0, 1, 1], sink: true },
        { id: "b", kind: "mul", from: "a", by: 2, label: "B", at: [0, 0, 1, 1] },
        { id: "c", kind: "show", from: "nowhere", label: "C", at: [0, 0, 1, 1], sink: true },
      ],
    };
    const evaluation = evaluateClockTree(tree, {});
    expect(evaluation.hz).toEqual({ a: NaN, b: NaN, c: NaN });
    expect([...evaluation.used]).toEqual(["a", "b", "c", "nowhere"]);
    expect(evaluation.problems.size).toBe(0);
  });

  it("rounds a divider down to whole Hz unless it is exact, forgiving a hair below", () => {
    const tree = (exact: boolean): ClockTree => ({
      width: 10,
      height: 10,
      nodes: [
        { id: "x", kind: "source", hz: 1002000, label: "X", at: [0, 0, 1, 1] },
        { id: "seventh", kind: "div", from: "x", by: 7, exact, label: "/7", at: [0, 0, 1, 1] },
        { id: "back", kind: "mul", from: "seventh", by: 7, label: "×7", at: [0, 0, 1, 1] },
      ],
    });
    expect(evaluateClockTree(tree(false), {}).hz).toMatchObject({ seventh: 143142, back: 1001994 });
    // 1002000 / 7 * 7 comes out a hair below 1002000 in floating point; it must not drop to 1001999.
    expect(evaluateClockTree(tree(true), {}).hz).toMatchObject({ seventh: 1002000 / 7, back: 1002000 });
  });

  it("spreads use only along the chosen inputs, and to followers", () => {
    const tree: ClockTree = {
      width: 10,
      height: 10,
      nodes: [
        { id: "s1", kind: "source", hz: 1, label: "S1", at: [0, 0, 1, 1] },
        { id: "s2", kind: "source", hz: 2, label: "S2", at: [0, 0, 1, 1] },
        { id: "pick", kind: "mux", param: "pick", inputs: ["s1", "s2"], label: "P", at: [0, 0, 1, 1] },
        { id: "out", kind: "show", from: "pick", label: "O", at: [0, 0, 1, 1], sink: true },
        { id: "side", kind: "show", from: "s2", label: "D", at: [0, 0, 1, 1], follows: "s2" },
        { id: "side2", kind: "show", from: "s2", label: "E", at: [0, 0, 1, 1], follows: "side" },
      ],
    };
    const one = evaluateClockTree(tree, { pick: "s1" });
    expect([...one.used].sort()).toEqual(["out", "pick", "s1"]);
    expect(one.hz.out).toBe(1);
    const two = evaluateClockTree(tree, { pick: "s2" });
    expect([...two.used].sort()).toEqual(["out", "pick", "s2", "side", "side2"]);
    const none = evaluateClockTree(tree, { pick: "s3" });
    expect(none.hz.out).toBeNaN();
    expect([...none.used].sort()).toEqual(["out", "pick"]);
  });
});

describe("problems of the F1 tree", () => {
  const tree = f1ClockFamily.tree(f103, bluePill);
  const base = { ...f1ClockFamily.initial(f103) };

  it.each([
    ["an empty HSE on HSI with the PLL on HSI/2", { hse: NaN, pllSrc: "hsi2" }, []],
    ["an empty HSE in use", { hse: NaN, sysclk: "hse" }, ["Enter the frequency of HSE"]],
    [
      "an HSE below its range, and what it feeds still held against its own limits",
      { hse: 3000000, sysclk: "pll", pllMul: 2 },
      ["HSE must be between 4 MHz and 16 MHz, it is 3 MHz", "PLLCLK must be at least 16 MHz, it is 6 MHz"],
    ],
    ["a divider outside its options", { ahb: 3 }, ["AHB must be one of 1, 2, 4, 8, 16, 64, 128, 256, 512"]],
    ["a divider that is no number", { apb2: "2" }, ["APB2 must be one of 1, 2, 4, 8, 16"]],
    [
      "a PLL too fast, and the buses after it",
      { hse: 16000000, sysclk: "pll", pllMul: 9 },
      [
        "PLLCLK must be at most 72 MHz, it is 144 MHz",
        "SYSCLK must be at most 72 MHz, it is 144 MHz",
        "PCLK1 must be at most 36 MHz, it is 144 MHz",
        "PCLK2 must be at most 72 MHz, it is 144 MHz",
      ],
    ],
    ["a wrong PLL factor while the PLL is unused", { pllMul: 1 }, []],
  ])("%s", (_name, change, expected) => {
    expect(texts(tree, { ...base, ...change })).toEqual(expected);
  });

  it.each([
    [50, 50],
    [432, 432],
    [49, NaN],
    [433, NaN],
    [336.5, NaN],
    ["336", NaN],
  ])("a range divider of 50 – 432 set to %j counts as %d", (value, expected) => {
    expect(divisorValue({ param: "pllN", range: [50, 432] }, { pllN: value } as never)).toBe(expected);
  });

  it("reports a range divider with the range", () => {
    const f407 = testLimits.STM32F407_F417;
    const f4Tree = familyOf(f407)!.tree(f407, testChip("STM32F407VGTx"));
    const values = { ...familyOf(f407)!.initial(f407), sysclk: "p", pllN: 433, apb1: 4, apb2: 2 };
    expect(texts(f4Tree, values)).toEqual(["×N must be one of 50 – 432"]);
    expect(texts(f4Tree, { ...values, pllN: 336.5 })).toEqual(["×N must be one of 50 – 432"]);
  });

  it("reports a selector set to an input its tree lacks, instead of a blank clock", () => {
    const f407 = testLimits.STM32F407_F417;
    const f4Tree = familyOf(f407)!.tree(f407, testChip("STM32F407VGTx"));
    // The F1's PLL output is "pll"; the F4 calls its PLL output "p".
    const values = { ...familyOf(f407)!.initial(f407), sysclk: "pll" };
    expect(texts(f4Tree, values)).toEqual(["Pick an input for SYSCLK: it has none called pll"]);
  });

  it("offers LSE only on a chip with its pins", () => {
    const small = testChip("STM32F103T8Ux");
    expect(texts(f1ClockFamily.tree(f103, small), { ...base, rtc: "lse" })).toEqual([
      "STM32F103T8Ux has no PC14 and PC15 (36 pins) for a crystal, the RTC can only run from LSI",
    ]);
    expect(texts(tree, { ...base, rtc: "lse" })).toEqual([]);
  });
});

describe("carryOverValues", () => {
  const values = { ...f1ClockFamily.initial(f103), hse: 12000000, rtc: "lse", sysclk: "pll" };

  it("keeps the values on the same tree, even where the new lists differ", () => {
    expect(carryOverValues(values, f103, { ...f103, pll_mul: [2, 3] })).toEqual({ values, reset: false });
  });

  it.each([
    ["the connectivity line", "STM32F105_F107", { sysclk: "hsi", pllSrc: "prediv", pllMul: 9, prediv1Src: "hse" }],
    ["an F4 line", "STM32F407_F417", { sysclk: "hsi", pllSrc: "hse", pllN: 336, pllP: 2, pllQ: 7 }],
  ])("starts over on %s, keeping the crystal and the RTC", (_name, line, expected) => {
    const carried = carryOverValues(values, f103, testLimits[line]);
    expect(carried.reset).toBe(true);
    expect(carried.values).toMatchObject({ ...expected, hse: 12000000, rtc: "lse" });
  });

  it("keeps the new family's crystal where the old one had none", () => {
    const carried = carryOverValues({ sysclk: "pll", hse: null }, f103, testLimits.STM32F407_F417);
    expect(carried.values.hse).toBe(8000000);
    expect(carried.values.rtc).toBe("lsi");
  });
});

describe("familyOf", () => {
  it.each([
    ["f1", f1ClockFamily],
    ["f1_connectivity", f1ClockFamily],
    ["f0", undefined],
    ["constructor", undefined],
  ])("the tree %s", (tree, family) => {
    expect(familyOf({ ...f103, tree })).toBe(family);
  });
  it("has no family without limits", () => expect(familyOf(undefined)).toBeUndefined());
});
