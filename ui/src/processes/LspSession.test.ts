import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LspEvent } from "../commands";
import { loadEnglish } from "../test/english";
import { untilIdle } from "../test/untilIdle";
import {
  type FakeModel,
  CompletionItemKind,
  MarkerSeverity,
  Uri,
  createModel,
  disposeModel,
  markersOf,
  openers,
  provider,
  providers,
  resetFakeLspEditor,
} from "./fakeLspEditor";

vi.mock("../editor/monaco", () => import("./fakeLspEditor"));

// --- A scripted language server behind the three commands -----------------------------------------

type Message = { jsonrpc: string; id?: number | string; method?: string; params?: any; result?: any; error?: any };
const HOLD = Symbol("hold");

class FakeRun {
  readonly received: Message[] = [];
  constructor(private readonly handler: (event: LspEvent) => void) {}
  /** The server writes a message. */
  send(message: object) {
    this.handler({ kind: "message", text: JSON.stringify({ jsonrpc: "2.0", ...message }) });
  }
  exit(code: number | null, stderr = "", error?: string) {
    this.handler(error === undefined ? { kind: "exit", code, stderr } : { kind: "exit", code, stderr, error });
  }
  methods() {
    return this.received.map((message) => message.method);
  }
  all(method: string) {
    return this.received.filter((message) => message.method === method);
  }
}

class FakeServer {
  readonly runs: FakeRun[] = [];
  startFailure: string | null = null;
  stops = 0;
  /** Replies written but not yet delivered. */
  replying = 0;
  /** By method: the result for params; throw a JSON-RPC error object to fail, HOLD to wait. */
  readonly answers = new Map<string, (params: any) => unknown>([["initialize", () => ({ capabilities: {} })]]);
  readonly held: Array<{ run: FakeRun; id: number | string; method: string }> = [];

  get run() {
    return this.runs.at(-1)!;
  }
  async start(handler: (event: LspEvent) => void) {
    if (this.startFailure !== null) throw this.startFailure;
    this.runs.push(new FakeRun(handler));
    return null;
  }
  async send(text: string) {
    const run = this.run;
    const message: Message = JSON.parse(text);
    run.received.push(message);
    if (message.id === undefined || message.method === undefined) return null;
    const { id, method } = message;
    let reply: object;
    try {
      const result = (this.answers.get(method) ?? (() => null))(message.params);
      if (result === HOLD) {
        this.held.push({ run, id, method });
        return null;
      }
      reply = { id, result };
    } catch (error) {
      reply = { id, error };
    }
    this.replying += 1;
    setTimeout(() => {
      this.replying -= 1;
      run.send(reply);
    }, 0);
    return null;
  }
  async stop() {
    this.stops += 1;
    return null;
  }
}

const native = vi.hoisted(() => ({ server: null as unknown as FakeServer }));
vi.mock("../commands", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../commands")>()),
  lspStart: (handler: (event: LspEvent) => void) => native.server.start(handler),
  lspSend: (text: string) => native.server.send(text),
  lspStop: () => native.server.stop(),
}));

await loadEnglish();
const { LspSession, CLIENT_CAPABILITIES, MARKER_OWNER } = await import("./LspSession");
type Session = InstanceType<typeof LspSession>;

// --- Helpers --------------------------------------------------------------------------------------

const DIR = "/home/u/blink";
const MAIN = `${DIR}/main.py`;
// Until the server has answered everything it was asked and the session has taken the answers.
const settle = () => untilIdle(() => native.server.replying > 0);
const range = (line: number, start: number, end: number) => ({
  start: { line, character: start },
  end: { line, character: end },
});

function recordingHost() {
  return {
    problems: [] as Array<{ errors: number; warnings: number } | null>,
    messages: [] as string[],
    locations: [] as Array<[string, number, number]>,
    onProblems(problems: { errors: number; warnings: number } | null) {
      this.problems.push(problems);
    },
    onMessage(text: string) {
      this.messages.push(text);
    },
    openLocation(uri: string, line: number, column: number) {
      this.locations.push([uri, line, column]);
    },
  };
}

