// Stands in for the editor wrapper (../editor/monaco) in jsdom, where the real editor can't run.
// Models keep an undo history so that the alternative version id behaves as the editor's does.

type Listener<T> = (value: T) => void;

function emitter<T>() {
  const listeners = new Set<Listener<T>>();
  return {
    on(listener: Listener<T>) {
      listeners.add(listener);
      return { dispose: () => listeners.delete(listener) };
    },
    fire(value: T) {
      for (const listener of [...listeners]) listener(value);
    },
    get size() {
      return listeners.size;
    },
  };
}

export class FakeUri {
  constructor(
    readonly scheme: string,
    readonly path: string,
  ) {}
  get fsPath() {
    return this.path;
  }
  toString() {
    return `${this.scheme}://${encodeURI(this.path)}`;
  }
  static file(path: string) {
    return new FakeUri("file", path.startsWith("/") ? path : `/${path.replaceAll("\\", "/")}`);
  }
  static parse(text: string) {
    const match = /^(\w+):\/\/(.*)$/.exec(text);
    if (!match) throw new Error(`not a URI: ${text}`);
    return new FakeUri(match[1], decodeURI(match[2]));
  }
}

interface Range {
  startLineNumber: number;
  startColumn: number;
  endLineNumber: number;
  endColumn: number;
}

export class FakeModel {
  private history: Array<{ text: string; alternative: number }>;
  private nextVersion = 1;
  private disposed = false;
  private readonly changes = emitter<unknown>();
  readonly undoStops: number[] = [];
  options = { insertSpaces: true, tabSize: 4 };

  constructor(
    text: string,
    readonly language: string,
    readonly uri: FakeUri,
  ) {
    this.history = [{ text, alternative: this.nextVersion }];
    models.add(this);
  }

  getValue() {
    return this.history.at(-1)!.text;
  }
  getAlternativeVersionId() {
    return this.history.at(-1)!.alternative;
  }
  getLanguageId() {
    return this.language;
  }
  getLineCount() {
    return this.getValue().split("\n").length;
  }
  getLineContent(line: number) {
    return this.getValue().split("\n")[line - 1] ?? "";
  }
  getFullModelRange(): Range {
    const count = this.getLineCount();
    return {
      startLineNumber: 1,
      startColumn: 1,
      endLineNumber: count,
      endColumn: this.getLineContent(count).length + 1,
    };
  }
  getOptions() {
    return this.options;
  }
  onDidChangeContent(listener: Listener<unknown>) {
    return this.changes.on(listener);
  }
  get listenerCount() {
    return this.changes.size;
  }
  isDisposed() {
    return this.disposed;
  }
  dispose() {
    this.disposed = true;
    models.delete(this);
  }
  pushStackElement() {
    this.undoStops.push(this.history.length);
  }
  /** Only whole-text replacements are supported, which is all the page makes. */
  pushEditOperations(_selections: unknown, edits: Array<{ range: Range; text: string }>) {
    for (const edit of edits) this.edit(edit.text);
    return null;
  }

  /** A user's edit. */
  edit(text: string) {
    this.nextVersion += 1;
    this.history.push({ text, alternative: this.nextVersion });
    this.changes.fire({});
  }
  type(text: string) {
    this.edit(this.getValue() + text);
  }
  undo() {
    if (this.history.length > 1) this.history.pop();
    this.changes.fire({});
  }
}

export const models = new Set<FakeModel>();

export const KeyMod = { CtrlCmd: 2048 };
export const KeyCode = { KeyS: 49, KeyB: 32, KeyU: 51 };

export interface Position {
  lineNumber: number;
  column: number;
}

export class FakeEditor {
  model: FakeModel | null = null;
  position: Position = { lineNumber: 1, column: 1 };
  scrollTop = 0;
  focused = 0;
  centered: Position | null = null;
  disposed = false;
  readonly commands = new Map<number, () => void>();
  private readonly cursor = emitter<{ position: Position }>();
  private readonly scroll = emitter<unknown>();

  constructor(
    readonly container: HTMLElement,
    public options: Record<string, unknown>,
  ) {
    this.model = (options.model as FakeModel | null | undefined) ?? null;
    editors.push(this);
  }

  getModel() {
    return this.model;
  }
  setModel(model: FakeModel | null) {
    this.model = model;
    this.scrollTop = 0;
    // As the editor does, a new model moves the cursor to its start.
    if (model) this.setPosition({ lineNumber: 1, column: 1 });
  }
  saveViewState() {
    return { position: { ...this.position }, scrollTop: this.scrollTop };
  }
  restoreViewState(state: { position: Position; scrollTop: number } | null) {
    if (!state) return;
    this.position = { ...state.position };
    this.scrollTop = state.scrollTop;
  }
  updateOptions(options: Record<string, unknown>) {
    this.options = { ...this.options, ...options };
  }
  addCommand(keybinding: number, handler: () => void) {
    this.commands.set(keybinding, handler);
    return null;
  }
  press(letter: "S" | "B" | "U") {
    this.commands.get(KeyMod.CtrlCmd | KeyCode[`Key${letter}`])?.();
  }
  onDidChangeCursorPosition(listener: Listener<{ position: Position }>) {
    return this.cursor.on(listener);
  }
  onDidScrollChange(listener: Listener<unknown>) {
    return this.scroll.on(listener);
  }
  scrollTo(scrollTop: number) {
    this.scrollTop = scrollTop;
    this.scroll.fire({});
  }
  getPosition() {
    return this.model ? { ...this.position } : null;
  }
  setPosition(position: Position) {
    this.position = { ...position };
    this.cursor.fire({ position: this.position });
  }
  /** The user moves the cursor. */
  moveTo(lineNumber: number, column: number, scrollTop = this.scrollTop) {
    this.scrollTop = scrollTop;
    this.setPosition({ lineNumber, column });
  }
  revealPositionInCenter(position: Position) {
    this.centered = { ...position };
  }
  focus() {
    this.focused += 1;
  }
  dispose() {
    this.disposed = true;
  }
}

export const editors: FakeEditor[] = [];

export const monaco = {
  Uri: FakeUri,
  KeyMod,
  KeyCode,
  editor: {
    create: (container: HTMLElement, options: Record<string, unknown>) =>
      new FakeEditor(container, options),
    createModel: (text: string, language: string, uri: FakeUri) =>
      new FakeModel(text, language, uri),
    getModel: (uri: FakeUri) =>
      [...models].find((model) => model.uri.toString() === uri.toString()) ?? null,
    getModels: () => [...models],
  },
};

export function resetFakeMonaco() {
  models.clear();
  editors.length = 0;
}
