// The one wrapper around the code editor: everything else imports the editor from here, and unit
// tests replace this module.

import * as monaco from "monaco-editor/editor";
import "./findWidgetSetup";
import "monaco-editor/features/register.all";
import "monaco-editor/languages/definitions/python/register";
import "monaco-editor/languages/definitions/ini/register";
import "monaco-editor/languages/definitions/markdown/register";
import "monaco-editor/languages/definitions/cpp/register";
import "monaco-editor/languages/features/json/register";
import EditorWorker from "monaco-editor/editor/editor.worker.js?worker";
import JsonWorker from "monaco-editor/languages/features/json/json.worker.js?worker";

// Without this the editor looks for its workers beside a script URL that the bundle doesn't have.
// Only JSON has a language worker of its own; everything else runs in the generic one.
self.MonacoEnvironment = {
  getWorker: (_workerId: string, label: string) =>
    label === "json" ? new JsonWorker() : new EditorWorker(),
};

export type TextModel = monaco.editor.ITextModel;
export type CodeEditor = monaco.editor.IStandaloneCodeEditor;
export type CursorPosition = { lineNumber: number; column: number };

export { monaco };
