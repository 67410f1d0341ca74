// The open tabs, one text model each, and the rules for opening, saving and closing them: what
// Ctrl+S does is saveActive below.

import { type MutableRefObject, useRef, useState } from "react";
import { flushSync } from "react-dom";
import * as native from "../commands";
import type { FileNode, Project, Settings } from "../commands";
import type { EditorJump } from "../editor/EditorHost";
import { editorLanguageId } from "../editor/languages";
import { type Editor, loadEditor } from "../editor/loadEditor";
import type { TextModel } from "../editor/monaco";
import { currentLanguage, localize } from "../i18n";
import { isAbsolute, joinPath, projectRelativeFolded, relativeInside } from "../paths";
import type { LspSession } from "../processes/LspSession";
import { SETTINGS_TAB_KEY, behindOutsideLink, canonicalTabKey } from "./tabs";
import { useMirror } from "./useMirror";
import type { Notices } from "./useNotice";

interface OpenFile {
  model: TextModel;
  /** The model's alternative version id at the last load or save. */
  savedVersion: number;
  /** The file's text as this tab last read or wrote it: a save first checks the disk against it. */
  diskText: string;
  listener: { dispose(): void };
}

interface Tabs {
  open: readonly string[];
  active: string | null;
}

function withKey(set: ReadonlySet<string>, key: string, member: boolean): ReadonlySet<string> {
  if (set.has(key) === member) return set;
  const next = new Set(set);
  if (member) next.add(key);
  else next.delete(key);
  return next;
}

export interface TabsInput {
  projectRef: MutableRefObject<Project | null>;
  setProject: (project: Project | null) => void;
  fileTreeRef: MutableRefObject<FileNode[]>;
  lspSession: MutableRefObject<LspSession | null>;
  /** The entry file's text, read as its project opened, for the first open of its tab. */
  takeEntryRead: (key: string) => Promise<string> | null;
  notices: Pick<Notices, "ask" | "noticeFailure">;
}

