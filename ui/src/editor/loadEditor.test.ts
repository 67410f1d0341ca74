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

  it("hands a failure to the caller, keeps no module, and tries again on the next call", async () => {
    let fail = true;
    const { editorLoaded, loadEditor, loadedEditor } = await fresh(() => {
      if (fail) throw new Error("no editor here");
      return { monaco: "the editor" };
    });
    let waited: unknown = null;
    void editorLoaded().then((module) => (waited = module));
    const reason: unknown = await loadEditor().catch((error: unknown) => error);
    expect(reason).toBeInstanceOf(Error);
    expect(loadedEditor()).toBeNull();
    // Calls made after the failure start a load of their own, shared between them.
    fail = false;
    const [first, second] = await Promise.all([loadEditor(), loadEditor()]);
    expect(first).toBe(second);
    expect(first.monaco).toBe("the editor");
    expect(evaluations).toBe(2);
    expect(loadedEditor()).toBe(first);
    // Who waited for the editor gets the one that loaded.
    await vi.waitFor(() => expect(waited).toBe(first));
  });
});

describe("loadEditorWhenUserIsThere", () => {
  const paints = async (count: number) => {
    const { afterPaint } = await import("../afterPaint");
    for (let i = 0; i < count; i += 1) await afterPaint();
  };

  // An untouched welcome screen stays small; the module waits for the user and for what loads first,
  // whichever comes last.
  it.each([
    ["pointerover", "the user comes first"],
    ["pointermove", "what loads first settles first"],
    ["pointerdown", "the user comes first"],
    ["keydown", "what loads first settles first"],
  ])("evaluates the module once %s shows the user at the page, when %s", async (name, order) => {
    const seen = { user: false, first: false };
    const { editorLoaded, loadEditorWhenUserIsThere } = await fresh(() => {
      if (!seen.user || !seen.first) throw new Error(`evaluated too early: ${JSON.stringify(seen)}`);
      return { monaco: "the editor" };
    });
    const page = new EventTarget();
    let release = () => {};
    const first = new Promise<void>((resolve) => {
      release = resolve;
    });
    loadEditorWhenUserIsThere(page, first);
    const steps = [
      () => {
        seen.user = true;
        page.dispatchEvent(new Event(name));
      },
      () => {
        seen.first = true;
        release();
      },
    ];
    if (order !== "the user comes first") steps.reverse();
    for (const step of steps) {
      await paints(2);
      step();
    }
    expect((await editorLoaded()).monaco).toBe("the editor");
    page.dispatchEvent(new Event(name));
    expect(evaluations).toBe(1);
  });

  it("loads nothing once told to stop waiting", async () => {
    const { loadedEditor, loadEditorWhenUserIsThere } = await fresh(() => ({ monaco: "the editor" }));
    const page = new EventTarget();
    loadEditorWhenUserIsThere(page, Promise.resolve())();
    page.dispatchEvent(new Event("pointerover"));
    await paints(2);
    expect(evaluations).toBe(0);
    expect(loadedEditor()).toBeNull();
  });

  it("still loads the module when what comes first fails", async () => {
    const { editorLoaded, loadEditorWhenUserIsThere } = await fresh(() => ({ monaco: "the editor" }));
    const page = new EventTarget();
    loadEditorWhenUserIsThere(page, Promise.reject(new Error("no terminals")));
    page.dispatchEvent(new Event("keydown"));
    expect((await editorLoaded()).monaco).toBe("the editor");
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
  ])("applies before the editor's module is handed out, still before the page's, when %s", async (_name, loaded) => {
    await linkSheets(loaded);
    expect(styles().disabled).toBe(true);
    const { loadEditor } = await fresh(() => {
      // Its rules are in place while the module evaluates.
      expect(styles().disabled).toBe(false);
      return { monaco: "the editor" };
    });
    let handedOut = false;
    const editor = loadEditor().then((module) => ((handedOut = true), module));
    if (!loaded) {
      // Evaluated meanwhile, but nobody makes an editor before the rules have loaded.
      await vi.waitFor(() => expect(evaluations).toBe(1));
      await new Promise((resolve) => setTimeout(resolve, 10));
      expect(handedOut).toBe(false);
      styles().dispatchEvent(new Event("load"));
    }
    expect((await editor).monaco).toBe("the editor");
    expect(evaluations).toBe(1);
    expect(order()).toEqual(["/assets/editor.css", "/assets/page.css"]);
  });

  it("that fails to load fails the caller, and the next call fetches it again in its place", async () => {
    await linkSheets(false);
    const { editorLoaded, loadEditor, loadedEditor } = await fresh(() => ({ monaco: "the editor" }));
    const editor = loadEditor();
    await vi.waitFor(() => expect(styles().disabled).toBe(false));
    const failed = styles();
    failed.dispatchEvent(new Event("error"));
    await expect(editor).rejects.toThrow("/assets/editor.css");
    expect(loadedEditor()).toBeNull();

    const again = loadEditor();
    // A new link in the old one's place, still before the page's sheet.
    await vi.waitFor(() => expect(styles()).not.toBe(failed));
    expect(order()).toEqual(["/assets/editor.css", "/assets/page.css"]);
    await vi.waitFor(() => expect(styles().disabled).toBe(false));
    styles().dispatchEvent(new Event("load"));
    expect((await again).monaco).toBe("the editor");
    expect(await editorLoaded()).toBe(await again);
    // The module evaluated once; only the sheet was fetched again.
    expect(evaluations).toBe(1);
  });
});
