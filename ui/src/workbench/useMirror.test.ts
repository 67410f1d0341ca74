import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { useMirror } from "./useMirror";

afterEach(cleanup);

it("gives the new value to its ref at once, before the next render, and keeps one setter", () => {
  const { result } = renderHook(() => useMirror(1));
  const [, ref, set] = result.current;
  let seenInSameTurn = 0;
  act(() => {
    set(2);
    // What an async operation reads after its await, before React renders again.
    seenInSameTurn = ref.current;
  });
  expect(seenInSameTurn).toBe(2);
  expect(result.current[0]).toBe(2);
  expect(result.current[1]).toBe(ref);
  expect(result.current[2]).toBe(set);
});
