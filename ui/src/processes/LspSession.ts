// The page's client of the korvo language server: keeps the editor's Python sources and project
// file in step with the server, feeds the editor's language features, and turns the server's
// diagnostics into markers and problem counts. One session lives as long as the workbench.

import { type LspEvent, errText, lspSend, lspStart, lspStop } from "../commands";
import { monaco } from "../editor/monaco";
import { localize } from "../i18n";
import { basename } from "../paths";
import { type CancellationTokenLike, JsonRpcConnection } from "./jsonRpc";
import {
  type LspMarkup,
  type LspRange,
  normalizeUri,
  toCompletionKind,
  toEditorRange,
  toMarkdown,
  toMarkerSeverity,
  toServerPosition,
} from "./lspConvert";

export interface LspHost {
  onProblems(problems: { errors: number; warnings: number } | null): void;
  onMessage(text: string): void;
  /** Go to a definition in another file (line and UTF-16 column, 1-based). */
  openLocation(uri: string, line: number, column: number): void;
}

type TextModel = monaco.editor.ITextModel;
type Position = monaco.Position;
type Disposable = { dispose(): void };

export const MARKER_OWNER = "korvo";

/** By the lower-cased extension of a file URI's path: what the server is told the language is. */
export const syncedLanguageIds: Readonly<Record<string, string>> = { py: "python", kpj: "toml" };

export const CLIENT_CAPABILITIES = {
  general: { positionEncodings: ["utf-16"] },
  textDocument: {
    synchronization: { didSave: true },
    completion: {
      completionItem: { documentationFormat: ["markdown", "plaintext"] },
      contextSupport: true,
    },
    hover: { contentFormat: ["markdown", "plaintext"] },
    signatureHelp: {
      signatureInformation: {
        documentationFormat: ["markdown", "plaintext"],
        parameterInformation: { labelOffsetSupport: true },
      },
      contextSupport: true,
    },
    definition: { linkSupport: true },
    publishDiagnostics: { relatedInformation: true },
  },
};

// --- What the server sends --------------------------------------------------------------------

interface LspDiagnostic {
  range: LspRange;
  severity?: number;
  code?: string | number;
  source?: string;
  message: string;
  relatedInformation?: Array<{ location: { uri: string; range: LspRange }; message: string }>;
}

interface LspTextEdit {
  newText: string;
  range?: LspRange;
  insert?: LspRange;
  replace?: LspRange;
}

interface LspCompletionItem {
  label: string;
  kind?: number;
  detail?: string;
  documentation?: LspMarkup;
  sortText?: string;
  filterText?: string;
  insertText?: string;
  textEdit?: LspTextEdit;
}

type LspCompletionAnswer = LspCompletionItem[] | { isIncomplete?: boolean; items?: LspCompletionItem[] } | null;

interface LspHover {
  contents: LspMarkup | LspMarkup[];
  range?: LspRange;
}

interface LspSignatureHelp {
  signatures?: Array<{
    label: string;
    documentation?: LspMarkup;
    activeParameter?: number;
    parameters?: Array<{ label: string | [number, number]; documentation?: LspMarkup }>;
  }>;
  activeSignature?: number;
  activeParameter?: number;
}

interface LspLocation {
  uri?: string;
  range?: LspRange;
  targetUri?: string;
  targetRange?: LspRange;
  targetSelectionRange?: LspRange;
}

/** An editor suggestion that remembers the server's item, for resolving it later. */
export type KorvoCompletionItem = monaco.languages.CompletionItem & { lspItem: LspCompletionItem };

// --- The session ------------------------------------------------------------------------------

export class LspSession {
  private connection: JsonRpcConnection | null = null;
  private ready = false;
  private generation = 0;
  private readonly opened = new Map<string, Disposable>();
  private readonly diagnostics = new Map<string, monaco.editor.IMarkerData[]>();
  private readonly disposables: Disposable[];

