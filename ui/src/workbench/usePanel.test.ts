import { cleanup, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Project } from "../commands";

const terminalsModule = vi.hoisted(() => ({ failing: true, evaluations: 0 }));
vi.mock("../processes/terminals", async () => {
  terminalsModule.evaluations += 1;
  if (terminalsModule.failing) throw new Error("Can't read /assets/terminals.js");
  return { OutputTerminal: () => null, SerialMonitor: () => null };
});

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
