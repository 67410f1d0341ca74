/// <reference types="vitest/config" />
import react from "@vitejs/plugin-react";
import { type Plugin, defineConfig } from "vite";

// The code editor gets a chunk of its own: the workbench evaluates it when a file is about to
// open. Its message bundles stay out of it: only the chosen one may load, and it must run before any
// editor module does.
const editorModule =
  /[\\/]node_modules[\\/]monaco-editor[\\/]|[\\/]src[\\/]editor[\\/](monaco|findWidgetTabOrder|findWidgetSetup)\.ts$/;
const editorMessageBundle = /[\\/]nls[\\/]lang[\\/]/;

// The editor's chunk and style sheets, once the bundle is known. The page gets their names through
// `editorFiles` (editor/editorFiles.ts): it links the style sheets before its own without applying
// them, and preloads the chunk only after its first paint.
const editorFilesName = "__KORVO_EDITOR_FILES__";
const nameEditorFiles: Plugin = {
  name: "korvo-editor-files",
  generateBundle(_options, bundle) {
    const chunk = Object.values(bundle).find((output) => output.type === "chunk" && output.name === "editor");
    if (chunk?.type !== "chunk") throw new Error("the build made no editor chunk");
    const files = JSON.stringify({
      script: `/${chunk.fileName}`,
      styles: [...(chunk.viteMetadata?.importedCss ?? [])].map((file) => `/${file}`),
    });
    let named = false;
    for (const output of Object.values(bundle)) {
      if (output.type !== "chunk" || !output.code.includes(editorFilesName)) continue;
      output.code = output.code.replaceAll(editorFilesName, files);
      named = true;
    }
    if (!named) throw new Error(`no chunk refers to ${editorFilesName}`);
  },
};

// The editor's worker helper, which its JSON language support imports, also imports every editor
// feature for its side effects; the page picks the features it uses itself (editor/monaco.ts).
// A new editor version that moves the helper or its imports must fail the build rather than bring
// every feature back unnoticed.
const editorWorkerHelper = /[\\/]monaco-editor[\\/]esm[\\/]vs[\\/]internal[\\/]common[\\/]workers\.js$/;
const featureImport = /^import '[^']*';$/gm;
export function onlyPickedEditorFeatures(): Plugin {
  let building = false;
  let matched = false;
  return {
    name: "korvo-editor-features",
    configResolved(config) {
      building = config.command === "build";
    },
    buildStart() {
      matched = false;
    },
    transform(code, id) {
      if (!editorWorkerHelper.test(id)) return null;
      matched = true;
      const kept = code.replace(featureImport, "");
      if (kept === code) this.error(`${id} no longer imports editor features the way the build drops them`);
      return { code: kept, map: null };
    },
    buildEnd(error) {
      if (building && !error && !matched)
        this.error(`no module matched ${editorWorkerHelper}: the editor's unpicked features would be bundled`);
    },
  };
}

export default defineConfig({
  plugins: [react(), nameEditorFiles, onlyPickedEditorFeatures()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    // WebKit supports module preloads natively.
    modulePreload: { polyfill: false },
    // The editor alone is several MiB; the assets are embedded, so size warnings say nothing.
    chunkSizeWarningLimit: 8192,
    rolldownOptions: {
      output: {
        // One character beyond Latin-1 makes the engine keep a whole script as UTF-16, which for
        // the editor's chunk is 4 MB more memory.
        charset: "ascii",
        codeSplitting: {
          // Following the editor's imports would pull the bundler's preload helper, which the entry
          // needs too, into the editor's chunk and so into the entry's static imports.
          includeDependenciesRecursively: false,
          groups: [
            {
              name: "editor",
              test: (id: string) => editorModule.test(id) && !editorMessageBundle.test(id),
            },
          ],
        },
      },
    },
  },
  worker: { format: "es" },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    unstubGlobals: true,
  },
});
