/// <reference types="vitest/config" />
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// Default code splitting is what the page needs: the editor lands in the workbench's chunk (its
// styles ahead of the page's in that chunk's style sheet), each editor message bundle in a chunk of
// its own, loaded by the entry before the workbench. A manual editor chunk would either pull the
// bundler's preload helper out of the entry or import the editor's lazy language chunks in a cycle.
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
  },
  worker: { format: "es" },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    unstubGlobals: true,
  },
});
