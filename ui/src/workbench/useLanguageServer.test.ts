import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Project } from "../commands";
import type { LspHost } from "../processes/LspSession";
import { BLINK } from "../test/blinkProject";

const editor = vi.hoisted(() => ({ release: () => {}, gate: Promise.resolve() }));
vi.mock("../editor/loadEditor", () => ({
  editorLoaded: () => editor.gate,
  preloadEditor: () => {},
}));

const lsp = vi.hoisted(() => ({
  made: [] as LspHost[],
  starts: [] as string[],
  disposed: 0,
}));
vi.mock("../processes/LspSession", () => ({
  LspSession: class {
    constructor(host: LspHost) {
      lsp.made.push(host);
    }
    async start(dir: string) {
      lsp.starts.push(dir);
    }
    dispose() {
      lsp.disposed += 1;
    }
  },
}));

const { useLanguageServer } = await import("./useLanguageServer");


beforeEach(() => {
  editor.gate = new Promise<void>((resolve) => (editor.release = resolve));
  lsp.made.length = 0;
  lsp.starts.length = 0;
  lsp.disposed = 0;
});
afterEach(cleanup);

const notices = { setNotice: vi.fn(), noticeFailure: vi.fn() };
function mount(project: Project | null) {
  return renderHook(({ project }) => useLanguageServer(project, notices), {
    initialProps: { project },
  });
}

describe("useLanguageServer", () => {
  it("starts a project opened before the session exists once the session is made, then on each new folder or project file", async () => {
    const hook = mount(BLINK);
    expect(lsp.starts).toEqual([]);
    await act(async () => editor.release());
    await vi.waitFor(() => expect(lsp.made).toHaveLength(1));
    expect(lsp.starts).toEqual([BLINK.dir]);

    hook.rerender({ project: { ...BLINK, chip: "STM32F401RETx" } });
    hook.rerender({ project: { ...BLINK, kpj: "lamp.kpj", name: "lamp" } });
    hook.rerender({ project: { ...BLINK, dir: "/home/u/lamp", kpj: "lamp.kpj" } });
    expect(lsp.starts).toEqual([BLINK.dir, BLINK.dir, "/home/u/lamp"]);
  });

  it("makes no session when unmounted before the editor has loaded, and disposes the one it made", async () => {
    mount(null).unmount();
    await act(async () => editor.release());
    await act(async () => {});
    expect(lsp.made).toHaveLength(0);

    const hook = mount(null);
    await vi.waitFor(() => expect(hook.result.current.lspSession.current).not.toBeNull());
    expect(lsp.made).toHaveLength(1);
    hook.unmount();
    expect([lsp.disposed, hook.result.current.lspSession.current]).toEqual([1, null]);
  });

  it("hands the session's problems to the status bar, its messages to the notice, and definitions to the latest handler", async () => {
    const hook = mount(BLINK);
    await act(async () => editor.release());
    await vi.waitFor(() => expect(lsp.made).toHaveLength(1));
    const [host] = lsp.made;
    act(() => host.onProblems({ errors: 2, warnings: 1 }));
    expect(hook.result.current.problems).toEqual({ errors: 2, warnings: 1 });
    host.onMessage("korvo-lsp stopped");
    expect(notices.setNotice).toHaveBeenCalledWith("korvo-lsp stopped");
    const opened = vi.fn();
    hook.result.current.definitionHandler.current = opened;
    host.openLocation("file:///home/u/blink/main.py", 3, 5);
    expect(opened).toHaveBeenCalledWith("file:///home/u/blink/main.py", 3, 5);
  });
});
