// Between the language server's shapes (0-based positions, LSP enumerations, markup) and the code
// editor's (1-based positions, its own enumerations, markdown strings).

import { monaco } from "../editor/monaco";

export interface LspPosition {
  line: number;
  character: number;
}

export interface LspRange {
  start: LspPosition;
  end: LspPosition;
}

export interface EditorRange {
  startLineNumber: number;
  startColumn: number;
  endLineNumber: number;
  endColumn: number;
}

export type LspMarkup = string | { kind: string; value: string } | { language: string; value: string };

export interface EditorMarkdown {
  value: string;
  isTrusted?: boolean;
  supportHtml?: boolean;
}

export function toServerPosition(position: { lineNumber: number; column: number }): LspPosition {
  return { line: position.lineNumber - 1, character: position.column - 1 };
}

export function toEditorRange(range: LspRange): EditorRange {
  return {
    startLineNumber: range.start.line + 1,
    startColumn: range.start.character + 1,
    endLineNumber: range.end.line + 1,
    endColumn: range.end.character + 1,
  };
}

const FENCE = "```";

/** Documentation or hover content as editor markdown; nothing stays nothing. */
export function toMarkdown(content: LspMarkup | null | undefined): EditorMarkdown | undefined {
  if (content === undefined || content === null) return undefined;
  if (typeof content === "string") return { value: content };
  if ("kind" in content) {
    if (content.kind === "markdown") return { value: content.value };
    if (content.kind === "plaintext") return { value: content.value, isTrusted: false, supportHtml: false };
  }
  const { language, value } = content as { language?: string; value?: string };
  return { value: `${FENCE}${language ?? ""}\n${value ?? ""}\n${FENCE}` };
}

/** The editor's spelling of a URI, so that the server's text and the model's key alike. */
export function normalizeUri(text: string): string {
  return monaco.Uri.parse(text).toString();
}

// LSP CompletionItemKind 1 to 25, by name; the editor's enumeration has the same names.
const COMPLETION_KIND_NAMES = [
  "Text", "Method", "Function", "Constructor", "Field", "Variable", "Class", "Interface", "Module",
  "Property", "Unit", "Value", "Enum", "Keyword", "Snippet", "Color", "File", "Reference", "Folder",
  "EnumMember", "Constant", "Struct", "Event", "Operator", "TypeParameter",
] as const;

export function toCompletionKind(kind: number | undefined): monaco.languages.CompletionItemKind {
  const name = COMPLETION_KIND_NAMES[(kind ?? 1) - 1] ?? "Text";
  return monaco.languages.CompletionItemKind[name];
}

export function toMarkerSeverity(severity: number | undefined): monaco.MarkerSeverity {
  switch (severity ?? 1) {
    case 2:
      return monaco.MarkerSeverity.Warning;
    case 3:
      return monaco.MarkerSeverity.Info;
    case 4:
      return monaco.MarkerSeverity.Hint;
    default:
      return monaco.MarkerSeverity.Error;
  }
}
