// The shell serves these files as they are, so what the bundler makes of the page is checked here.

import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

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
});
