// The shell serves these files as they are, so what the bundler makes of the page is checked here.

import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { onlyPickedEditorFeatures } from "../vite.config";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
let outDir = "";

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), "korvo-ui-build-"));
  await build({ root, logLevel: "silent", build: { outDir, emptyOutDir: true } });
}, 120_000);

afterAll(() => rmSync(outDir, { recursive: true, force: true }));

const read = (name: string) => readFileSync(join(outDir, name), "utf8");
const assets = () => readdirSync(join(outDir, "assets"));
const asset = (pattern: RegExp) => {
  const found = assets().filter((name) => pattern.test(name));
  expect(found, String(pattern)).toHaveLength(1);
  return found[0];
};

describe("the built page", () => {
  it("is flat, without source maps", () => {
    expect(readdirSync(outDir).sort()).toEqual(["assets", "index.html"]);
    expect(assets().filter((name) => name.endsWith(".map"))).toEqual([]);
  });

  it("has the entry document's structure and loads nothing else itself", () => {
    const html = read("index.html");
    const document = new DOMParser().parseFromString(html, "text/html");
    expect(html.startsWith("<!doctype html>")).toBe(true);
    expect(document.documentElement.lang).toBe("en");
    const head = [...document.head.children].map((element) => element.outerHTML);
    expect(head).toEqual([
      '<meta charset="UTF-8">',
      expect.stringMatching(/^<meta http-equiv="Content-Security-Policy" content="default-src 'self'; /),
      '<meta name="viewport" content="width=device-width, initial-scale=1.0">',
      "<title>Korvo Studio</title>",
      `<script type="module" crossorigin="" src="/assets/${asset(/^index-.*\.js$/)}"></script>`,
    ]);
    expect(document.body.innerHTML.trim()).toBe('<div id="root"></div>');
  });

  it("preloads the workbench, then the page's styles, and knows where the editor's files are", () => {
    const entry = read(`assets/${asset(/^index-.*\.js$/)}`);
    const deps = /__vite__mapDeps=.*?m\.f=(\[[^\]]*\])/.exec(entry);
    expect(deps).not.toBeNull();
    expect(JSON.parse(deps![1])).toEqual([
      `assets/${asset(/^WorkbenchApp-.*\.js$/)}`,
      `assets/${asset(/^WorkbenchApp-.*\.css$/)}`,
    ]);
    // The bootstrap links the editor's styles before the page's (editor/editorFiles.ts).
    expect(entry).toContain(
      JSON.stringify({
        script: `/assets/${asset(/^editor-.*\.js$/)}`,
        styles: [`/assets/${asset(/^editor-.*\.css$/)}`],
      }),
    );
    expect(entry).not.toContain("__KORVO_EDITOR_FILES__");
  });

  it("keeps the terminal emulator out of the workbench's script, but its styles before the page's", () => {
    // The terminals are loaded after the first paint, with the emulator.
    const emulator = "xterm-helper-textarea";
    expect(read(`assets/${asset(/^WorkbenchApp-.*\.js$/)}`)).not.toContain(emulator);
    expect(read(`assets/${asset(/^terminals-.*\.js$/)}`)).toContain(emulator);
    // A style sheet of the terminals' own would come after the page's and win over it.
    const css = read(`assets/${asset(/^WorkbenchApp-.*\.css$/)}`);
    expect(css.indexOf(".xterm")).toBeGreaterThanOrEqual(0);
    expect(css.indexOf(".xterm")).toBeLessThan(css.indexOf("--bg-side"));
    expect(assets().filter((name) => name.endsWith(".css")).sort()).toEqual(
      [asset(/^WorkbenchApp-.*\.css$/), asset(/^editor-.*\.css$/)].sort(),
    );
  });

  it("keeps each editor message bundle and each worker in a file of its own", () => {
    const messages = "globalThis._VSCODE_NLS_MESSAGES=";
    for (const locale of ["es", "ja", "zh-cn"]) {
      expect(read(`assets/${asset(new RegExp(`^${locale}-.*\\.js$`))}`)).toContain(messages);
    }
    expect(read(`assets/${asset(/^editor-.*\.js$/)}`)).not.toContain(messages);
    asset(/^editor\.worker-.*\.js$/);
    asset(/^json\.worker-.*\.js$/);
  });

  it("has the editor features the page picks and none of those it leaves out", () => {
    const scripts = assets()
      .filter((name) => name.endsWith(".js"))
      .map((name) => read(`assets/${name}`))
      .join("\n");
    // Suggestions are picked (editor/monaco.ts); the selection anchor and the diff editor are not.
    expect(scripts).toContain("editor.action.triggerSuggest");
    expect(scripts).not.toContain("editor.action.setSelectionAnchor");
    expect(scripts).not.toContain("editor.action.accessibleDiffViewer.next");
  });
});

describe("dropping the editor's unpicked features", () => {
  const helper = "/ui/node_modules/monaco-editor/esm/vs/internal/common/workers.js";
  // The plugin's hooks with a context whose error() throws, as the bundler's does.
  function plugin() {
    const made = onlyPickedEditorFeatures();
    const context = {
      error(message: string): never {
        throw new Error(message);
      },
    };
    type Hook = (this: typeof context, ...args: unknown[]) => unknown;
    const hook = (name: "configResolved" | "buildStart" | "transform" | "buildEnd") =>
      (...args: unknown[]) => (made[name] as Hook).call(context, ...args);
    hook("configResolved")({ command: "build" });
    hook("buildStart")();
    return { transform: hook("transform"), buildEnd: hook("buildEnd") };
  }

  it("removes the helper's feature imports and keeps the rest", () => {
    const { transform, buildEnd } = plugin();
    const code = "import '../../editor/contrib/a.js';\nimport { b } from './b.js';\nexport const c = b;\n";
    expect(transform(code, helper)).toEqual({
      code: "\nimport { b } from './b.js';\nexport const c = b;\n",
      map: null,
    });
    expect(transform(code, "/ui/src/other.ts")).toBeNull();
    expect(() => buildEnd()).not.toThrow();
  });

  it("fails the build when the helper imports its features differently or is not found", () => {
    const changed = plugin();
    expect(() => changed.transform('import "../../editor/contrib/a.js";\n', helper)).toThrow(
      /no longer imports editor features/,
    );
    const missing = plugin();
    missing.transform("export {};\n", "/ui/node_modules/monaco-editor/esm/vs/internal/common/moved.js");
    expect(() => missing.buildEnd()).toThrow(/no module matched/);
  });
});