const sessions: Session[] = [];
function newSession() {
  const host = recordingHost();
  const session = new LspSession(host);
  sessions.push(session);
  return { host, session };
}

async function started(files: Record<string, string> = { [MAIN]: "import korvo\n" }) {
  const models = Object.entries(files).map(([path, text]) => createModel(path, text));
  const { host, session } = newSession();
  await session.start(DIR);
  await settle();
  return { host, session, models, run: native.server.run };
}

function token() {
  const listeners: Array<() => void> = [];
  return {
    isCancellationRequested: false,
    onCancellationRequested(listener: () => void) {
      listeners.push(listener);
      return { dispose() {} };
    },
    cancel() {
      this.isCancellationRequested = true;
      for (const listener of listeners) listener();
    },
  };
}

type Call = (...args: unknown[]) => Promise<any>;
const call = (feature: string, method: string, ...args: unknown[]) =>
  (provider(feature)[method] as Call)(...args);

beforeEach(() => {
  native.server = new FakeServer();
});

afterEach(() => {
  for (const session of sessions) session.dispose();
  sessions.length = 0;
  resetFakeLspEditor();
});

// --- Starting and ending --------------------------------------------------------------------------

describe("LspSession start", () => {
  it("initializes with the client's identity, root and capabilities, then announces the synced files", async () => {
    const { run, host } = await started({
      [MAIN]: "import korvo\n",
      [`${DIR}/blink.kpj`]: 'chip = "STM32F103C8"\n',
      [`${DIR}/src/Pin.PY`]: "x = 1\n",
      "/opt/korvo/lib/korvo.py": "def delay(ms): ...\n",
      "/home/u/.config/dev.korvo.studio/settings.json": "{}",
      [`${DIR}/README.md`]: "# blink\n",
    });
    const initialize = run.received[0];
    expect(initialize.method).toBe("initialize");
    expect(Object.keys(initialize.params)).toEqual([
      "processId", "clientInfo", "rootUri", "rootPath", "workspaceFolders", "capabilities",
    ]);
    expect(initialize.params).toEqual({
      processId: null,
      clientInfo: { name: "Korvo Studio" },
      rootUri: "file:///home/u/blink",
      rootPath: DIR,
      workspaceFolders: [{ uri: "file:///home/u/blink", name: "blink" }],
      capabilities: CLIENT_CAPABILITIES,
    });
    expect(initialize.params.capabilities.textDocument.signatureHelp.signatureInformation.parameterInformation)
      .toEqual({ labelOffsetSupport: true });
    expect(run.methods().slice(1, 2)).toEqual(["initialized"]);
    expect(run.all("initialized")[0].params).toEqual({});
    expect(run.all("textDocument/didOpen").map((message) => message.params.textDocument)).toEqual([
      { uri: "file:///home/u/blink/main.py", languageId: "python", version: 1, text: "import korvo\n" },
      { uri: "file:///home/u/blink/blink.kpj", languageId: "toml", version: 1, text: 'chip = "STM32F103C8"\n' },
      { uri: "file:///home/u/blink/src/Pin.PY", languageId: "python", version: 1, text: "x = 1\n" },
      { uri: "file:///opt/korvo/lib/korvo.py", languageId: "python", version: 1, text: "def delay(ms): ...\n" },
    ]);
    expect(host.problems.at(-1)).toEqual({ errors: 0, warnings: 0 });
  });

  it("lets only the later of two quick starts finish; the earlier server is not heard any more", async () => {
    createModel(MAIN, "import korvo\n");
    native.server.answers.set("initialize", () => HOLD);
    const { host, session } = newSession();
    const first = session.start(DIR);
    await settle();
    const firstRun = native.server.run;
    native.server.answers.set("initialize", () => ({ capabilities: {} }));
    const second = session.start(DIR);
    await settle();
    // The first server answers late, publishes and ends: all of it is ignored.
    firstRun.send({ id: 1, result: { capabilities: {} } });
    firstRun.send({ method: "textDocument/publishDiagnostics", params: { uri: "file:///home/u/blink/main.py", diagnostics: [{ range: range(0, 0, 1), message: "old" }] } });
    firstRun.exit(null, "killed\n");
    await Promise.all([first, second]);
    await settle();
    expect(firstRun.methods()).toEqual(["initialize"]);
    expect(native.server.run.methods()).toEqual(["initialize", "initialized", "textDocument/didOpen"]);
    expect(host.messages).toEqual([]);
    expect(host.problems.at(-1)).toEqual({ errors: 0, warnings: 0 });
  });

  const sendFailed = "The language server can't receive messages: Operation timed out";
  it.each([
    [1, "a\nb\n", undefined, "The language server exited, exit code 1:b"],
    [0, " \n\n", undefined, "The language server exited, exit code 0"],
    [null, "", undefined, "The language server was stopped"],
    [null, "line one\r\nSIGKILL\r\n", undefined, "The language server was stopped:SIGKILL"],
    // Ended because it stopped taking messages: the reason, not just the end.
    [null, "", sendFailed, sendFailed],
    [null, "busy\n", sendFailed, `${sendFailed}:busy`],
  ])("reports an end with code %j, error output %j and error %j as %j", async (code, stderr, error, text) => {
    const { run, host } = await started();
    run.exit(code, stderr, error);
    expect(host.messages).toEqual([text]);
  });

  it.each([
    ["lsp_start fails", () => (native.server.startFailure = "No project is open"), "No project is open"],
    [
      "initialize is refused",
      () =>
        native.server.answers.set("initialize", () => {
          throw { code: -32603, message: "no such project" };
        }),
      "no such project",
    ],
  ])("shows the failure when %s and stays stopped", async (_, arrange, text) => {
    arrange();
    const { host, session, models } = await started();
    expect(host.messages).toEqual([text]);
    expect(host.problems.at(-1)).toBeNull();
    const sent = native.server.runs.map((run) => run.methods().length);
    models[0].setValue("x = 2\n");
    session.saved(models[0].uri.toString());
    createModel(`${DIR}/other.py`, "");
    await settle();
    expect(native.server.runs.map((run) => run.methods().length)).toEqual(sent);
  });

  it("clears markers and counts when the server ends, and fails its waiting requests", async () => {
    const { run, host, models } = await started();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    run.send({
      method: "textDocument/publishDiagnostics",
      params: { uri: "file:///home/u/blink/main.py", diagnostics: [{ range: range(0, 0, 6), message: "bad" }] },
    });
    expect(markersOf(models[0])).toHaveLength(1);
    native.server.answers.set("textDocument/hover", () => HOLD);
    const hover = call("hover", "provideHover", models[0], { lineNumber: 1, column: 2 }, token());
    await settle();
    run.exit(3, "");
    await expect(hover).resolves.toBeNull();
    expect(warn).toHaveBeenCalledWith("korvo lsp: textDocument/hover", new Error("The language server has stopped"));
    expect(markersOf(models[0])).toEqual([]);
    expect(host.problems.at(-1)).toBeNull();
  });

  it("is not ready when the server ends in the same delivery as its initialize answer", async () => {
    createModel(MAIN, "import korvo\n");
    native.server.answers.set("initialize", () => HOLD);
    const { host, session } = newSession();
    const starting = session.start(DIR);
    await settle();
    const { run } = native.server;
    run.send({ id: 1, result: { capabilities: {} } });
    run.exit(2, "bad project file\n");
    await starting;
    await settle();
    expect(run.methods()).toEqual(["initialize"]);
    expect(host.messages).toEqual(["The language server exited, exit code 2:bad project file"]);
    expect(host.problems.at(-1)).toBeNull();
  });

  it("stop ends the server, removes the markers and counts, and sends nothing to the server", async () => {
    const { run, host, session, models } = await started();
    run.send({
      method: "textDocument/publishDiagnostics",
      params: { uri: "file:///home/u/blink/main.py", diagnostics: [{ range: range(0, 0, 6), message: "bad" }] },
    });
    const before = run.received.length;
    await session.stop();
    run.exit(null);
    models[0].setValue("changed\n");
    await settle();
    expect(native.server.stops).toBe(1);
    expect(run.received.length).toBe(before);
    expect(models[0].changeListeners).toBe(0);
    expect(markersOf(models[0])).toEqual([]);
    expect(host.problems.at(-1)).toBeNull();
    expect(host.messages).toEqual([]);
  });

  it("dispose removes every registration it made", async () => {
    const { session } = await started();
    expect(providers.map((entry) => [entry.feature, entry.language])).toEqual([
      ["completion", "python"], ["hover", "python"], ["signatureHelp", "python"], ["definition", "python"],
    ]);
    session.dispose();
    expect([...providers, ...openers].every((entry) => entry.disposed)).toBe(true);
    createModel(`${DIR}/late.py`, "");
    await settle();
    expect(native.server.run.all("textDocument/didOpen")).toHaveLength(1);
  });
});

