import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeModel, FakeUri, editors, resetFakeMonaco } from "../test/fakeMonaco";
import type { TextModel } from "./monaco";
import { EditorHost, type EditorHostProps, type EditorJump } from "./EditorHost";
import { loadEditor } from "./loadEditor";

vi.mock("./monaco", () => import("../test/fakeMonaco"));

const model = (path: string, text = "one\ntwo\nthree") =>
  new FakeModel(text, "python", FakeUri.file(path)) as unknown as TextModel;

function host(overrides: Partial<EditorHostProps> = {}) {
  const props: EditorHostProps = {
    model: null,
    readOnly: false,
    jump: null,
    onSave: vi.fn(),
    onBuild: vi.fn(),
    onFlash: vi.fn(),
    onCursor: vi.fn(),
    ...overrides,
  };
  const view = render(<EditorHost {...props} />);
  return {
    props,
    editor: editors[0],
    update: (next: Partial<EditorHostProps>) => {
      Object.assign(props, next);
      view.rerender(<EditorHost {...props} />);
    },
    unmount: view.unmount,
  };
}

// Most hosts mount once the editor's module has loaded, as every host after the first does.
beforeAll(async () => {
  await loadEditor();
});
beforeEach(resetFakeMonaco);
afterEach(cleanup);

describe("EditorHost", () => {
  it("makes one editor with its first model and the page's options, and disposes it on unmount", () => {
    const { update, unmount } = host();
    expect(editors).toHaveLength(0);
    const first = model("/p/a.py");
    update({ model: first });
    update({ model: model("/p/b.py") });
    expect(editors).toHaveLength(1);
    const [editor] = editors;
    expect(editor.getModel()).not.toBe(first);
    expect(editor.options).toMatchObject({
      model: first,
      theme: "vs-dark",
      automaticLayout: true,
      fontSize: 13,
      tabSize: 4,
      insertSpaces: true,
      minimap: { enabled: true },
      quickSuggestions: { other: "on", strings: "on", comments: "off" },
      scrollBeyondLastLine: false,
      readOnly: false,
    });
    unmount();
    expect(editor.disposed).toBe(true);
  });

  it("shows the placeholder or the children only without a model", () => {
    const { update } = host();
    expect(screen.getByText("editor.empty").className).toBe("editor-empty");
    update({ children: <form aria-label="the form" /> });
    expect(screen.getByRole("form")).toBeTruthy();
    expect(screen.queryByText("editor.empty")).toBeNull();
    update({ model: model("/p/a.py") });
    expect(screen.queryByRole("form")).toBeNull();
  });

  it("calls the handlers of the latest render from its key bindings", () => {
    const { editor, update } = host({ model: model("/p/a.py") });
    const onSave = vi.fn();
    const onBuild = vi.fn();
    const onFlash = vi.fn();
    update({ onSave, onBuild, onFlash });
    editor.press("S");
    editor.press("B");
    editor.press("U");
    expect([
      onSave.mock.calls.length,
      onBuild.mock.calls.length,
      onFlash.mock.calls.length,
    ]).toEqual([1, 1, 1]);
  });

  it("sets read-only with its message", () => {
    const { editor, update } = host({ model: model("/p/a.py") });
    update({ readOnly: true });
    expect(editor.options).toMatchObject({
      readOnly: true,
      readOnlyMessage: { value: "editor.readOnly" },
    });
    update({ readOnly: false });
    expect(editor.options.readOnly).toBe(false);
  });

  it("gives a model back its cursor and scroll, also as a new model with the same URI", () => {
    const a = model("/p/a.py");
    const b = model("/p/b.py");
    const { editor, update, props } = host({ model: a });
    editor.moveTo(3, 2, 40);
    update({ model: b });
    expect(editor.getPosition()).toEqual({ lineNumber: 1, column: 1 });
    update({ model: a });
    expect([editor.getPosition(), editor.scrollTop]).toEqual([{ lineNumber: 3, column: 2 }, 40]);
    expect(props.onCursor).toHaveBeenLastCalledWith({ lineNumber: 3, column: 2 });

    // Closing disposes the model while it is still shown, before the switch.
    editor.moveTo(2, 3);
    editor.scrollTo(25);
    (a as unknown as FakeModel).dispose();
    update({ model: b });
    update({ model: model("/p/a.py") });
    expect([editor.getPosition(), editor.scrollTop]).toEqual([{ lineNumber: 2, column: 3 }, 25]);
    update({ model: null });
    expect(props.onCursor).toHaveBeenLastCalledWith(null);
  });

  it.each([
    ["a line within the text", 2, 1, false, { lineNumber: 2, column: 1 }],
    ["line 0 on line 1", 0, 1, false, { lineNumber: 1, column: 1 }],
    ["a line past the end on the last line", 99, 1, false, { lineNumber: 3, column: 1 }],
    ["a byte column", 1, 4, false, { lineNumber: 1, column: 3 }],
    ["a UTF-16 column as it is", 1, 4, true, { lineNumber: 1, column: 4 }],
  ])("jumps to %s", (_name, line, column, utf16, position) => {
    const shown = model("/p/a.py", "é=1x\ntwo\nthree");
    const jump: EditorJump = { model: shown, line, column, utf16 };
    const { editor } = host({ model: shown, jump });
    expect(editor.getPosition()).toEqual(position);
    expect(editor.centered).toEqual(position);
    expect(editor.focused).toBeGreaterThan(0);
  });

  it("puts the cursor back at the jump when its model is shown again, and ignores other models' jumps", () => {
    const a = model("/p/a.py");
    const b = model("/p/b.py");
    const jump = { model: a, line: 2, column: 3, utf16: true };
    const { editor, update } = host({ model: a, jump });
    editor.moveTo(3, 1);
    update({ model: b });
    expect(editor.getPosition()).toEqual({ lineNumber: 1, column: 1 });
    update({ model: a });
    expect(editor.getPosition()).toEqual({ lineNumber: 2, column: 3 });
  });

  it("mounted before the editor's module, makes the editor once it loads, with what it was given meanwhile", async () => {
    vi.resetModules();
    // The stand-in the fresh modules get: the mock of the editor's wrapper.
    const fake = (await import("./monaco")) as unknown as typeof import("../test/fakeMonaco");
    const { EditorHost: FreshHost } = await import("./EditorHost");
    const fresh = await import("./loadEditor");
    const shown = new fake.FakeModel("one\ntwo", "python", fake.FakeUri.file("/p/a.py"));
    const onCursor = vi.fn();
    render(
      <FreshHost
        model={shown as unknown as TextModel}
        readOnly={true}
        jump={{ model: shown as unknown as TextModel, line: 2, column: 2, utf16: true }}
        onSave={vi.fn()}
        onBuild={vi.fn()}
        onFlash={vi.fn()}
        onCursor={onCursor}
      />,
    );
    expect(fake.editors).toHaveLength(0);
    await act(() => fresh.loadEditor());
    expect(fake.editors).toHaveLength(1);
    const [editor] = fake.editors;
    expect(editor.getModel()).toBe(shown);
    expect(editor.getPosition()).toEqual({ lineNumber: 2, column: 2 });
    expect(editor.options.readOnly).toBe(true);
    expect(onCursor).toHaveBeenLastCalledWith({ lineNumber: 2, column: 2 });
  });
});
