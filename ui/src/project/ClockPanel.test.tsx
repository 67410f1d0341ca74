import { cleanup, fireEvent, render } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import type { ChipInfo } from "../commands";
import { loadEnglish } from "../test/english";
import { ClockPanel } from "./ClockPanel";
import { DividerInput } from "./DividerInput";
import { FrequencyInput } from "./FrequencyInput";
import { findChip } from "./chips";
import type { ClockValues } from "./clockModel";
import { f1ClockFamily } from "./f1ClockFamily";
import { f4ClockFamily } from "./f4ClockFamily";
import { testCatalog, testLimits } from "./testCatalog";
import { clockState, useClock } from "./useClock";

beforeAll(loadEnglish);
afterEach(cleanup);

/** Holds the values as the wizard and the form do. */
function Harness({ chip, start, reset = false }: { chip: ChipInfo; start: ClockValues; reset?: boolean }) {
  const [values, setValues] = useState(start);
  const clock = useClock(testCatalog, chip, values);
  return (
    <>
      {clock && <ClockPanel clock={clock} values={values} onChange={setValues} reset={reset} />}
      <output>{JSON.stringify(clock?.rcc)}</output>
    </>
  );
}

const bluePill = findChip(testCatalog, "STM32F103C8Tx")!;
const f1Start = f1ClockFamily.initial(testLimits.STM32F103);

function show(chip: ChipInfo, change: Record<string, unknown> = {}, reset = false) {
  const start = { ...(chip.line === "STM32F103" ? f1Start : f4ClockFamily.initial(testLimits[chip.line])), ...change };
  const view = render(<Harness chip={chip} start={start as ClockValues} reset={reset} />);
  const box = (id: string) => view.container.querySelector(`.clock-box[data-node="${id}"]`) as HTMLElement;
  const dot = (mux: string, input: string) =>
    view.container.querySelector(`[data-node="${mux}"] .mux-input[data-input="${input}"]`) as SVGGElement;
  const rcc = () => JSON.parse(view.container.querySelector("output")!.textContent!);
  const bad = () => [...view.container.querySelectorAll(".hint.bad")].map((line) => line.textContent);
  return { view, box, dot, rcc, bad };
}

