import { beforeEach, expect, it, vi } from "vitest";
import { fakeNative } from "./test/fakeNative";

let evaluated: string[] = [];

beforeEach(() => {
  vi.resetModules();
  // Each start gets its own list: the page of an earlier test stays mounted and may still load.
  const mine: string[] = [];
  evaluated = mine;
  // jsdom can run neither the code editor nor the terminal.
  vi.doMock(
    "./editor/monaco",
    async () => (mine.push("editor"), await import("./test/fakeMonaco")),
  );
  vi.doMock("./processes/terminal", () => import("./test/fakeTerminal"));
  // The language-server client registers editor features that the fake editor doesn't have.
  vi.doMock("./processes/LspSession", () => ({
    LspSession: class {
      start = async () => {};
      stop = async () => {};
      saved() {}
      dispose() {}
    },
  }));
  vi.doMock("monaco-editor/nls/lang/es.js", () => (mine.push("es bundle"), {}));
  document.body.innerHTML = '<div id="root"></div>';
});

it.each([
  [
    "in the language's table",
    { ok: { id: "es", monaco: "es", strings: { "welcome.recent": "Recientes" } } },
    "es",
    ["es bundle"],
  ],
  ["with keys for texts when get_language fails", { error: "broken" }, "en", []],
])("renders the workbench %s", async (_name, answer, id, bundles) => {
  const logged = vi.spyOn(console, "error").mockImplementation(() => {});
  fakeNative((call) => {
    if (call.cmd === "get_language") return answer;
    if (call.cmd === "get_state") return { ok: { recent: ["/p/blink.kpj"], flashOnly: false } };
    if (call.cmd === "open_project") return { error: "no such project" };
    return { ok: null };
  });

  await import("./main");

  const root = await vi.waitFor(
    () => {
      const element = document.querySelector('[data-ready="true"]');
      if (!element) throw new Error("not ready");
      return element;
      // Transforming the workbench's modules takes a while on a busy machine.
    },
    { timeout: 15_000 },
  );
  expect(root.querySelector(".welcome h1")!.textContent).toBe("Korvo Studio");
  const { currentLanguage } = await import("./i18n");
  expect(currentLanguage()).toBe(id);
  await vi.waitFor(() =>
    expect(root.querySelector(".recent h3")!.textContent).toBe(
      "error" in answer ? "welcome.recent" : "Recientes",
    ),
  );
  // The welcome screen needs no editor: only opening a file loads it (the last test).
  expect(evaluated).toEqual(bundles);
  // The failed get_language is logged (other failing calls may log too); a good start logs nothing.
  if ("error" in answer) expect(logged.mock.calls.flat().map(String).join(" ")).toContain("broken");
  else expect(logged).not.toHaveBeenCalled();
  // The waits above may take their whole time on a busy machine.
}, 40_000);

it("lists the recent projects in the workbench's first render, and asks for them again when that failed", async () => {
  for (const failing of [false, true]) {
    vi.resetModules();
    document.body.innerHTML = '<div id="root"></div>';
    let asked = 0;
    fakeNative((call) => {
      if (call.cmd === "get_language") return { ok: { id: "en", monaco: "en", strings: {} } };
      if (call.cmd === "get_state") {
        asked += 1;
        if (failing && asked === 1) return { error: "state.json is busy" };
        return { ok: { recent: ["/p/blink.kpj"], flashOnly: false } };
      }
      return { ok: null };
    });
    // What the welcome screen held when it first appeared.
    let first: boolean | null = null;
    const observer = new MutationObserver(() => {
      if (first === null && document.querySelector(".welcome")) first = document.querySelector(".recent-row") !== null;
    });
    observer.observe(document.getElementById("root")!, { childList: true, subtree: true });
    await import("./main");
    await vi.waitFor(() => expect(document.querySelector(".recent-row")).not.toBeNull(), { timeout: 15_000 });
    observer.disconnect();
    // (The development build mounts twice, so a failed first ask may be followed by two more.)
    expect([first, failing ? asked > 1 : asked]).toEqual(failing ? [false, true] : [true, 1]);
  }
}, 40_000);

// Last in this file: the editor it loads goes on loading after the test.
it("loads the editor when a project opens, after the editor's message bundle", async () => {
  fakeNative((call) => {
    if (call.cmd === "get_language") return { ok: { id: "es", monaco: "es", strings: {} } };
    if (call.cmd === "get_state") return { ok: { recent: ["/p/blink.kpj"], flashOnly: false } };
    if (call.cmd === "open_project") return { error: "no such project" };
    return { ok: null };
  });
  await import("./main");
  const row = await vi.waitFor(
    () => {
      const element = document.querySelector<HTMLElement>(".recent-row");
      if (!element) throw new Error("no recent project yet");
      return element;
    },
    { timeout: 15_000 },
  );
  expect(evaluated).toEqual(["es bundle"]);
  row.click();
  // The editor's messages are only picked up when its bundle ran before any editor module.
  await vi.waitFor(() => expect(evaluated).toEqual(["es bundle", "editor"]), { timeout: 15_000 });
}, 40_000);
