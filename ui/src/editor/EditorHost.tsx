// The one code editor of the page, made with the first text model the workbench hands it. It then
// lives as long as the page and shows whichever model it is handed; each model's cursor and scroll
// position are remembered by URI.

import { type ReactNode, useEffect, useRef, useState } from "react";
import { localize } from "../i18n";
import { utf16Column } from "./languages";
import { type Editor, editorLoaded, loadedEditor } from "./loadEditor";
import type { CodeEditor, CursorPosition, TextModel } from "./monaco";

export interface EditorJump {
  model: TextModel;
  line: number;
  column: number;
  /** True when the column counts UTF-16 code units, false when it counts UTF-8 bytes. */
  utf16: boolean;
}

export interface EditorHostProps {
  model: TextModel | null;
  readOnly: boolean;
  jump: EditorJump | null;
  onSave: () => void;
  onBuild: () => void;
  onFlash: () => void;
  onCursor: (position: CursorPosition | null) => void;
  children?: ReactNode;
}

type ViewState = ReturnType<CodeEditor["saveViewState"]>;

export function EditorHost(props: EditorHostProps) {
  const container = useRef<HTMLDivElement>(null);
  const editor = useRef<CodeEditor | null>(null);
  const viewStates = useRef(new Map<string, ViewState>());
  // The key bindings are made once; they look the handlers up here when the key is pressed.
  const handlers = useRef(props);
  handlers.current = props;
  const { model, readOnly, jump } = props;
  // Set once the editor's module has loaded, for a host mounted before that: the editor is made
  // then if it already has a model to show.
  const [moduleLoaded, setModuleLoaded] = useState(() => loadedEditor() !== null);
  const dispose = useRef<(() => void) | null>(null);

  useEffect(() => {
    let mounted = true;
    // Settles once a load succeeds; a failed one is reported to the open that started it.
    if (!moduleLoaded) void editorLoaded().then(() => mounted && setModuleLoaded(true));
    return () => {
      mounted = false;
      dispose.current?.();
    };
  }, []);

  const createEditor = ({ monaco }: Editor, model: TextModel) => {
    const created = monaco.editor.create(container.current!, {
      model,
      theme: "vs-dark",
      automaticLayout: true,
      fontSize: 13,
      tabSize: 4,
      insertSpaces: true,
      minimap: { enabled: true },
      quickSuggestions: { other: "on", strings: "on", comments: "off" },
      scrollBeyondLastLine: false,
      readOnly,
      readOnlyMessage: { value: localize("editor.readOnly") },
    });
    const chord = (key: number) => monaco.KeyMod.CtrlCmd | key;
    created.addCommand(chord(monaco.KeyCode.KeyS), () => handlers.current.onSave());
    created.addCommand(chord(monaco.KeyCode.KeyB), () => handlers.current.onBuild());
    created.addCommand(chord(monaco.KeyCode.KeyU), () => handlers.current.onFlash());
    // Kept up to date as well as saved on a model switch: a model closed while shown is disposed
    // before the switch, and its file opened again should still find its place.
    const remember = () => {
      const shown = created.getModel();
      if (shown && !shown.isDisposed())
        viewStates.current.set(shown.uri.toString(), created.saveViewState());
    };
    const cursor = created.onDidChangeCursorPosition((event) => {
      remember();
      handlers.current.onCursor(event.position);
    });
    const scroll = created.onDidScrollChange(remember);
    editor.current = created;
    dispose.current = () => {
      cursor.dispose();
      scroll.dispose();
      created.dispose();
      editor.current = null;
    };
    return created;
  };

  useEffect(() => {
    editor.current?.updateOptions({
      readOnly,
      readOnlyMessage: { value: localize("editor.readOnly") },
    });
  }, [readOnly]);

  useEffect(() => {
    let shown = editor.current;
    if (!shown) {
      // The editor is made with the first model it shows: one made empty lays itself out and
      // renders again for the model, which delays the first file's first keystroke.
      const module = loadedEditor();
      if (!model || !module) return;
      shown = createEditor(module, model);
    }
    const current = shown.getModel();
    if (current !== model) {
      if (current && !current.isDisposed()) {
        viewStates.current.set(current.uri.toString(), shown.saveViewState());
      }
      // Read first: showing the model moves the cursor, which remembers the new position.
      const remembered = model && viewStates.current.get(model.uri.toString());
      shown.setModel(model);
      if (remembered) shown.restoreViewState(remembered);
    }
    if (model && jump && jump.model === model) {
      const line = Math.min(Math.max(jump.line, 1), model.getLineCount());
      const column = jump.utf16
        ? jump.column
        : utf16Column(model.getLineContent(line), jump.column);
      const position = { lineNumber: line, column };
      shown.setPosition(position);
      shown.revealPositionInCenter(position);
    }
    if (model) shown.focus();
    handlers.current.onCursor(model ? shown.getPosition() : null);
  }, [model, jump, moduleLoaded]);

  const placeholder =
    model === null &&
    (props.children ?? <div className="editor-empty">{localize("editor.empty")}</div>);
  return (
    <div className="editor-area">
      <div className="editor-host" ref={container} />
      {placeholder}
    </div>
  );
}
