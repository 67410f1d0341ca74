// The workbench with the real loader of the editor's module, whose evaluation fails until a test
// lets it succeed: a failed load must not keep every later file from opening.

import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { FileNode } from "../commands";
import { loadEnglish } from "../test/english";
import { editors } from "../test/fakeMonaco";
import { fakeNative } from "../test/fakeNative";

const editorModule = vi.hoisted(() => ({ failing: true, evaluations: 0 }));
vi.mock("../editor/monaco", async () => {
  editorModule.evaluations += 1;
  if (editorModule.failing) throw new Error("Can't read /assets/editor.js");
  return import("../test/fakeMonaco");
});
vi.mock("../processes/terminal", () => import("../test/fakeTerminal"));
vi.mock("../processes/LspSession", () => ({
  LspSession: class {
    async start() {}
    async stop() {}
    saved() {}
    dispose() {}
  },
}));

await loadEnglish();
const { WorkbenchApp } = await import("./WorkbenchApp");

const DIR = "/home/u/blink";
const files = new Map([
  ["blink.kpj", 'chip = "STM32F103C8Tx"\n'],
  ["main.py", "print(1)\n"],
]);

function installNative() {
  fakeNative(({ cmd, args }) => {
    switch (cmd) {
      case "get_state":
        return { ok: { recent: [`${DIR}/blink.kpj`], flashOnly: false } };
      case "plugin:event|listen":
        return { ok: args.handler };
      case "open_project": {
        const project = { dir: DIR, kpj: "blink.kpj", name: "blink", chip: "STM32F103C8Tx" };
        return { ok: { ...project, entry: "main.py", buildPath: "build" } };
      }
      case "list_files":
        return { ok: [...files.keys()].map((path): FileNode => ({ name: path, path, children: null })) };
      case "read_file":
        return { ok: files.get(String(args.path)) };
    }
    return { ok: null };
  });
}

afterEach(cleanup);

const activeTab = () => document.querySelector(".tab.active .tab-label")?.textContent ?? null;
const notice = () => document.querySelector(".notice")?.textContent ?? null;

describe("a failed load of the editor's module", () => {
  it("is tried again by the next open, which then shows the file in the editor", async () => {
    installNative();
    render(<WorkbenchApp />);
    await vi.waitFor(() => expect(document.querySelector('[data-ready="true"]')).not.toBeNull());
    fireEvent.click(await screen.findByText("blink"));

    // The entry file's open waits for the editor, which fails: a notice and no tab.
    await vi.waitFor(() => expect(notice()).not.toBeNull());
    expect(activeTab()).toBeNull();
    expect(editors).toHaveLength(0);
    const failedLoads = editorModule.evaluations;
    expect(failedLoads).toBeGreaterThan(0);

    editorModule.failing = false;
    fireEvent.click(within(document.querySelector(".sidebar")!).getByText("main.py"));
    await vi.waitFor(() => expect(activeTab()).toBe("main.py"));
    expect(editorModule.evaluations).toBe(failedLoads + 1);
    // The editor host, which waited since the start, made the editor and shows the file in it.
    await vi.waitFor(() => expect(editors).toHaveLength(1));
    await vi.waitFor(() => expect(editors[0].getModel()?.getValue()).toBe("print(1)\n"));
  });
});