// --- Documents ------------------------------------------------------------------------------------

describe("LspSession documents", () => {
  it("sends the whole text on each change, announces new files, closes disposed ones and passes saves", async () => {
    const { run, session, models } = await started();
    const [main] = models;
    main.setValue("import korvo\nkorvo.\n");
    main.setValue("import korvo\nkorvo.d\n");
    const later = createModel(`${DIR}/util.py`, "def f(): pass\n");
    const settings = createModel("/home/u/.config/dev.korvo.studio/settings.json", "{}");
    session.saved(main.uri.toString());
    session.saved(settings.uri.toString());
    disposeModel(later);
    disposeModel(settings);
    await settle();
    const after = run.received.slice(3).map((message) => [message.method, message.params]);
    expect(after).toEqual([
      [
        "textDocument/didChange",
        { textDocument: { uri: "file:///home/u/blink/main.py", version: 2 }, contentChanges: [{ text: "import korvo\nkorvo.\n" }] },
      ],
      [
        "textDocument/didChange",
        { textDocument: { uri: "file:///home/u/blink/main.py", version: 3 }, contentChanges: [{ text: "import korvo\nkorvo.d\n" }] },
      ],
      [
        "textDocument/didOpen",
        { textDocument: { uri: "file:///home/u/blink/util.py", languageId: "python", version: 1, text: "def f(): pass\n" } },
      ],
      ["textDocument/didSave", { textDocument: { uri: "file:///home/u/blink/main.py" } }],
      ["textDocument/didClose", { textDocument: { uri: "file:///home/u/blink/util.py" } }],
    ]);
    expect(later.changeListeners).toBe(0);
  });

  it("keeps the document version rising when an edit is undone", async () => {
    const { run, models } = await started();
    const [main] = models;
    main.setValue("import korvo\nx = 1\n");
    main.undo();
    await settle();
    expect(run.all("textDocument/didChange").map((message) => [message.params.textDocument.version, message.params.contentChanges[0].text]))
      .toEqual([[2, "import korvo\nx = 1\n"], [3, "import korvo\n"]]);
  });

  it("sends nothing of the earlier connection to the server that a restart brings", async () => {
    const { session, models } = await started();
    const [main] = models;
    // Queued, not yet handed to lsp_send, when the restart closes the connection.
    main.setValue("import korvo\nx = 2\n");
    main.setValue("import korvo\nx = 3\n");
    const restarted = session.start(DIR);
    await restarted;
    await settle();
    const fresh = native.server.run;
    expect(fresh.methods()).toEqual(["initialize", "initialized", "textDocument/didOpen"]);
    expect(fresh.all("textDocument/didOpen")[0].params.textDocument).toMatchObject({ version: 3, text: "import korvo\nx = 3\n" });
  });
});