export function useTabs({
  projectRef,
  setProject,
  fileTreeRef,
  lspSession,
  takeEntryRead,
  notices,
}: TabsInput) {
  const { ask, noticeFailure } = notices;
  const [tabs, tabsRef, setTabs] = useMirror<Tabs>({ open: [], active: null });
  const [sourceView, sourceViewRef, setSourceView] = useMirror<ReadonlySet<string>>(new Set());
  const [dirtyTabs, dirtyRef, setDirtyTabs] = useMirror<ReadonlySet<string>>(new Set());
  const [jump, setJump] = useState<EditorJump | null>(null);
  const openFiles = useRef(new Map<string, OpenFile>()).current;
  const savesRunning = useRef(new Map<string, Promise<boolean>>()).current;

  // --- Unsaved marks and form views -------------------------------------------------------------

  const updateDirty = (key: string) => {
    const file = openFiles.get(key);
    const dirty = file !== undefined && file.model.getAlternativeVersionId() !== file.savedVersion;
    const next = withKey(dirtyRef.current, key, dirty);
    if (next !== dirtyRef.current) setDirtyTabs(next);
  };
  const showSource = (key: string, source: boolean) => {
    const next = withKey(sourceViewRef.current, key, source);
    if (next !== sourceViewRef.current) setSourceView(next);
  };

  // --- Tabs -------------------------------------------------------------------------------------

  /** Files outside the project, also those reached through a link that leads out, are read-only. */
  const isOutside = (key: string, nodes: readonly FileNode[] = fileTreeRef.current) =>
    key !== SETTINGS_TAB_KEY && (isAbsolute(key) || behindOutsideLink(nodes, key));

  const forgetFile = (key: string) => {
    const file = openFiles.get(key);
    if (!file) return;
    file.listener.dispose();
    file.model.dispose();
    openFiles.delete(key);
  };

  const openTab = async (path: string, line?: number, column = 1, utf16 = false) => {
    // Two keys for one file would give two buffers of it, each saving over the other.
    const key = canonicalTabKey(path);
    let file = openFiles.get(key);
    let justRead = false;
    if (!file) {
      let text: string;
      let path: string;
      let editor: Editor;
      try {
        if (key === SETTINGS_TAB_KEY) {
          ({ text, path } = await native.readSettingsFile());
        } else if (isAbsolute(key)) {
          text = await native.readSource(key);
          path = key;
        } else {
          text = await (takeEntryRead(key) ?? native.readFile(key));
          const dir = projectRef.current?.dir;
          path = dir === undefined ? key : joinPath(dir, key);
        }
        editor = await loadEditor();
      } catch (reason) {
        noticeFailure(reason);
        return;
      }
      // Another open of the same key may have finished meanwhile: one model per file.
      file = openFiles.get(key);
      if (!file) {
        justRead = true;
        const { monaco } = editor;
        const uri = monaco.Uri.file(path);
        monaco.editor.getModel(uri)?.dispose();
        const model = monaco.editor.createModel(text, editorLanguageId(key), uri);
        const listener = model.onDidChangeContent(() => updateDirty(key));
        file = { model, savedVersion: model.getAlternativeVersionId(), diskText: text, listener };
        openFiles.set(key, file);
      }
    }
    const { open } = tabsRef.current;
    const next = { open: open.includes(key) ? open : [...open, key], active: key };
    // A file just read is shown, and the editor focused on it, in this task: keys typed while it
    // was opening then reach the editor instead of the page. (Never during a render or an
    // effect: an open that read a file has awaited.)
    if (justRead) flushSync(() => setTabs(next));
    else setTabs(next);
    if (line !== undefined) {
      // A form-capable file opened at a line shows its text.
      showSource(key, true);
      setJump({ model: file.model, line, column, utf16 });
    }
  };

  const openInFormView = (key: string) => {
    showSource(key, false);
    void openTab(key);
  };
  const openSettingsTab = () => openInFormView(SETTINGS_TAB_KEY);
  const openProjectSettings = () => {
    const current = projectRef.current;
    if (current) openInFormView(current.kpj);
  };

  const closeTab = async (key: string) => {
    if (dirtyRef.current.has(key)) {
      const discard = await ask(localize("dialog.discardTab", { path: key }), {
        title: localize("dialog.unsavedTitle"),
        kind: "warning",
        okLabel: localize("dialog.discard"),
        cancelLabel: localize("common.cancel"),
      });
      if (!discard) return;
    }
    forgetFile(key);
    updateDirty(key);
    showSource(key, false);
    const { open, active } = tabsRef.current;
    const index = open.indexOf(key);
    if (index < 0) return;
    const rest = open.filter((other) => other !== key);
    const nextActive = active !== key ? active : (rest[Math.min(index, rest.length - 1)] ?? null);
    setTabs({ open: rest, active: nextActive });
  };

  const closeAllTabs = () => {
    for (const key of [...openFiles.keys()]) forgetFile(key);
    setTabs({ open: [], active: null });
    setSourceView(new Set());
    setDirtyTabs(new Set());
    setJump(null);
  };

  // --- Saving -----------------------------------------------------------------------------------

  const checkLanguageRestart = async (key: string, settings: Settings) => {
    if (settings.language === currentLanguage()) return;
    const count = [...dirtyRef.current].filter((other) => other !== key).length;
    const restart = await ask(
      count > 0 ? localize("language.restartUnsaved", { count }) : localize("language.restart"),
      {
        title: localize("language.restartTitle"),
        okLabel: localize("language.restartNow"),
        cancelLabel: localize("language.later"),
      },
    );
    if (restart) native.restartApp().catch(noticeFailure);
  };

  /** Whether the user lets a save replace a file that another program changed since this tab
   * read or wrote it. A file that can't be read counts as changed. */
  const mayOverwrite = async (key: string, file: OpenFile) => {
    const settings = key === SETTINGS_TAB_KEY;
    const read = settings ? native.readSettingsFile().then(({ text }) => text) : native.readFile(key);
    const onDisk = await read.catch(() => null);
    if (onDisk === file.diskText) return true;
    return ask(localize("dialog.changedOnDisk", { path: settings ? "settings.json" : key }), {
      title: localize("dialog.changedOnDiskTitle"),
      kind: "warning",
      okLabel: localize("dialog.overwrite"),
      cancelLabel: localize("common.cancel"),
    });
  };

  /** Failures go to the caller; false when the user declined to overwrite an outside change.
   * Saves of one tab run one after another, so a second one compares with what the first wrote. */
  const saveTab = (key: string): Promise<boolean> => {
    const next = (savesRunning.get(key) ?? Promise.resolve(true)).catch(() => true).then(() => saveOnce(key));
    savesRunning.set(key, next);
    const done = () => {
      if (savesRunning.get(key) === next) savesRunning.delete(key);
    };
    next.then(done, done);
    return next;
  };

  /** Outside files are never saved. */
  const saveOnce = async (key: string): Promise<boolean> => {
    const file = openFiles.get(key);
    if (!file || isOutside(key)) return true;
    // A save is an undo stop: typing after it starts a new step, so one undo returns to the saved text.
    file.model.pushStackElement();
    // Taken before the write: edits made meanwhile keep the tab unsaved.
    const version = file.model.getAlternativeVersionId();
    const text = file.model.getValue();
    if (!(await mayOverwrite(key, file))) return false;
    if (key === SETTINGS_TAB_KEY) {
      const wasDirty = dirtyRef.current.has(key);
      await native.writeSettingsFile(text);
      file.savedVersion = version;
      file.diskText = text;
      if (wasDirty) {
        const current = projectRef.current;
        if (current) void lspSession.current?.start(current.dir);
        native
          .parseSettings(text)
          .then((settings) => checkLanguageRestart(key, settings), noticeFailure);
      }
      updateDirty(key);
      return true;
    }
    await native.writeFile(key, text);
    file.savedVersion = version;
    file.diskText = text;
    updateDirty(key);
    lspSession.current?.saved(file.model.uri.toString());
    const current = projectRef.current;
    if (current && key === current.kpj) {
      // The project takes the saved chip, entry file, build folder and name.
      setProject(await native.openProject(joinPath(current.dir, current.kpj)));
    }
    return true;
  };

  const saveActive = () => {
    const key = tabsRef.current.active;
    if (key !== null) saveTab(key).catch(noticeFailure);
  };

  /** False when the user kept a file from being overwritten: then nothing after it is saved. */
  const saveAll = async () => {
    for (const key of [...dirtyRef.current]) if (!(await saveTab(key))) return false;
    return true;
  };

  // --- Places in files ------------------------------------------------------------------------

  // Language servers count columns in UTF-16 code units.
  const openDefinition = (uri: string, line: number, column: number) => {
    const current = projectRef.current;
    if (!current) return;
    void loadEditor().then(({ monaco }) => {
      const path = monaco.Uri.parse(uri).fsPath;
      void openTab(relativeInside(current.dir, path) ?? path, line, column, true);
    }, noticeFailure);
  };

  // Compilers count columns in UTF-8 bytes.
  const openOutputLink = (path: string, line: number, column: number) => {
    const current = projectRef.current;
    if (!current) return;
    // "./main.py:3" and "../blink/main.py:3" must reach the tab of main.py, not a second buffer.
    const key = projectRelativeFolded(current.dir, path);
    if (key !== null) void openTab(key, line, column);
  };

  return {
    openFiles,
    tabs,
    tabsRef,
    setTabs,
    sourceView,
    sourceViewRef,
    dirtyTabs,
    dirtyRef,
    jump,
    updateDirty,
    showSource,
    isOutside,
    forgetFile,
    openTab,
    openInFormView,
    openSettingsTab,
    openProjectSettings,
    closeTab,
    closeAllTabs,
    saveTab,
    saveActive,
    saveAll,
    openDefinition,
    openOutputLink,
  };
}

export type OpenTabs = ReturnType<typeof useTabs>;
