// Stands in for the editor wrapper (../editor/monaco) in the language-server client's tests: the
// models, markers, providers and opener the session uses, and nothing else.

type Listener<T> = (value: T) => void;

function emitter<T>() {
  const listeners = new Set<Listener<T>>();
  return {
    on(listener: Listener<T>) {
      listeners.add(listener);
      return { dispose: () => void listeners.delete(listener) };
    },
    fire(value: T) {
      for (const listener of [...listeners]) listener(value);
    },
    get size() {
      return listeners.size;
    },
  };
}

/** A URI printed the way a browser prints it, so that differently escaped texts can be told apart. */
export class Uri {
  private constructor(
    readonly scheme: string,
    readonly path: string,
    private readonly text: string,
  ) {}
  static parse(text: string): Uri {
    const url = new URL(text);
    return new Uri(url.protocol.slice(0, -1), decodeURIComponent(url.pathname), url.href);
  }
  static file(path: string): Uri {
    const url = new URL("file:///");
    url.pathname = path;
    return new Uri("file", path, url.href);
  }
  toString() {
    return this.text;
  }
}

export interface Position {
  lineNumber: number;
  column: number;
}

export class FakeModel {
  private version = 1;
  private readonly changes = emitter<unknown>();

  constructor(
    readonly uri: Uri,
    private text: string,
  ) {}
  getVersionId() {
    return this.version;
  }
  getValue() {
    return this.text;
  }
  onDidChangeContent(listener: Listener<unknown>) {
    return this.changes.on(listener);
  }
  get changeListeners() {
    return this.changes.size;
  }
  getWordUntilPosition(position: Position) {
    const line = this.text.split("\n")[position.lineNumber - 1] ?? "";
    const before = line.slice(0, position.column - 1);
    const word = /\w*$/.exec(before)![0];
    return { word, startColumn: position.column - word.length, endColumn: position.column };
  }
  // As in the editor: the version id rises with every change, the alternative one goes back to
  // the id the text had before an undone edit.
  private alternative = 1;
  private readonly undoStack: Array<{ text: string; alternative: number }> = [];
  getAlternativeVersionId() {
    return this.alternative;
  }
  /** A user's edit. */
  setValue(text: string) {
    this.undoStack.push({ text: this.text, alternative: this.alternative });
    this.text = text;
    this.version += 1;
    this.alternative = this.version;
    this.changes.fire({});
  }
  undo() {
    const before = this.undoStack.pop();
    if (!before) return;
    this.text = before.text;
    this.version += 1;
    this.alternative = before.alternative;
    this.changes.fire({});
  }
}

let created = emitter<FakeModel>();
let disposing = emitter<FakeModel>();
const models = new Map<string, FakeModel>();
/** Markers by model URI text and owner. */
export const markers = new Map<string, Map<string, unknown[]>>();

type Provider = Record<string, unknown>;
export const providers: Array<{ feature: string; language: string; provider: Provider; disposed: boolean }> = [];
export const openers: Array<{ opener: Provider; disposed: boolean }> = [];

function register(feature: string) {
  return (language: string, provider: Provider) => {
    const entry = { feature, language, provider, disposed: false };
    providers.push(entry);
    return { dispose: () => void (entry.disposed = true) };
  };
}

export const MarkerSeverity = { Hint: 1, Info: 2, Warning: 4, Error: 8 } as const;

export const CompletionItemKind = {
  Method: 0, Function: 1, Constructor: 2, Field: 3, Variable: 4, Class: 5, Struct: 6, Interface: 7,
  Module: 8, Property: 9, Event: 10, Operator: 11, Unit: 12, Value: 13, Constant: 14, Enum: 15,
  EnumMember: 16, Keyword: 17, Text: 18, Color: 19, File: 20, Reference: 21, Customcolor: 22,
  Folder: 23, TypeParameter: 24, User: 25, Issue: 26, Tool: 27, Snippet: 28,
} as const;

export const monaco = {
  Uri,
  MarkerSeverity,
  editor: {
    onDidCreateModel: (listener: Listener<FakeModel>) => created.on(listener),
    onWillDisposeModel: (listener: Listener<FakeModel>) => disposing.on(listener),
    getModels: () => [...models.values()],
    getModel: (uri: Uri) => models.get(uri.toString()) ?? null,
    setModelMarkers(model: FakeModel, owner: string, list: unknown[]) {
      const key = model.uri.toString();
      if (!markers.has(key)) markers.set(key, new Map());
      markers.get(key)!.set(owner, list);
    },
    registerEditorOpener(opener: Provider) {
      const entry = { opener, disposed: false };
      openers.push(entry);
      return { dispose: () => void (entry.disposed = true) };
    },
  },
  languages: {
    CompletionItemKind,
    registerCompletionItemProvider: register("completion"),
    registerHoverProvider: register("hover"),
    registerSignatureHelpProvider: register("signatureHelp"),
    registerDefinitionProvider: register("definition"),
  },
};

/** The workbench opens a file. */
export function createModel(path: string, text: string): FakeModel {
  const model = new FakeModel(Uri.file(path), text);
  models.set(model.uri.toString(), model);
  created.fire(model);
  return model;
}

/** The workbench closes a file. */
export function disposeModel(model: FakeModel): void {
  disposing.fire(model);
  models.delete(model.uri.toString());
}

/** The live provider of a feature, as the editor would call it. */
export function provider(feature: string): Provider {
  const entry = providers.find((candidate) => candidate.feature === feature && !candidate.disposed);
  if (!entry) throw new Error(`no ${feature} provider`);
  return entry.provider;
}

export function markersOf(model: FakeModel, owner = "korvo"): unknown[] {
  return markers.get(model.uri.toString())?.get(owner) ?? [];
}

export function resetFakeLspEditor(): void {
  created = emitter<FakeModel>();
  disposing = emitter<FakeModel>();
  models.clear();
  markers.clear();
  providers.length = 0;
  openers.length = 0;
}