  constructor(private readonly host: LspHost) {
    this.disposables = [
      monaco.editor.onDidCreateModel((model) => {
        this.showDiagnostics(model);
        this.open(model);
      }),
      monaco.editor.onWillDisposeModel((model) => this.close(model)),
      monaco.languages.registerCompletionItemProvider("python", {
        triggerCharacters: ["."],
        provideCompletionItems: (model, position, context, token) => this.complete(model, position, context, token),
        resolveCompletionItem: (item, token) => this.resolve(item as KorvoCompletionItem, token),
      }),
      monaco.languages.registerHoverProvider("python", {
        provideHover: (model, position, token) => this.hover(model, position, token),
      }),
      monaco.languages.registerSignatureHelpProvider("python", {
        signatureHelpTriggerCharacters: ["(", ","],
        provideSignatureHelp: (model, position, token, context) => this.signatures(model, position, token, context),
      }),
      monaco.languages.registerDefinitionProvider("python", {
        provideDefinition: (model, position, token) => this.definition(model, position, token),
      }),
      monaco.editor.registerEditorOpener({
        openCodeEditor: (_source, resource, selectionOrPosition) => {
          if (resource.scheme !== "file") return false;
          let line = 1;
          let column = 1;
          if (selectionOrPosition && "startLineNumber" in selectionOrPosition) {
            line = selectionOrPosition.startLineNumber;
            column = selectionOrPosition.startColumn;
          } else if (selectionOrPosition) {
            line = selectionOrPosition.lineNumber;
            column = selectionOrPosition.column;
          }
          this.host.openLocation(resource.toString(), line, column);
          return true;
        },
      }),
    ];
  }

  /** (Re)connects to the server of the project in dir; settles once it is ready or gave up. */
  async start(dir: string): Promise<void> {
    this.shutdown();
    this.generation += 1;
    const generation = this.generation;
    const connection = new JsonRpcConnection(lspSend);
    this.connection = connection;
    connection.onNotification("textDocument/publishDiagnostics", (params) => {
      const { uri, diagnostics } = params as { uri: string; diagnostics?: LspDiagnostic[] };
      this.setDiagnostics(uri, diagnostics ?? []);
    });
    connection.onNotification("window/showMessage", (params) =>
      this.host.onMessage(String((params as { message?: unknown }).message)),
    );
    connection.onNotification("window/logMessage", (params) =>
      console.info("korvo lsp:", (params as { message?: unknown }).message),
    );

    const handler = (event: LspEvent) => {
      if (generation !== this.generation) return;
      if (event.kind === "message") connection.receive(event.text);
      else
        this.exited(
          event.error ??
            (event.code === null ? localize("lsp.killed") : localize("lsp.exited", { code: event.code })),
          event.stderr,
        );
    };

    const rootUri = monaco.Uri.file(dir).toString();
    try {
      await lspStart(handler);
      await connection.request("initialize", {
        processId: null,
        clientInfo: { name: "Korvo Studio" },
        rootUri,
        rootPath: dir,
        workspaceFolders: [{ uri: rootUri, name: basename(dir) }],
        capabilities: CLIENT_CAPABILITIES,
      });
    } catch (reason) {
      // A server that ended during initialize has been reported by its exit message already.
      if (generation === this.generation && this.connection === connection) this.exited(errText(reason), "");
      return;
    }
    // The exit message can come in the same delivery as the answer, before this continues.
    if (generation !== this.generation || this.connection !== connection) return;
    connection.notify("initialized", {});
    this.ready = true;
    for (const model of monaco.editor.getModels()) this.open(model);
    this.reportProblems();
  }

  async stop(): Promise<void> {
    this.shutdown();
    this.generation += 1;
    await lspStop().catch(() => {});
  }

  /** Tells the server that the file of this model URI was saved. */
  saved(uri: string): void {
    if (this.ready && this.synced(monaco.Uri.parse(uri))) {
      this.connection?.notify("textDocument/didSave", { textDocument: { uri } });
    }
  }

  dispose(): void {
    void this.stop();
    for (const disposable of this.disposables) disposable.dispose();
    this.disposables.length = 0;
  }

  // --- Lifecycle --------------------------------------------------------------------------------

  // Nothing goes to the server: the native side ends the process on the next start or stop.
  private shutdown(): void {
    this.connection?.close(localize("lsp.stopped"));
    this.connection = null;
    this.ready = false;
    for (const subscription of this.opened.values()) subscription.dispose();
    this.opened.clear();
    this.diagnostics.clear();
    for (const model of monaco.editor.getModels()) monaco.editor.setModelMarkers(model, MARKER_OWNER, []);
    this.reportProblems();
  }

