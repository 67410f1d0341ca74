import { beforeEach, describe, expect, it, vi } from "vitest";

let evaluations = 0;

beforeEach(() => {
  vi.resetModules();
  evaluations = 0;
});

async function fresh(module: () => object) {
  vi.doMock("./monaco", () => {
    evaluations += 1;
    return module();
  });
  return import("./loadEditor");
}

describe("loadEditor", () => {
  it("evaluates the editor's module once, after a paint, for every caller", async () => {
    const { editorLoaded, loadEditor, loadedEditor } = await fresh(() => ({ monaco: "the editor" }));
    const waiting = editorLoaded();
    // Waiting starts nothing: only loadEditor does.
    await new Promise((resolve) => setTimeout(resolve, 250));
    expect(evaluations).toBe(0);
    expect(loadedEditor()).toBeNull();

    const [first, second] = await Promise.all([loadEditor(), loadEditor()]);
    expect(first).toBe(second);
    expect(await waiting).toBe(first);
    expect(loadedEditor()).toBe(first);
    expect(first.monaco).toBe("the editor");
    expect(evaluations).toBe(1);
  });

  it("hands a failure to whoever waits and keeps no module", async () => {
    const { editorLoaded, loadEditor, loadedEditor } = await fresh(() => {
      throw new Error("no editor here");
    });
    const waiting = editorLoaded();
    const reason: unknown = await loadEditor().catch((error: unknown) => error);
    expect(reason).toBeInstanceOf(Error);
    await expect(waiting).rejects.toBe(reason);
    expect(loadedEditor()).toBeNull();
  });
});
