import { afterEach, beforeEach, expect, it, vi } from "vitest";

const made = vi.hoisted(() => ({
  terms: [] as Array<{
    options: Record<string, unknown>;
    cols: number;
    rows: number;
    opened: unknown;
    disposed: boolean;
  }>,
  fits: 0,
}));
vi.mock("@xterm/xterm", () => ({
  Terminal: class {
    cols = 80;
    rows = 24;
    opened: unknown = null;
    disposed = false;
    parser = { registerOscHandler: () => ({ dispose() {} }) };
    constructor(readonly options: Record<string, unknown>) {
      made.terms.push(this);
    }
    loadAddon() {}
    write() {}
    open(host: unknown) {
      this.opened = host;
    }
    dispose() {
      this.disposed = true;
    }
  },
}));
vi.mock("@xterm/addon-fit", () => ({
  FitAddon: class {
    fit() {
      made.fits += 1;
      made.terms.at(-1)!.cols = 120;
      made.terms.at(-1)!.rows = 40;
    }
  },
}));
vi.mock("@xterm/xterm/css/xterm.css", () => ({}));

const { TERMINAL_DEFAULTS, createTerminal } = await import("./terminal");

let observed: (() => void) | null = null;
let disconnected = false;
const frames = new Map<number, FrameRequestCallback>();
let nextFrame = 1;

beforeEach(() => {
  made.terms.length = 0;
  made.fits = 0;
  frames.clear();
  disconnected = false;
  vi.stubGlobal(
    "ResizeObserver",
    class {
      constructor(callback: () => void) {
        observed = callback;
      }
      observe() {}
      disconnect() {
        disconnected = true;
      }
    },
  );
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => {
    frames.set(nextFrame, callback);
    return nextFrame++;
  });
  vi.stubGlobal("cancelAnimationFrame", (id: number) => frames.delete(id));
});
afterEach(() => {
  observed = null;
});

const runFrames = () => {
  const pending = [...frames.values()];
  frames.clear();
  for (const frame of pending) frame(0);
};

function host(height: number) {
  const element = document.createElement("div");
  Object.defineProperty(element, "clientHeight", { get: () => height, configurable: true });
  return element;
}

it("makes a terminal with the defaults under the caller's options", () => {
  const element = host(100);
  createTerminal(element, { scrollback: 5000, fontSize: 14 });
  expect(made.terms[0].options).toEqual({ ...TERMINAL_DEFAULTS, scrollback: 5000, fontSize: 14 });
  expect(TERMINAL_DEFAULTS).toMatchObject({
    disableStdin: true,
    cursorStyle: "bar",
    cursorInactiveStyle: "none",
    fontFamily: 'Menlo, "SF Mono", Consolas, monospace',
    fontSize: 12,
    theme: { background: "#1e1e1e", foreground: "#cccccc" },
  });
  expect(made.terms[0].options.convertEol).toBeUndefined();
  expect(made.terms[0].opened).toBe(element);
});

it("fits once per frame, and never a host without height", () => {
  let height = 0;
  const element = host(0);
  Object.defineProperty(element, "clientHeight", { get: () => height });
  const onResize = vi.fn();
  const { dispose } = createTerminal(element, {}, onResize);

  observed!();
  runFrames();
  expect([made.fits, onResize.mock.calls.length]).toEqual([0, 0]);

  height = 200;
  observed!();
  observed!();
  observed!();
  expect(frames.size).toBe(1);
  runFrames();
  expect(made.fits).toBe(1);
  expect(onResize).toHaveBeenCalledWith(120, 40);

  observed!();
  dispose();
  expect(frames.size).toBe(0);
  expect(disconnected).toBe(true);
  expect(made.terms[0].disposed).toBe(true);
});
