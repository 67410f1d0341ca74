/// <reference types="vitest/config" />
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// The code editor gets a chunk of its own, so that its style sheet comes before the page's when
// the workbench loads. Its message bundles stay out of it: only the chosen one may load, and it
// must run before any editor module does.
const editorModule = /[\\/]node_modules[\\/]monaco-editor[\\/]|[\\/]src[\\/]editor[\\/]/;
const editorMessageBundle = /[\\/]nls[\\/]lang[\\/]/;

export default defineConfig({
  plugins: [react()],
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
