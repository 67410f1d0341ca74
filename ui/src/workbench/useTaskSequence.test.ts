import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { State } from "../commands";
import type { TerminalHandle } from "../processes/OutputTerminal";
import { loadEnglish } from "../test/english";
import { channelId, fakeNative } from "../test/fakeNative";
import { useTaskSequence } from "./useTaskSequence";
import { BLINK } from "../test/blinkProject";

beforeAll(loadEnglish);
afterEach(cleanup);

const EXIT_OK = { kind: "exit", code: 0, signal: null, success: true };

/** The hook with the native side's task commands and a terminal that keeps what it is sent. */
function sequence(flashOnly: boolean, saveAll: () => Promise<boolean>) {
  const native = fakeNative(() => ({ ok: null }));
  const output: string[] = [];
  const terminal: TerminalHandle = {
    write: (text, written) => {
      output.push(text);
      written?.();
    },
    clear: () => void output.push("<clear>"),
    size: () => ({ cols: 100, rows: 30 }),
  };
  const pages: string[] = [];
  const hook = renderHook(() =>
    useTaskSequence({
      projectRef: { current: BLINK },
      appStateRef: { current: { recent: [], flashOnly } as State },
      setAppState: () => {},
      saveAll,
      setActivePanel: (page) => void pages.push(page),
      readyTerminal: async () => terminal,
      notices: { noticeFailure: () => {} },
    }),
  );
  const started = () =>
    native.calls.filter((call) => call.cmd === "start_task").map((call) => call.args.kind);
  /** Ends the nth task started. */
  const finish = (nth: number) =>
    act(async () => {
      const events = native.calls.filter((call) => call.cmd === "start_task")[nth].args.events;
      native.deliver([{ c: channelId(events), i: 0, m: EXIT_OK }]);
    });
  return { hook, started, finish, output, pages };
}

describe("useTaskSequence", () => {
  it.each([
    ["build first, then flash", false, ["build", "flash"], 1],
    ["flash the last build, saving nothing", true, ["flash"], 0],
  ])("flash in the mode to %s", async (_name, flashOnly, kinds, saves) => {
    const saveAll = vi.fn(async () => true);
    const { hook, started, finish, output, pages } = sequence(flashOnly, saveAll);
    act(() => hook.result.current.flash());
    for (const [index, kind] of kinds.entries()) {
      await vi.waitFor(() => expect(started()).toHaveLength(index + 1));
      expect([started()[index], hook.result.current.running]).toEqual([kind, "flash"]);
      await finish(index);
    }
    await vi.waitFor(() => expect(hook.result.current.running).toBeNull());
    expect([started(), saveAll.mock.calls.length, pages, output[0]]).toEqual([
      kinds,
      saves,
      ["terminal"],
      "<clear>",
    ]);
  });

  it("ignores a build or flash asked for while one runs, from its save to its last step", async () => {
    let saved = (_ok: boolean) => {};
    const saveAll = vi.fn(() => new Promise<boolean>((resolve) => (saved = resolve)));
    const { hook, started, finish } = sequence(false, saveAll);
    act(() => hook.result.current.build());
    act(() => hook.result.current.build());
    act(() => hook.result.current.flash());
    expect(saveAll).toHaveBeenCalledTimes(1);
    await act(async () => saved(true));
    await vi.waitFor(() => expect(started()).toEqual(["build"]));
    act(() => hook.result.current.flash());
    await finish(0);
    await vi.waitFor(() => expect(hook.result.current.running).toBeNull());
    expect(started()).toEqual(["build"]);

    // Over: the next one runs, and a declined save ends it before anything starts.
    act(() => hook.result.current.build());
    await act(async () => saved(false));
    // Ignored until the declined one is over, then taken once.
    await vi.waitFor(() => {
      hook.result.current.build();
      expect(saveAll).toHaveBeenCalledTimes(3);
    });
    expect(started()).toEqual(["build"]);
  });
});
