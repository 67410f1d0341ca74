import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

let evaluations = 0;

beforeEach(() => {
  vi.resetModules();
  evaluations = 0;
  document.head.innerHTML = "";
});

afterEach(() => {
  vi.useRealTimers();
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
    vi.useFakeTimers();
    const waiting = editorLoaded();
    // Waiting starts nothing, not even the wait for a paint: only loadEditor does.
    expect(vi.getTimerCount()).toBe(0);
    expect(loadedEditor()).toBeNull();

    const both = Promise.all([loadEditor(), loadEditor()]);
    expect(vi.getTimerCount()).toBeGreaterThan(0);
    await vi.runAllTimersAsync();
    const [first, second] = await both;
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

describe("the editor's style sheet", () => {
  // As the bootstrap links it: before the page's sheet, disabled.
  async function linkSheets(loaded: boolean) {
    const { linkEditorStyles } = await import("./editorFiles");
    linkEditorStyles(["/assets/editor.css"]);
    document.head.insertAdjacentHTML("beforeend", '<link rel="stylesheet" href="/assets/page.css">');
    // jsdom loads no style sheets; a loaded one has its sheet.
    if (loaded) Object.defineProperty(styles(), "sheet", { value: {} });
  }
  const styles = () => document.querySelector<HTMLLinkElement>('link[href="/assets/editor.css"]')!;
  const order = () => [...document.head.querySelectorAll("link")].map((link) => link.getAttribute("href"));

  it.each([
    ["loaded", true],
    ["still loading", false],
  ])("applies before the editor's module is evaluated, still before the page's, when %s", async (_name, loaded) => {
    await linkSheets(loaded);
    expect(styles().disabled).toBe(true);
    let sheetReady = loaded;
    let evaluatedEarly = false;
    const { loadEditor } = await fresh(() => {
      // The editor's module sees its rules in place, and only once they have loaded.
      expect(styles().disabled).toBe(false);
      evaluatedEarly = !sheetReady;
      return { monaco: "the editor" };
    });
    const editor = loadEditor();
    if (!loaded) {
      await vi.waitFor(() => expect(styles().disabled).toBe(false));
      sheetReady = true;
      styles().dispatchEvent(new Event("load"));
    }
    expect((await editor).monaco).toBe("the editor");
    expect(evaluatedEarly).toBe(false);
    expect(evaluations).toBe(1);
    expect(order()).toEqual(["/assets/editor.css", "/assets/page.css"]);
  });

  it("that fails to load hands the failure to whoever waits and evaluates nothing", async () => {
    await linkSheets(false);
    const { editorLoaded, loadEditor } = await fresh(() => ({ monaco: "the editor" }));
    const editor = loadEditor();
    await vi.waitFor(() => expect(styles().disabled).toBe(false));
    styles().dispatchEvent(new Event("error"));
    await expect(editor).rejects.toThrow("/assets/editor.css");
    await expect(editorLoaded()).rejects.toThrow("/assets/editor.css");
    expect(evaluations).toBe(0);
  });
});