// --- Diagnostics ----------------------------------------------------------------------------------

describe("LspSession diagnostics", () => {
  const publish = (run: FakeRun, uri: string, diagnostics: object[]) =>
    run.send({ method: "textDocument/publishDiagnostics", params: { uri, diagnostics } });

  it("turns diagnostics into markers under its owner and counts errors and warnings", async () => {
    const { run, host, models } = await started();
    publish(run, "file:///home/u/blink/main.py", [
      { range: range(0, 7, 12), message: "unknown name", severity: 1, source: "korvo", code: 12 },
      {
        range: range(1, 0, 3),
        message: "shadows a builtin",
        severity: 2,
        relatedInformation: [{ location: { uri: "file:///opt/korvo/lib/korvo.py", range: range(4, 4, 9) }, message: "defined here" }],
      },
      { range: range(2, 0, 1), message: "note", severity: 3 },
      { range: range(2, 1, 2), message: "hint", severity: 4 },
      { range: range(3, 0, 1), message: "no severity" },
      { range: range(3, 1, 2), message: "odd severity", severity: 9 },
    ]);
    const shown = markersOf(models[0]) as Array<Record<string, any>>;
    expect(shown.map((marker) => marker.severity)).toEqual([
      MarkerSeverity.Error, MarkerSeverity.Warning, MarkerSeverity.Info, MarkerSeverity.Hint,
      MarkerSeverity.Error, MarkerSeverity.Error,
    ]);
    expect(shown[0]).toMatchObject({
      startLineNumber: 1, startColumn: 8, endLineNumber: 1, endColumn: 13,
      message: "unknown name", source: "korvo", code: "12",
    });
    expect(shown[1].code).toBeUndefined();
    expect(shown[1].relatedInformation).toEqual([
      { resource: Uri.parse("file:///opt/korvo/lib/korvo.py"), message: "defined here", startLineNumber: 5, startColumn: 5, endLineNumber: 5, endColumn: 10 },
    ]);
    expect(host.problems.at(-1)).toEqual({ errors: 3, warnings: 1 });
    expect(markersOf(models[0], "other")).toEqual([]);
    expect(MARKER_OWNER).toBe("korvo");
  });

  it("keeps diagnostics of a file no model shows and shows them when it opens; an empty list removes them", async () => {
    const { run, host } = await started();
    // The server escapes the space; the editor's text of the same file must find them.
    publish(run, "file:///home/u/blink/lib%20dir/extra.py", [{ range: range(0, 0, 1), message: "bad", severity: 2 }]);
    publish(run, "file:///home/u/blink/main.py", [{ range: range(0, 0, 1), message: "worse" }]);
    expect(host.problems.at(-1)).toEqual({ errors: 1, warnings: 1 });
    const extra = createModel(`${DIR}/lib dir/extra.py`, "x\n");
    expect(markersOf(extra)).toMatchObject([{ message: "bad" }]);
    // Closing keeps the file's share until the server says otherwise.
    disposeModel(extra);
    expect(host.problems.at(-1)).toEqual({ errors: 1, warnings: 1 });
    publish(run, "file:///home/u/blink/main.py", []);
    expect(host.problems.at(-1)).toEqual({ errors: 0, warnings: 1 });
    const main = [...(await import("./fakeLspEditor")).monaco.editor.getModels()].find(
      (model) => model.uri.path === MAIN,
    ) as FakeModel;
    expect(markersOf(main)).toEqual([]);
  });

  it("shows the server's messages in the notice and its log in the console", async () => {
    const { run, host } = await started();
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    run.send({ method: "window/showMessage", params: { type: 1, message: "korvo is too old" } });
    run.send({ method: "window/logMessage", params: { type: 4, message: "indexing" } });
    expect(host.messages).toEqual(["korvo is too old"]);
    expect(info).toHaveBeenCalledWith("korvo lsp:", "indexing");
  });
});

