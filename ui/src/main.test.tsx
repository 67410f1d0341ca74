import { beforeEach, expect, it, vi } from "vitest";
import { fakeNative } from "./test/fakeNative";

const evaluated: string[] = [];

beforeEach(() => {
  vi.resetModules();
  evaluated.length = 0;
  // jsdom can run neither the code editor nor the terminal.
  vi.doMock(
    "./editor/monaco",
    async () => (evaluated.push("editor"), await import("./test/fakeMonaco")),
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
  vi.doMock("monaco-editor/nls/lang/es.js", () => (evaluated.push("es bundle"), {}));
  document.body.innerHTML = '<div id="root"></div>';
});

it.each([
  [
    "in the language's table",
    { ok: { id: "es", monaco: "es", strings: { "welcome.recent": "Recientes" } } },
    "es",
    ["es bundle", "editor"],
  ],
  ["with keys for texts when get_language fails", { error: "broken" }, "en", ["editor"]],
])("renders the workbench %s", async (_name, answer, id, order) => {
  const logged = vi.spyOn(console, "error").mockImplementation(() => {});
  fakeNative((call) => {
    if (call.cmd === "get_language") return answer;
    if (call.cmd === "get_state") return { ok: { recent: ["/p/blink.kpj"], flashOnly: false } };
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
  // The editor's module is evaluated after the first paint, so it may come after the workbench is
  // ready; its messages are only picked up when their bundle ran before it.
  await vi.waitFor(() => expect(evaluated).toContain("editor"), { timeout: 15_000 });
  expect(evaluated).toEqual(order);
  // The failed get_language is logged (other failing calls may log too); a good start logs nothing.
  if ("error" in answer) expect(logged.mock.calls.flat().map(String).join(" ")).toContain("broken");
  else expect(logged).not.toHaveBeenCalled();
  // The waits above may take their whole time on a busy machine.
}, 40_000);
