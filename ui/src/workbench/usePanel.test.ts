import { cleanup, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Project } from "../commands";

const terminalsModule = vi.hoisted(() => ({ failing: true, evaluations: 0 }));
vi.mock("../processes/terminals", async () => {
  terminalsModule.evaluations += 1;
  if (terminalsModule.failing) throw new Error("Can't read /assets/terminals.js");
  return { OutputTerminal: () => null, SerialMonitor: () => null };
});

const warming = vi.hoisted(() => ({
  target: null as EventTarget | null,
  first: null as Promise<unknown> | null,
  stopped: 0,
}));
vi.mock("../editor/loadEditor", () => ({
  loadEditorWhenUserIsThere: (target: EventTarget, first: Promise<unknown>) => {
    warming.target = target;
    warming.first = first;
    return () => void (warming.stopped += 1);
  },
}));

const { loadTerminals, usePanel } = await import("./usePanel");

afterEach(cleanup);

const PROJECT: Project = {
  dir: "/home/u/blink",
  kpj: "blink.kpj",
  name: "blink",
  chip: "STM32F103C8Tx",
  entry: "main.py",
  buildPath: "build",
};

describe("the terminals' module", () => {
  it("is tried again after a failed load, and then loaded once for every caller", async () => {
    await expect(loadTerminals()).rejects.toThrow();
    const failed = terminalsModule.evaluations;
    terminalsModule.failing = false;
    const [first, second] = await Promise.all([loadTerminals(), loadTerminals()]);
    expect(first).toBe(second);
    expect(await loadTerminals()).toBe(first);
    expect(terminalsModule.evaluations).toBe(failed + 1);
  });
});

describe("usePanel", () => {
  it("makes the panel with the first project and keeps it once made", () => {
    const { result, rerender } = renderHook(({ project }) => usePanel(project), {
      initialProps: { project: null as Project | null },
    });
    expect(result.current.panelMade.current).toBe(false);
    rerender({ project: PROJECT });
    expect(result.current.panelMade.current).toBe(true);
    rerender({ project: null });
    expect(result.current.panelMade.current).toBe(true);
  });

  it("waits at the page to warm the editor up, after a wait that never fails, and stops when unmounted", async () => {
    warming.target = null;
    const { unmount } = renderHook(() => usePanel(null));
    expect(warming.target).toBe(window);
    const stoppedBefore = warming.stopped;
    // What the editor waits for never fails, so the warm-up always goes on.
    await warming.first;
    unmount();
    expect(warming.stopped).toBe(stoppedBefore + 1);
  });

  it("writes into nothing, at once, until the output terminal is there, then into it", () => {
    const { result } = renderHook(() => usePanel(null));
    // Output that has nowhere to go holds nothing up.
    const taken = vi.fn();
    result.current.terminal().write("lost", taken);
    expect(taken).toHaveBeenCalledOnce();
    expect(result.current.terminal().size()).toEqual({ cols: 80, rows: 24 });
    const written: string[] = [];
    result.current.outputTerminal.current = {
      write: (data) => void written.push(data),
      clear() {},
      size: () => ({ cols: 100, rows: 30 }),
    };
    result.current.terminal().write("kept");
    expect([written, result.current.terminal().size()]).toEqual([["kept"], { cols: 100, rows: 30 }]);
  });
});
