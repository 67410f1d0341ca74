import { beforeEach, describe, expect, it, vi } from "vitest";
import type { CurrentLanguage } from "./commands";
import { fakeNative } from "./test/fakeNative";

const bundlesLoaded: string[] = [];

const japanese: CurrentLanguage = {
  id: "ja",
  monaco: "ja",
  strings: {
    "common.exists": "{path} already exists",
    "status.position": "Ln {line}, Col {column}",
    "editor.empty": "",
  },
};

// Each test gets the module as a freshly loaded page would have it, and fresh editor bundles that
// record when they run.
async function freshI18n() {
  vi.resetModules();
  vi.doMock("monaco-editor/nls/lang/ja.js", () => (bundlesLoaded.push("ja"), {}));
  vi.doMock("monaco-editor/nls/lang/es.js", () => (bundlesLoaded.push("es"), {}));
  vi.doMock("monaco-editor/nls/lang/zh-cn.js", () => (bundlesLoaded.push("zh-cn"), {}));
  return import("./i18n");
}

beforeEach(() => {
  bundlesLoaded.length = 0;
  document.documentElement.lang = "en";
});

describe("localize", () => {
  it("answers the key, with its placeholders filled, before the table is loaded", async () => {
    const { localize } = await freshI18n();
    expect(localize("common.exists")).toBe("common.exists");
    expect(localize("{n} of {total}", { n: 1 })).toBe("1 of {total}");
  });

  it.each<[string, string, Record<string, unknown> | undefined, string]>([
    ["fills a parameter", "common.exists", { path: "main.py" }, "main.py already exists"],
    ["keeps placeholders without parameters", "common.exists", undefined, "{path} already exists"],
    ["shows 0 and false", "status.position", { line: 0, column: false }, "Ln 0, Col false"],
    ["keeps the placeholder of null", "common.exists", { path: null }, "{path} already exists"],
    ["keeps the placeholder of undefined", "common.exists", { path: undefined }, "{path} already exists"],
    ["does not scan inserted text again", "common.exists", { path: "{path}{count}", count: 3 }, "{path}{count} already exists"],
    ["gives an empty text as it is", "editor.empty", { x: 1 }, ""],
    ["answers the key when the table lacks it", "tree.files", undefined, "tree.files"],
    ["finds no entry on the prototype", "constructor", { toString: 1 }, "constructor"],
    ["takes word characters only as a name", "{a-b} {a_1} { a}", { "a-b": 1, a_1: 2, a: 3 }, "{a-b} 2 { a}"],
    ["ignores a name that only the prototype has", "{constructor}", {}, "{constructor}"],
  ])("%s", async (_name, key, params, text) => {
    fakeNative(() => ({ ok: japanese }));
    const { loadLanguage, localize } = await freshI18n();
    await loadLanguage();
    expect(localize(key, params)).toBe(text);
  });
});

describe("loadLanguage", () => {
  it("takes the table, sets the document's language and loads the editor's bundle", async () => {
    fakeNative(() => ({ ok: japanese }));
    const { loadLanguage, currentLanguage } = await freshI18n();
    expect(currentLanguage()).toBe("en");

    await loadLanguage();
    expect(currentLanguage()).toBe("ja");
    expect(document.documentElement.lang).toBe("ja");
    expect(bundlesLoaded).toEqual(["ja"]);
  });

  it.each(["fr", "", "constructor"])("loads no editor bundle for monaco %j", async (monaco) => {
    fakeNative(() => ({ ok: { id: "fr", monaco, strings: {} } }));
    const { loadLanguage, currentLanguage } = await freshI18n();
    await loadLanguage();
    expect(currentLanguage()).toBe("fr");
    expect(bundlesLoaded).toEqual([]);
  });

  it("changes nothing when get_language fails", async () => {
    fakeNative(() => ({ error: "broken" }));
    const { loadLanguage, currentLanguage, localize } = await freshI18n();
    await expect(loadLanguage()).rejects.toBe("broken");
    expect(currentLanguage()).toBe("en");
    expect(document.documentElement.lang).toBe("en");
    expect(localize("common.exists", { path: "x" })).toBe("common.exists");
  });
});

describe("shortcutLabel", () => {
  it.each([
    ["MacIntel", "⌘S"],
    ["Linux x86_64", "Ctrl+S"],
    ["", "Ctrl+S"],
  ])("on platform %j writes %s", async (platform, label) => {
    vi.spyOn(navigator, "platform", "get").mockReturnValue(platform);
    const { shortcutLabel } = await freshI18n();
    expect(shortcutLabel("S")).toBe(label);
  });
});
