/// <reference types="vitest/config" />
import react from "@vitejs/plugin-react";
import { type Plugin, defineConfig } from "vite";

// The code editor gets a chunk of its own: the workbench evaluates it after its first render. Its
// message bundles stay out of it: only the chosen one may load, and it must run before any editor
// module does.
const editorModule =
  /[\\/]node_modules[\\/]monaco-editor[\\/]|[\\/]src[\\/]editor[\\/](monaco|findWidgetTabOrder|findWidgetSetup)\.ts$/;
const editorMessageBundle = /[\\/]nls[\\/]lang[\\/]/;

// The editor's files, once the bundle is known: the workbench's import preloads them so that the
// editor's style sheet still comes before the page's, although the editor is evaluated later.
const editorFiles: string[] = [];
const findEditorFiles: Plugin = {
  name: "korvo-editor-files",
  generateBundle: {
    order: "pre",
    handler(_options, bundle) {
      editorFiles.length = 0;
      for (const output of Object.values(bundle)) {
        if (output.type === "chunk" && output.name === "editor") {
          editorFiles.push(output.fileName, ...(output.viteMetadata?.importedCss ?? []));
        }
      }
    },
  },
};

// The editor's worker helper, which its JSON language support imports, also imports every editor
// feature for its side effects; the page picks the features it uses itself (editor/monaco.ts).
const editorWorkerHelper = /[\\/]monaco-editor[\\/]esm[\\/]vs[\\/]internal[\\/]common[\\/]workers\.js$/;
const onlyPickedEditorFeatures: Plugin = {
  name: "korvo-editor-features",
  transform(code, id) {
    if (!editorWorkerHelper.test(id)) return null;
    return { code: code.replace(/^import '[^']*';$/gm, ""), map: null };
  },
};

export default defineConfig({
  plugins: [react(), findEditorFiles, onlyPickedEditorFeatures],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    modulePreload: {
      // WebKit supports module preloads natively.
      polyfill: false,
      // The workbench's own style sheet is added after these.
      resolveDependencies: (file, deps) =>
        /(^|\/)WorkbenchApp-[^/]*\.js$/.test(file) ? [...deps, ...editorFiles] : deps,
    },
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