describe("ClockPanel", () => {
  it("dims what SYSCLK on HSI leaves unused and keeps its wrong values quiet", () => {
    const { view, box, dot, bad } = show(bluePill, { pllMul: 99 });
    expect(box("pll").classList.contains("unused")).toBe(true);
    expect(box("pll").classList.contains("bad")).toBe(false);
    expect(box("SYSCLK").className).toBe("clock-box sysclk");
    expect(box("SYSCLK").querySelector(".clock-hz")?.textContent).toBe("8 MHz");
    expect(box("apb1").querySelector(".clock-hz")?.textContent).toBe("PCLK1 8 MHz");
    expect(dot("sysclk", "hsi").classList.contains("picked")).toBe(true);
    expect(view.container.querySelectorAll(".wire.on").length).toBeGreaterThan(0);
    expect(bad()).toEqual([]);
    const hints = [...view.container.querySelectorAll(".hint")].map((line) => line.textContent);
    expect(hints).toEqual([
      "Click the dots on the left of a mux to pick its input, and fill in the dividers; the lit path is in use. " +
        "Hover a red box to see what is wrong.",
      "Flash wait states: 0",
    ]);
  });

  it("switches a selector with its dot, and lists the problems that come into use", () => {
    const { dot, box, bad, rcc } = show(bluePill, { pllMul: 16 });
    expect(dot("sysclk", "pll").querySelector("title")?.textContent).toBe("SYSCLK: take PLLCLK");
    fireEvent.click(dot("sysclk", "pll"));
    expect(dot("sysclk", "pll").classList.contains("picked")).toBe(true);
    expect(box("pll").className).toBe("clock-box bad");
    expect(box("pll").title).toBe("PLLCLK must be at most 72 MHz, it is 128 MHz");
    expect(bad()).toEqual([
      "PLLCLK must be at most 72 MHz, it is 128 MHz",
      "SYSCLK must be at most 72 MHz, it is 128 MHz",
      "PCLK1 must be at most 36 MHz, it is 128 MHz",
      "PCLK2 must be at most 72 MHz, it is 128 MHz",
    ]);
    expect(rcc()).toMatchObject({ use_hse: true, hse_pll_enable: true, hse_pll_mul: 16 });
  });

  it("won't take LSE on a chip without its pins", () => {
    const small = findChip(testCatalog, "STM32F103T8Ux")!;
    const { dot } = show(small);
    const lse = dot("rtcsrc", "lse");
    expect(lse.classList.contains("off")).toBe(true);
    expect(lse.querySelector("title")?.textContent).toBe(
      "STM32F103T8Ux has no PC14 and PC15 (36 pins) for a crystal, the RTC can only run from LSI",
    );
    fireEvent.click(lse);
    expect(lse.classList.contains("picked")).toBe(false);
    expect(dot("rtcsrc", "lsi").classList.contains("picked")).toBe(true);
  });

  it("takes the crystal in MHz as typed", () => {
    const { box, bad, rcc } = show(bluePill, { sysclk: "hse" });
    const input = box("hse").querySelector("input")!;
    expect(input.value).toBe("8");
    fireEvent.change(input, { target: { value: "8.0" } });
    expect(input.value).toBe("8.0");
    expect(rcc().hse_value).toBe(8000000);
    fireEvent.change(input, { target: { value: "12.288" } });
    expect(rcc().hse_value).toBe(12288000);
    fireEvent.change(input, { target: { value: "12,5" } });
    expect(input.value).toBe("12,5");
    expect(bad()).toEqual(["Enter the frequency of HSE"]);
    fireEvent.change(input, { target: { value: "" } });
    expect(bad()).toEqual(["Enter the frequency of HSE"]);
    expect(box("hse").className).toBe("clock-box bad");
    // NaN goes to the native side as null.
    expect(rcc().hse_value).toBeNull();
  });

  it("offers a divider's choices, with a blank entry while the value is none of them", () => {
    const { box, rcc } = show(bluePill, { ahb: 3 });
    const select = box("ahb").querySelector("select")!;
    expect([...select.options].map((option) => option.text).slice(0, 3)).toEqual(["—", "/1", "/2"]);
    expect(select.value).toBe("");
    fireEvent.change(select, { target: { value: "2" } });
    expect(select.value).toBe("2");
    expect([...select.options][0].text).toBe("/1");
    expect(rcc().ahb_div).toBe(2);
    expect(box("pll").querySelector("select")!.options[0].text).toBe("×2");
  });

  it("takes whole numbers in a range box and reports anything else", () => {
    const f407 = findChip(testCatalog, "STM32F407VGTx")!;
    const { box, bad, dot } = show(f407, { apb1: 4, apb2: 2 });
    fireEvent.click(dot("sysclk", "p"));
    const m = box("m").querySelector("input")!;
    expect(m.title).toBe("2 – 63");
    expect(m.value).toBe("8");
    fireEvent.change(m, { target: { value: "4.5" } });
    expect(m.value).toBe("4.5");
    expect(bad()).toEqual(["/M must be one of 2 – 63"]);
    fireEvent.change(m, { target: { value: " 16 " } });
    expect(bad()).toEqual(["/M must be at least 950 kHz, it is 500 kHz"]);
    expect(box("n").querySelector(".clock-hz")?.textContent).toBe("VCO 168 MHz");
  });

  it("says when the values were started over", () => {
    const { view } = show(bluePill, {}, true);
    expect(view.container.querySelector(".hint.warn")?.textContent).toBe(
      "The new chip has another clock tree, so it starts over from HSI; the HSE crystal and the RTC clock are kept.",
    );
  });

  it("joins the notes", () => {
    const f429 = findChip(testCatalog, "STM32F429ZITx")!;
    const { view } = show(f429, { sysclk: "p", apb1: 4, apb2: 2 });
    expect(view.container.querySelectorAll(".hint")[1].textContent).toBe(
      "Flash wait states: 5 · Regulator voltage scale 1 · Over-drive mode on",
    );
  });
});

describe("inputs given a new value from outside", () => {
  it("rewrite the text unless it already means the new value", () => {
    const seen: number[] = [];
    const frequency = render(<FrequencyInput value={8000000} onChange={(hz) => seen.push(hz)} />);
    const input = frequency.container.querySelector("input")!;
    fireEvent.change(input, { target: { value: "8.0" } });
    frequency.rerender(<FrequencyInput value={8000000} onChange={() => {}} />);
    expect(input.value).toBe("8.0");
    frequency.rerender(<FrequencyInput value={12000000} onChange={() => {}} />);
    expect(input.value).toBe("12");
    frequency.rerender(<FrequencyInput value={NaN} onChange={() => {}} />);
    expect(input.value).toBe("");
    expect(seen).toEqual([8000000]);

    const by = { param: "pllN", range: [50, 432] as [number, number] };
    const divider = render(<DividerInput by={by} sign="×" value={336} onChange={() => {}} />);
    const box = divider.container.querySelector("input")!;
    expect(divider.container.textContent).toBe("×");
    fireEvent.change(box, { target: { value: "0336" } });
    divider.rerender(<DividerInput by={by} sign="×" value={336} onChange={() => {}} />);
    expect(box.value).toBe("0336");
    divider.rerender(<DividerInput by={by} sign="×" value={168} onChange={() => {}} />);
    expect(box.value).toBe("168");
  });
});

describe("clockState", () => {
  it("has nothing for a chip without a known tree, without values or without a chip", () => {
    const f030 = findChip(testCatalog, "STM32F030F4Px")!;
    expect(clockState(testCatalog, f030, f1Start)).toBeUndefined();
    expect(clockState(testCatalog, bluePill, undefined)).toBeUndefined();
    expect(clockState(testCatalog, undefined, f1Start)).toBeUndefined();
    expect(clockState(testCatalog, { ...bluePill, line: "STM32F999" }, f1Start)).toBeUndefined();
    expect(clockState(testCatalog, bluePill, f1Start)?.rcc).toMatchObject({ use_hse: false, ahb_div: 1 });
  });
});
