import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { loadEnglish } from "../test/english";
import { type FakeModel, models, resetFakeMonaco } from "../test/fakeMonaco";
import { fakeNative } from "../test/fakeNative";
import { BLINK } from "../test/blinkProject";

vi.mock("../editor/monaco", () => import("../test/fakeMonaco"));
vi.mock("../editor/loadEditor", async () => {
  const editor = await import("../editor/monaco");
  return { loadEditor: async () => editor };
});

const { useTabs } = await import("./useTabs");


beforeAll(loadEnglish);
beforeEach(resetFakeMonaco);
afterEach(cleanup);

describe("saving a tab", () => {
  it("puts an undo stop after the text it saves, before writing it: typing after a save is a new undo step", async () => {
    const disk = new Map([["main.py", "print(1)\n"]]);
    let stopsAtWrite: number[] | null = null;
    let model!: FakeModel;
    fakeNative(({ cmd, args }) => {
      if (cmd === "read_file") return { ok: disk.get(String(args.path)) };
      if (cmd === "write_file") {
        stopsAtWrite = [...model.undoStops];
        disk.set(String(args.path), String(args.content));
      }
      return { ok: null };
    });
    const { result } = renderHook(() =>
      useTabs({
        projectRef: { current: BLINK },
        setProject: () => {},
        fileTreeRef: { current: [] },
        lspSession: { current: null },
        takeEntryRead: () => null,
        notices: { ask: async () => false, noticeFailure: (reason) => expect.fail(String(reason)) },
      }),
    );
    await act(() => result.current.openTab("main.py"));
    model = [...models][0] as FakeModel;
    act(() => model.type("a"));
    act(() => model.type("b"));
    expect(model.undoStops).toEqual([]);

    act(() => result.current.saveActive());
    await vi.waitFor(() => expect(disk.get("main.py")).toBe("print(1)\nab"));
    // Three texts in the history (the loaded one and two edits): the stop follows the last.
    expect(stopsAtWrite).toEqual([3]);
    await vi.waitFor(() => expect(result.current.dirtyTabs.has("main.py")).toBe(false));
  });
});