  private exited(message: string, errorOutput: string): void {
    this.shutdown();
    const lastLine = errorOutput.trim().split("\n").at(-1) ?? "";
    this.host.onMessage(lastLine === "" ? message : `${message}:${lastLine}`);
  }

  // --- Documents --------------------------------------------------------------------------------

  private synced(uri: monaco.Uri): boolean {
    if (uri.scheme !== "file") return false;
    return Object.hasOwn(syncedLanguageIds, extensionOf(uri.path));
  }

  private open(model: TextModel): void {
    const uri = model.uri.toString();
    if (!this.ready || !this.synced(model.uri) || this.opened.has(uri)) return;
    this.connection?.notify("textDocument/didOpen", {
      textDocument: {
        uri,
        languageId: syncedLanguageIds[extensionOf(model.uri.path)],
        version: model.getVersionId(),
        text: model.getValue(),
      },
    });
    const subscription = model.onDidChangeContent(() => {
      this.connection?.notify("textDocument/didChange", {
        textDocument: { uri, version: model.getVersionId() },
        contentChanges: [{ text: model.getValue() }],
      });
    });
    this.opened.set(uri, subscription);
  }

  // The file's diagnostics stay counted until the server publishes new ones for it.
  private close(model: TextModel): void {
    const uri = model.uri.toString();
    const subscription = this.opened.get(uri);
    if (!subscription) return;
    subscription.dispose();
    this.opened.delete(uri);
    this.connection?.notify("textDocument/didClose", { textDocument: { uri } });
  }

  // --- Diagnostics ------------------------------------------------------------------------------

  private setDiagnostics(uri: string, list: LspDiagnostic[]): void {
    const key = normalizeUri(uri);
    const markers = list.map(
      (diagnostic): monaco.editor.IMarkerData => ({
        ...toEditorRange(diagnostic.range),
        severity: toMarkerSeverity(diagnostic.severity),
        message: diagnostic.message,
        source: diagnostic.source,
        code: diagnostic.code === undefined ? undefined : String(diagnostic.code),
        relatedInformation: diagnostic.relatedInformation?.map((related) => ({
          resource: monaco.Uri.parse(related.location.uri),
          message: related.message,
          ...toEditorRange(related.location.range),
        })),
      }),
    );
    if (markers.length > 0) this.diagnostics.set(key, markers);
    else this.diagnostics.delete(key);
    const model = monaco.editor.getModel(monaco.Uri.parse(key));
    if (model) this.showDiagnostics(model);
    this.reportProblems();
  }

  private showDiagnostics(model: TextModel): void {
    monaco.editor.setModelMarkers(model, MARKER_OWNER, this.diagnostics.get(model.uri.toString()) ?? []);
  }

  private reportProblems(): void {
    if (!this.ready) return this.host.onProblems(null);
    let errors = 0;
    let warnings = 0;
    for (const markers of this.diagnostics.values()) {
      for (const marker of markers) {
        if (marker.severity === monaco.MarkerSeverity.Error) errors += 1;
        else if (marker.severity === monaco.MarkerSeverity.Warning) warnings += 1;
      }
    }
    this.host.onProblems({ errors, warnings });
  }

  // --- Features ---------------------------------------------------------------------------------

  /** The server's answer for a model it knows, or null for no answer, a failure or a cancel. */
  private async ask<T>(
    model: TextModel,
    method: string,
    params: object,
    token: CancellationTokenLike,
  ): Promise<T | null> {
    const uri = model.uri.toString();
    const connection = this.ready && this.opened.has(uri) ? this.connection : null;
    if (!connection) return null;
    try {
      const answer = await connection.request<T | null>(method, { textDocument: { uri }, ...params }, token);
      return token.isCancellationRequested ? null : answer;
    } catch (reason) {
      console.warn(`korvo lsp: ${method}`, reason);
      return null;
    }
  }