// --- Features -------------------------------------------------------------------------------------

describe("LspSession features", () => {
  const at = (lineNumber: number, column: number) => ({ lineNumber, column });

  it("completes with kinds, edit ranges and the word before the cursor", async () => {
    const { run, models } = await started({ [MAIN]: "import korvo\nkorvo.del\n" });
    native.server.answers.set("textDocument/completion", () => ({
      isIncomplete: true,
      items: [
        { label: "delay", kind: 3, detail: "def delay(ms)", documentation: { kind: "markdown", value: "Waits." }, sortText: "a", filterText: "delay" },
        { label: "Pin", kind: 7, textEdit: { newText: "Pin()", insert: range(1, 6, 9), replace: range(1, 6, 12) } },
        { label: "LED", kind: 99, textEdit: { newText: "LED", range: range(1, 6, 9) } },
        { label: "loop", insertText: "while True:" },
      ],
    }));
    const list = await call("completion", "provideCompletionItems", models[0], at(2, 10), { triggerKind: 1, triggerCharacter: "." }, token());
    const request = run.all("textDocument/completion")[0].params;
    expect(request).toEqual({
      textDocument: { uri: "file:///home/u/blink/main.py" },
      position: { line: 1, character: 9 },
      context: { triggerKind: 2, triggerCharacter: "." },
    });
    expect(list.incomplete).toBe(true);
    const word = { startLineNumber: 2, startColumn: 7, endLineNumber: 2, endColumn: 10 };
    expect(list.suggestions.map(({ label, kind, insertText, range }: any) => ({ label, kind, insertText, range }))).toEqual([
      { label: "delay", kind: CompletionItemKind.Function, insertText: "delay", range: word },
      { label: "Pin", kind: CompletionItemKind.Class, insertText: "Pin()", range: { startLineNumber: 2, startColumn: 7, endLineNumber: 2, endColumn: 13 } },
      { label: "LED", kind: CompletionItemKind.Text, insertText: "LED", range: word },
      { label: "loop", kind: CompletionItemKind.Text, insertText: "while True:", range: word },
    ]);
    expect(list.suggestions[0]).toMatchObject({ detail: "def delay(ms)", documentation: { value: "Waits." }, sortText: "a", filterText: "delay" });

    // A plain list is complete; resolving fills in what the server adds.
    native.server.answers.set("textDocument/completion", () => [{ label: "delay" }]);
    native.server.answers.set("completionItem/resolve", (item) => ({ ...item, detail: "def delay(ms: int)", documentation: "Waits *ms*." }));
    const plain = await call("completion", "provideCompletionItems", models[0], at(2, 10), { triggerKind: 0 }, token());
    expect(plain.incomplete).toBe(false);
    const resolved = await call("completion", "resolveCompletionItem", plain.suggestions[0], token());
    expect(run.all("completionItem/resolve")[0].params).toEqual({ label: "delay" });
    expect(resolved).toMatchObject({ detail: "def delay(ms: int)", documentation: { value: "Waits *ms*." } });
  });

  it("hovers with converted contents and drops empty ones", async () => {
    const { models } = await started();
    const answers: unknown[] = [
      { contents: ["", { kind: "markdown", value: "" }] },
      { contents: { language: "python", value: "def delay(ms: int) -> None" }, range: range(0, 0, 6) },
      { contents: [{ kind: "plaintext", value: "<b>raw</b>" }, "**bold**"] },
      null,
    ];
    native.server.answers.set("textDocument/hover", () => answers.shift());
    const hovers = [];
    for (let index = 0; index < 4; index += 1) hovers.push(await call("hover", "provideHover", models[0], at(1, 2), token()));
    expect(hovers).toEqual([
      null,
      {
        contents: [{ value: "```python\ndef delay(ms: int) -> None\n```" }],
        range: { startLineNumber: 1, startColumn: 1, endLineNumber: 1, endColumn: 7 },
      },
      { contents: [{ value: "<b>raw</b>", isTrusted: false, supportHtml: false }, { value: "**bold**" }] },
      null,
    ]);
  });

  it("gives signature help with its defaults and nothing without signatures", async () => {
    const { run, models } = await started();
    const answers: unknown[] = [
      { signatures: [{ label: "delay(ms: int)", documentation: "Waits.", parameters: [{ label: [6, 13], documentation: { kind: "markdown", value: "time" } }] }] },
      { signatures: [] },
    ];
    native.server.answers.set("textDocument/signatureHelp", () => answers.shift());
    const context = { triggerKind: 2, triggerCharacter: "(", isRetrigger: false };
    const help = await call("signatureHelp", "provideSignatureHelp", models[0], at(1, 7), token(), context);
    expect(run.all("textDocument/signatureHelp")[0].params.context).toEqual(context);
    expect(help.value).toEqual({
      activeSignature: 0,
      activeParameter: 0,
      signatures: [
        {
          label: "delay(ms: int)",
          documentation: { value: "Waits." },
          activeParameter: undefined,
          parameters: [{ label: [6, 13], documentation: { value: "time" } }],
        },
      ],
    });
    expect(await call("signatureHelp", "provideSignatureHelp", models[0], at(1, 7), token(), context)).toBeNull();
  });

  it("goes to definitions given as locations or links, through the editor opener for file URIs", async () => {
    const { host, models } = await started();
    const answers: unknown[] = [
      { uri: "file:///opt/korvo/lib/korvo.pyi", range: range(9, 4, 9) },
      [{ targetUri: "file:///home/u/blink/util.py", targetRange: range(0, 0, 20), targetSelectionRange: range(0, 4, 5) }],
    ];
    native.server.answers.set("textDocument/definition", () => answers.shift());
    const first = await call("definition", "provideDefinition", models[0], at(1, 9), token());
    const second = await call("definition", "provideDefinition", models[0], at(1, 9), token());
    expect([...first, ...second].map(({ uri, range }: any) => [uri.toString(), range.startLineNumber, range.startColumn])).toEqual([
      ["file:///opt/korvo/lib/korvo.pyi", 10, 5],
      ["file:///home/u/blink/util.py", 1, 5],
    ]);
    const { opener } = openers[0];
    const open = opener.openCodeEditor as (source: unknown, resource: Uri, where?: object) => boolean;
    expect(open(null, Uri.parse("inmemory://model/1"), { lineNumber: 3, column: 4 })).toBe(false);
    const stub = Uri.parse("file:///opt/korvo/lib/korvo.pyi");
    expect(open(null, stub, { startLineNumber: 10, startColumn: 5, endLineNumber: 10, endColumn: 10 })).toBe(true);
    expect(open(null, stub, { lineNumber: 3, column: 4 })).toBe(true);
    expect(open(null, stub)).toBe(true);
    expect(host.locations).toEqual([
      ["file:///opt/korvo/lib/korvo.pyi", 10, 5],
      ["file:///opt/korvo/lib/korvo.pyi", 3, 4],
      ["file:///opt/korvo/lib/korvo.pyi", 1, 1],
    ]);
  });

  it("cancels a waiting request and answers nothing; a failed one only warns", async () => {
    const { run, models } = await started();
    native.server.answers.set("textDocument/hover", () => HOLD);
    const cancellation = token();
    const hover = call("hover", "provideHover", models[0], at(1, 2), cancellation);
    await settle();
    cancellation.cancel();
    const [{ id }] = native.server.held;
    run.send({ id, result: { contents: "late" } });
    await expect(hover).resolves.toBeNull();
    await settle();
    expect(run.all("$/cancelRequest").map((message) => message.params)).toEqual([{ id }]);

    native.server.answers.set("textDocument/definition", () => {
      throw { code: -32603, message: "crashed" };
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await expect(call("definition", "provideDefinition", models[0], at(1, 2), token())).resolves.toBeNull();
    expect(warn).toHaveBeenCalledWith("korvo lsp: textDocument/definition", new Error("crashed"));

    // Failed after its token was cancelled: still logged.
    native.server.answers.set("textDocument/signatureHelp", () => HOLD);
    const cancelled = token();
    const help = call("signatureHelp", "provideSignatureHelp", models[0], at(1, 2), cancelled, { triggerKind: 1 });
    await settle();
    cancelled.cancel();
    const late = native.server.held.at(-1)!;
    run.send({ id: late.id, error: { code: -32800, message: "cancelled" } });
    await expect(help).resolves.toBeNull();
    expect(warn).toHaveBeenCalledWith("korvo lsp: textDocument/signatureHelp", new Error("cancelled"));
  });

  it("asks nothing for a file the server was not told about", async () => {
    const { run } = await started();
    const notes = createModel(`${DIR}/notes.md`, "x\n");
    expect(await call("hover", "provideHover", notes, at(1, 1), token())).toBeNull();
    expect(await call("completion", "provideCompletionItems", notes, at(1, 1), { triggerKind: 0 }, token())).toBeNull();
    expect(run.all("textDocument/hover")).toEqual([]);
  });
});
