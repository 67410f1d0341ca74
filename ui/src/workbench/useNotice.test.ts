import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { loadEnglish } from "../test/english";
import { type NativeReply, fakeNative } from "../test/fakeNative";
import { useNotice } from "./useNotice";

beforeAll(loadEnglish);
afterEach(cleanup);

describe("ask", () => {
  it.each<[string, NativeReply, boolean, string | null]>([
    ["a yes", { ok: true }, true, null],
    ["a no", { ok: false }, false, null],
    ["an answer that is not true", { ok: "yes" }, false, null],
    ["a failed dialog, which also shows its text", { error: "Can't show a dialog" }, false, "Can't show a dialog"],
  ])("answers %s", async (_name, reply, answer, notice) => {
    const native = fakeNative(() => reply);
    const { result } = renderHook(() => useNotice());
    let got: boolean | undefined;
    await act(async () => {
      got = await result.current.ask("Discard?", { title: "Unsaved Changes", okLabel: "Discard" });
    });
    expect(got).toBe(answer);
    expect(result.current.notice).toBe(notice);
    expect(native.calls.map((call) => [call.cmd, call.args])).toEqual([
      ["plugin:dialog|message", expect.objectContaining({ message: "Discard?", title: "Unsaved Changes" })],
    ]);
  });
});
