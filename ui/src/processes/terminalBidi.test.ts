// The real terminal emulator: bidirectional controls must not reorder what either terminal draws,
// and a reference that held one is no link.

import { afterEach, beforeEach, expect, it, vi } from "vitest";

vi.mock("@xterm/xterm/css/xterm.css", () => ({}));
const { createTerminal } = await import("./terminal");
const { fileLinks } = await import("./terminalLinks");

let host: HTMLElement;
let made: ReturnType<typeof createTerminal>;

beforeEach(() => {
  vi.stubGlobal("ResizeObserver", class { observe() {} disconnect() {} });
  const media = { matches: false, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} };
  vi.stubGlobal("matchMedia", () => media);
  host = document.createElement("div");
  document.body.append(host);
  made = createTerminal(host, {});
});
afterEach(() => {
  made.dispose();
  host.remove();
});

const written = (data: string | Uint8Array) => new Promise<void>((done) => made.term.write(data, done));
const line = (y: number) => made.term.buffer.active.getLine(y)!.translateToString(true);

const CONTROLS = [
  "\u202A", "\u202B", "\u202C", "\u202D", "\u202E",
  "\u2066", "\u2067", "\u2068", "\u2069",
  "\u200E", "\u200F", "\u061C",
];

it("shows every bidirectional control as a placeholder, from text and from bytes", async () => {
  await written(CONTROLS.map((control) => `a${control}b`).join(" ") + "\r\n");
  expect(line(0)).toBe(CONTROLS.map(() => "a\uFFFDb").join(" "));

  // An override split across two byte writes is still one control.
  const override = new TextEncoder().encode("x\u202Ey\r\n");
  await written(override.slice(0, 2));
  await written(override.slice(2));
  expect(line(1)).toBe("x\uFFFDy");
});

it("draws a reversed reference in cell order and makes no link of it", async () => {
  await written("LINKTEST \u202Ex.py:3 3:yp.niam\u202C\r\nsee src/main.py:3 and \u2067lib/a.py:2\u2069 here\r\n");
  expect(line(0)).toBe("LINKTEST \uFFFDx.py:3 3:yp.niam\uFFFD");
  expect(fileLinks(made.term.buffer.active, 0)).toEqual([]);
  expect(fileLinks(made.term.buffer.active, 1).map((link) => link.path)).toEqual(["src/main.py"]);
});