  private async complete(
    model: TextModel,
    position: Position,
    context: monaco.languages.CompletionContext,
    token: CancellationTokenLike,
  ): Promise<monaco.languages.CompletionList | null> {
    const answer = await this.ask<LspCompletionAnswer>(
      model,
      "textDocument/completion",
      {
        position: toServerPosition(position),
        // The editor counts trigger kinds from 0, LSP from 1.
        context: { triggerKind: context.triggerKind + 1, triggerCharacter: context.triggerCharacter },
      },
      token,
    );
    if (answer === null || answer === undefined) return null;
    const items = Array.isArray(answer) ? answer : (answer.items ?? []);
    const word = model.getWordUntilPosition(position);
    const wordRange = {
      startLineNumber: position.lineNumber,
      startColumn: word.startColumn,
      endLineNumber: position.lineNumber,
      endColumn: position.column,
    };
    const suggestions = items.map((item): KorvoCompletionItem => {
      const edit = item.textEdit;
      const editRange = edit?.range ?? edit?.replace;
      return {
        label: item.label,
        kind: toCompletionKind(item.kind),
        detail: item.detail,
        documentation: toMarkdown(item.documentation),
        sortText: item.sortText,
        filterText: item.filterText,
        insertText: edit?.newText ?? item.insertText ?? item.label,
        range: editRange ? toEditorRange(editRange) : wordRange,
        lspItem: item,
      };
    });
    return { suggestions, incomplete: !Array.isArray(answer) && answer.isIncomplete === true };
  }

  private async resolve(suggestion: KorvoCompletionItem, token: CancellationTokenLike): Promise<KorvoCompletionItem> {
    const connection = this.ready ? this.connection : null;
    if (!connection) return suggestion;
    try {
      const answer = await connection.request<Partial<LspCompletionItem> | null>(
        "completionItem/resolve",
        suggestion.lspItem,
        token,
      );
      if (answer?.detail !== undefined) suggestion.detail = answer.detail;
      if (answer?.documentation !== undefined) suggestion.documentation = toMarkdown(answer.documentation);
    } catch (reason) {
      console.warn("korvo lsp: completionItem/resolve", reason);
    }
    return suggestion;
  }

  private async hover(
    model: TextModel,
    position: Position,
    token: CancellationTokenLike,
  ): Promise<monaco.languages.Hover | null> {
    const answer = await this.ask<LspHover>(model, "textDocument/hover", { position: toServerPosition(position) }, token);
    if (!answer) return null;
    const contents = (Array.isArray(answer.contents) ? answer.contents : [answer.contents])
      .map(toMarkdown)
      .filter((content) => content !== undefined && content.value !== "") as monaco.IMarkdownString[];
    if (contents.length === 0) return null;
    return answer.range ? { contents, range: toEditorRange(answer.range) } : { contents };
  }

  private async signatures(
    model: TextModel,
    position: Position,
    token: CancellationTokenLike,
    context: monaco.languages.SignatureHelpContext,
  ): Promise<monaco.languages.SignatureHelpResult | null> {
    const answer = await this.ask<LspSignatureHelp>(
      model,
      "textDocument/signatureHelp",
      {
        position: toServerPosition(position),
        // Both count invoke 1, trigger character 2, content change 3.
        context: {
          triggerKind: context.triggerKind,
          triggerCharacter: context.triggerCharacter,
          isRetrigger: context.isRetrigger,
        },
      },
      token,
    );
    if (!answer?.signatures || answer.signatures.length === 0) return null;
    return {
      value: {
        activeSignature: answer.activeSignature ?? 0,
        activeParameter: answer.activeParameter ?? 0,
        signatures: answer.signatures.map((signature) => ({
          label: signature.label,
          documentation: toMarkdown(signature.documentation),
          activeParameter: signature.activeParameter,
          parameters: (signature.parameters ?? []).map((parameter) => ({
            label: parameter.label,
            documentation: toMarkdown(parameter.documentation),
          })),
        })),
      },
      dispose() {},
    };
  }

  private async definition(
    model: TextModel,
    position: Position,
    token: CancellationTokenLike,
  ): Promise<monaco.languages.Location[] | null> {
    const answer = await this.ask<LspLocation | LspLocation[]>(
      model,
      "textDocument/definition",
      { position: toServerPosition(position) },
      token,
    );
    if (!answer) return null;
    return (Array.isArray(answer) ? answer : [answer]).map((entry) => ({
      uri: monaco.Uri.parse((entry.uri ?? entry.targetUri)!),
      range: toEditorRange((entry.range ?? entry.targetSelectionRange ?? entry.targetRange)!),
    }));
  }
}

function extensionOf(path: string): string {
  return path.slice(path.lastIndexOf(".") + 1).toLowerCase();
}
