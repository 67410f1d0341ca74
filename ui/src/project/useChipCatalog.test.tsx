import { cleanup, renderHook, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { loadEnglish } from "../test/english";
import { fakeNative } from "../test/fakeNative";
import { testCatalog } from "./testCatalog";
import { newerToolWarning, useChipCatalog } from "./useChipCatalog";

beforeAll(loadEnglish);
afterEach(cleanup);

describe("useChipCatalog", () => {
  it("is empty while pending, then holds the catalog", async () => {
    let answer!: () => void;
    const native = fakeNative(() => new Promise((done) => (answer = () => done({ ok: testCatalog }))));
    const { result } = renderHook(() => useChipCatalog());
    expect(result.current).toEqual({});
    await waitFor(() => expect(native.calls.map((call) => call.cmd)).toEqual(["chip_catalog"]));
    answer();
    await waitFor(() => expect(result.current).toEqual({ catalog: testCatalog }));
  });

  it("holds the failure's text", async () => {
    fakeNative(() => ({ error: "Can't run korvo to get the chips: No such file or directory" }));
    const { result } = renderHook(() => useChipCatalog());
    await waitFor(() =>
      expect(result.current).toEqual({ error: "Can't run korvo to get the chips: No such file or directory" }),
    );
  });
});

describe("newerToolWarning", () => {
  it("warns only about a newer korvo", () => {
    expect(newerToolWarning({ ...testCatalog, version: "0.0.10", newer: true })).toBe(
      "korvo 0.0.10 is newer than this Studio knows (0.0.2); chips and clock trees may not show right.",
    );
    expect(newerToolWarning(testCatalog)).toBeUndefined();
    expect(newerToolWarning(undefined)).toBeUndefined();
  });
});
