import { act, cleanup, fireEvent, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Project } from "../commands";
import { BLINK } from "../test/blinkProject";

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

const { INPUT_PAUSE_MS, LONGEST_WAIT_MS, NO_TAB_WAIT_MS, loadTerminals, usePanel } = await import("./usePanel");

afterEach(cleanup);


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
    const { result, rerender } = renderHook(({ project }) => usePanel(project, false), {
      initialProps: { project: null as Project | null },
    });
    expect(result.current.panelMade.current).toBe(false);
    rerender({ project: BLINK });
    expect(result.current.panelMade.current).toBe(true);
    rerender({ project: null });
    expect(result.current.panelMade.current).toBe(true);
  });

  it("waits at the page to warm the editor up, after a wait that never fails, and stops when unmounted", async () => {
    warming.target = null;
    const { unmount } = renderHook(() => usePanel(null, false));
    expect(warming.target).toBe(window);
    const stoppedBefore = warming.stopped;
    // What the editor waits for never fails, so the warm-up always goes on.
    await warming.first;
    unmount();
    expect(warming.stopped).toBe(stoppedBefore + 1);
  });

  it("writes into nothing, at once, until the output terminal is there, then into it", () => {
    const { result } = renderHook(() => usePanel(null, false));
    // Output that has nowhere to go holds nothing up.
    const taken = vi.fn();
    result.current.terminal().write("lost", taken);
    expect(taken).toHaveBeenCalledOnce();
    expect(result.current.terminal().size()).toEqual({ cols: 80, rows: 24 });
    const written: string[] = [];
    act(() =>
      result.current.attachOutput({
        write: (data) => void written.push(data),
        clear() {},
        size: () => ({ cols: 100, rows: 30 }),
      }),
    );
    result.current.terminal().write("kept");
    expect([written, result.current.terminal().size()]).toEqual([["kept"], { cols: 100, rows: 30 }]);
  });
});

describe("when the terminals are made", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  /** The hook with a project open; `made()` tells whether the terminals have been asked for. */
  async function opened(tabShown: boolean) {
    terminalsModule.failing = false;
    await loadTerminals();
    vi.useFakeTimers();
    const hook = renderHook(({ tabShown }) => usePanel(BLINK, tabShown), { initialProps: { tabShown } });
    const made = () => hook.result.current.terminals !== null;
    const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
    return { hook, made, advance };
  }

  it("after the first tab shows, in the first pause of the user's input, and at the latest after a while", async () => {
    const { hook, made, advance } = await opened(false);
    // The project's first file is on its way: nothing is made meanwhile.
    await advance(NO_TAB_WAIT_MS - 100);
    expect(made()).toBe(false);
    hook.rerender({ tabShown: true });
    // Typing straight away: no pause, so nothing yet.
    for (let typed = 0; typed < 5; ++typed) {
      fireEvent.keyDown(window, { key: "z" });
      await advance(INPUT_PAUSE_MS - 50);
    }
    expect(made()).toBe(false);
    await advance(INPUT_PAUSE_MS);
    expect(made()).toBe(true);

    // Input that never pauses still gets them, once the longest wait is over.
    const busy = await opened(true);
    for (let moved = 0; moved * 100 < LONGEST_WAIT_MS - 100; ++moved) {
      fireEvent.pointerMove(window);
      await busy.advance(100);
    }
    expect(busy.made()).toBe(false);
    fireEvent.pointerMove(window);
    await busy.advance(150);
    expect(busy.made()).toBe(true);
  });

  it("a while after the project opened when no tab shows", async () => {
    const { made, advance } = await opened(false);
    await advance(NO_TAB_WAIT_MS - 10);
    expect(made()).toBe(false);
    await advance(20);
    expect(made()).toBe(true);
  });

  it("at once for a task, which gets the output terminal once it is there", async () => {
    const { hook, made } = await opened(false);
    let ready: unknown = null;
    void hook.result.current.readyTerminal().then((terminal) => (ready = terminal));
    await act(async () => {});
    expect([made(), ready]).toEqual([true, null]);
    const handle = { write() {}, clear() {}, size: () => ({ cols: 100, rows: 30 }) };
    act(() => hook.result.current.attachOutput(handle));
    await act(async () => void (await vi.advanceTimersByTimeAsync(250)));
    expect(ready).toBe(handle);
    // Once there, at once.
    await expect(hook.result.current.readyTerminal()).resolves.toBe(handle);
  });

  it("at once when a panel page is picked", async () => {
    const { hook, made } = await opened(false);
    act(() => hook.result.current.showPanelPage("serial"));
    await act(async () => {});
    expect([made(), hook.result.current.activePanel]).toEqual([true, "serial"]);
  });
});
