import { cleanup, render } from "@testing-library/react";
import { createRef } from "react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { terminals } from "../test/fakeTerminal";
import { OutputTerminal, type OutputTerminalProps, type TerminalHandle } from "./OutputTerminal";

vi.mock("./terminal", () => import("../test/fakeTerminal"));

beforeEach(() => {
  terminals.length = 0;
});
afterEach(cleanup);

function mount() {
  const ref = createRef<TerminalHandle>();
  const props: OutputTerminalProps = { onOpenLocation: vi.fn(), onResize: vi.fn() };
  const view = render(<OutputTerminal ref={ref} {...props} />);
  const rerender = (next: Partial<OutputTerminalProps>) =>
    view.rerender(<OutputTerminal ref={ref} {...props} {...next} />);
  return { ref, rerender, unmount: view.unmount, term: terminals[0] };
}

it("keeps 5000 lines in a host of its own and hands out the handle", () => {
  const { ref, term } = mount();
  expect(term.options).toEqual({ scrollback: 5000 });
  expect(term.host.className).toBe("terminal-host");
  ref.current!.write("hello\r\n");
  expect(term.output).toBe("hello\r\n");
  expect(ref.current!.size()).toEqual({ cols: 100, rows: 30 });
  ref.current!.clear();
  expect(term.output).toBe("");
});

it("links file references to the latest callback, and resizes through the latest one", () => {
  const { rerender, term } = mount();
  const onOpenLocation = vi.fn();
  const onResize = vi.fn();
  rerender({ onOpenLocation, onResize });
  term.write("see src/app.py:3 and C:\\w\\main.py:10:2\r\nnothing here");
  const links = term.linksOn(1);
  expect(links.map((link) => [link.text, link.range, link.decorations])).toEqual([
    [
      "src/app.py:3",
      { start: { x: 5, y: 1 }, end: { x: 16, y: 1 } },
      { pointerCursor: true, underline: true },
    ],
    [
      "C:\\w\\main.py:10:2",
      { start: { x: 22, y: 1 }, end: { x: 38, y: 1 } },
      { pointerCursor: true, underline: true },
    ],
  ]);
  links[0].activate();
  links[1].activate();
  expect(onOpenLocation.mock.calls).toEqual([
    ["src/app.py", 3, 1],
    ["C:\\w\\main.py", 10, 2],
  ]);
  expect(term.linksOn(2)).toEqual([]);
  expect(term.linksOn(9)).toEqual([]);
  term.resize(90, 20);
  expect(onResize).toHaveBeenCalledWith(90, 20);
});

it("disposes the terminal on unmount", () => {
  const { unmount, term } = mount();
  unmount();
  expect(term.disposed).toBe(true);
  expect(term.providers).toEqual([]);
});
