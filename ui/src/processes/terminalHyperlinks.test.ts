// The real terminal emulator: its own hyperlinks (OSC 8) must not appear in our terminals.

import { expect, it, vi } from "vitest";

vi.mock("@xterm/xterm/css/xterm.css", () => ({}));
const { createTerminal } = await import("./terminal");

it("shows a hyperlink escape's text as plain text, with no link of the emulator's own", async () => {
  vi.stubGlobal("ResizeObserver", class { observe() {} disconnect() {} });
  const media = { matches: false, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} };
  vi.stubGlobal("matchMedia", () => media);
  const host = document.createElement("div");
  document.body.append(host);
  const { term, dispose } = createTerminal(host, {});
  await new Promise<void>((done) =>
    term.write("\u001b]8;;https://example.com/\u001b\\see the docs\u001b]8;;\u001b\\ main.py:3\r\n", done),
  );
  const line = term.buffer.active.getLine(0)!;
  expect(line.translateToString(true)).toBe("see the docs main.py:3");
  // The public interface shows no cell's hyperlink; the cell's extended attributes do.
  const urlIds = [0, 4, 11].map((x) => (line.getCell(x) as unknown as { extended: { urlId: number } }).extended.urlId);
  expect(urlIds).toEqual([0, 0, 0]);
  dispose();
  host.remove();
});
