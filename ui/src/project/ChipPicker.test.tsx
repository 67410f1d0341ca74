import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { loadEnglish } from "../test/english";
import { ChipPicker } from "./ChipPicker";
import { testCatalog } from "./testCatalog";

beforeAll(loadEnglish);
afterEach(() => {
  cleanup();
  // jsdom has no scrolling; one test puts a recorder in its place.
  delete (Element.prototype as Partial<Element>).scrollIntoView;
});

function open(value: string, catalog = testCatalog) {
  const onChange = vi.fn();
  const view = render(<ChipPicker catalog={catalog} value={value} onChange={onChange} />);
  const input = screen.getByRole("textbox") as HTMLInputElement;
  return { onChange, input, view };
}

const rows = () => screen.queryAllByRole("option");
const names = () => rows().map((row) => row.firstChild?.textContent);
const activeName = () => rows().find((row) => row.classList.contains("active"))?.firstChild?.textContent;

describe("ChipPicker without a catalog", () => {
  it("is a plain text box that reports every edit at once", () => {
    const { onChange, input } = open("STM32F1", null as never);
    expect(input.className).toBe("chip-select");
    fireEvent.change(input, { target: { value: "STM32F10" } });
    fireEvent.change(input, { target: { value: "STM32F103" } });
    expect(onChange.mock.calls).toEqual([["STM32F10"], ["STM32F103"]]);
    fireEvent.focus(input);
    expect(rows()).toEqual([]);
    expect(screen.queryByText(/not in the chip table/)).toBeNull();
  });
});

describe("ChipPicker with a catalog", () => {
  it("finds a full part number without rewriting it, and marks its row", () => {
    const { onChange, input } = open("stm32f103c8t6");
    expect(input.value).toBe("stm32f103c8t6");
    expect(screen.queryByText(/not in the chip table/)).toBeNull();
    fireEvent.focus(input);
    expect(input.value).toBe("");
    expect(names()).toEqual(testCatalog.chips.map((chip) => chip.name));
    const current = rows().filter((row) => row.classList.contains("current"));
    expect(current.map((row) => row.firstChild?.textContent)).toEqual(["STM32F103C8Tx"]);
    expect(rows()[1].querySelector(".chip-detail")?.textContent).toBe("LQFP48, 64 KB flash, 20 KB RAM");
    fireEvent.blur(input);
    expect(rows()).toEqual([]);
    expect(input.value).toBe("stm32f103c8t6");
    expect(onChange).not.toHaveBeenCalled();
  });

  it.each([
    ["", "(none) — not in the chip table"],
    ["STM32F103C8", "STM32F103C8 — not in the chip table"],
  ])("says when %j is not in the table", (value, hint) => {
    open(value);
    expect(screen.getByText(hint).className).toBe("hint");
  });

  it("filters by every term and says when nothing matches", () => {
    const { input } = open("");
    fireEvent.focus(input);
    fireEvent.change(input, { target: { value: "lqfp48  64kb" } });
    expect(names()).toEqual(["STM32F103C8Tx"]);
    fireEvent.change(input, { target: { value: "   " } });
    expect(rows()).toHaveLength(testCatalog.chips.length);
    fireEvent.change(input, { target: { value: "f9" } });
    expect(rows().map((row) => [row.textContent, row.className])).toEqual([["No chip matches", "chip-item none"]]);
  });

  it("moves with the arrow keys within the list, scrolling the row into view", () => {
    const scrolled = vi.fn();
    Element.prototype.scrollIntoView = scrolled;
    const { input } = open("");
    fireEvent.focus(input);
    fireEvent.change(input, { target: { value: "stm32f10" } });
    expect(names()).toEqual(["STM32F103C6Tx", "STM32F103C8Tx", "STM32F103T8Ux", "STM32F105RCTx"]);
    expect(activeName()).toBe("STM32F103C6Tx");
    expect(fireEvent.keyDown(input, { key: "ArrowUp" })).toBe(false);
    expect(activeName()).toBe("STM32F103C6Tx");
    for (let i = 0; i < 5; i += 1) fireEvent.keyDown(input, { key: "ArrowDown" });
    expect(activeName()).toBe("STM32F105RCTx");
    expect(scrolled).toHaveBeenLastCalledWith({ block: "nearest" });
    expect(scrolled.mock.contexts.at(-1)).toBe(rows()[3]);
    fireEvent.keyDown(input, { key: "ArrowUp" });
    expect(activeName()).toBe("STM32F103T8Ux");
    // Typing starts again from the first row.
    fireEvent.change(input, { target: { value: "stm32f1" } });
    expect(activeName()).toBe("STM32F103C6Tx");
  });

  it("picks with Enter, closes the list and keeps the focus; typing opens it again", () => {
    const { input, onChange } = open("STM32F103C8Tx");
    act(() => input.focus());
    fireEvent.change(input, { target: { value: "f407" } });
    expect(fireEvent.keyDown(input, { key: "Enter" })).toBe(false);
    expect(onChange.mock.calls).toEqual([["STM32F407VGTx"]]);
    expect(rows()).toEqual([]);
    expect(document.activeElement).toBe(input);
    fireEvent.change(input, { target: { value: "stm32f4" } });
    expect(names()).toEqual(["STM32F407VGTx", "STM32F429ZITx"]);
  });

  it("does nothing on Enter when no row matches, and leaves the key its default", () => {
    const { input, onChange } = open("STM32F103C8Tx");
    act(() => input.focus());
    fireEvent.change(input, { target: { value: "nothing" } });
    expect(fireEvent.keyDown(input, { key: "Enter" })).toBe(true);
    expect(onChange).not.toHaveBeenCalled();
    expect(rows()).toHaveLength(1);
  });

  it("closes on Escape", () => {
    const { input } = open("STM32F103C8Tx");
    act(() => input.focus());
    expect(rows().length).toBeGreaterThan(0);
    expect(fireEvent.keyDown(input, { key: "Escape" })).toBe(false);
    expect(document.activeElement).not.toBe(input);
    expect(rows()).toEqual([]);
    expect(input.value).toBe("STM32F103C8Tx");
  });

  it("follows the pointer and picks on a click without losing the focus first", () => {
    const { input, onChange } = open("STM32F103C8Tx");
    act(() => input.focus());
    const target = rows()[4];
    fireEvent.mouseEnter(target);
    expect(activeName()).toBe("STM32F407VGTx");
    expect(fireEvent.mouseDown(target)).toBe(false);
    fireEvent.click(target);
    expect(onChange.mock.calls).toEqual([["STM32F407VGTx"]]);
    expect(rows()).toEqual([]);
  });
});
