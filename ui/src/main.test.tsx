import { screen } from "@testing-library/react";
import { beforeEach, expect, it, vi } from "vitest";
import { fakeNative } from "./test/fakeNative";

const evaluated: string[] = [];

beforeEach(() => {
  vi.resetModules();
  evaluated.length = 0;
  // jsdom can't run the code editor; the workbench only needs its module to load.
  vi.doMock("./editor/monaco", () => (evaluated.push("editor"), { monaco: {} }));
  vi.doMock("monaco-editor/nls/lang/es.js", () => (evaluated.push("es bundle"), {}));
  document.body.innerHTML = '<div id="root"></div>';
});

it.each([
  ["the language's id", { ok: { id: "es", monaco: "es", strings: {} } }, "es", ["es bundle", "editor"]],
  ["en when get_language fails", { error: "broken" }, "en", ["editor"]],
])("renders the workbench showing %s", async (_name, answer, id, order) => {
  const logged = vi.spyOn(console, "error").mockImplementation(() => {});
  fakeNative(() => answer);

  await import("./main");

  const root = await vi.waitFor(() => {
    const element = document.querySelector('[data-ready="true"]');
    if (!element) throw new Error("not ready");
    return element;
  });
  expect(root.textContent).toContain("Korvo Studio");
  expect(screen.getByText(id).id).toBe("language-id");
  // The editor's messages are only picked up when its bundle ran before any editor module.
  expect(evaluated).toEqual(order);
  // The failed get_language is logged (other failing calls may log too); a good start logs nothing.
  if ("error" in answer) expect(logged.mock.calls.flat().map(String).join(" ")).toContain("broken");
  else expect(logged).not.toHaveBeenCalled();
});
