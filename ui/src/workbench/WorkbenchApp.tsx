// The page's root: the workbench's state, its open files and the rules for opening, saving and
// closing them, the project, the native menu, the shortcuts and the layout of the window.

import {
  type MouseEvent as ReactMouseEvent,
  type MutableRefObject,
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
} from "react";
import * as native from "../commands";
import {
  type FileNode,
  type MenuItemId,
  type Project,
  type Settings,
  type State,
  type TaskKind,
  errText,
} from "../commands";
import { EditorHost, type EditorJump } from "../editor/EditorHost";
import { editorLanguageId } from "../editor/languages";
import { afterPaint } from "../afterPaint";
import { type Editor, editorLoaded, loadEditor, loadEditorWhenUserIsThere, preloadEditor } from "../editor/loadEditor";
import type { CursorPosition, TextModel } from "../editor/monaco";
import { currentLanguage, localize } from "../i18n";
import { isAbsolute, joinPath, projectRelativeFolded, relativeInside } from "../paths";
import type { LspSession } from "../processes/LspSession";
import type { TerminalHandle } from "../processes/OutputTerminal";
import { NewProjectWizard } from "../project/NewProjectWizard";
import { ProjectForm } from "../project/ProjectForm";
import { SettingsForm } from "../settings/SettingsForm";
import { FileTree } from "./FileTree";
import { type Problems, StatusBar } from "./StatusBar";
import {
  SETTINGS_TAB_KEY,
  behindOutsideLink,
  canonicalTabKey,
  isFormCapable,
  tabText,
} from "./tabs";
import { runTaskStep } from "./taskSequence";
import { Toolbar } from "./Toolbar";
import { WelcomeScreen } from "./WelcomeScreen";
// The page's styles come last, after the editor's and the terminal's (whose script is loaded
// with the terminals, processes/terminals.ts).
import "@xterm/xterm/css/xterm.css";
import "../styles.css";

export { SETTINGS_TAB_KEY } from "./tabs";
export const MIN_PANEL_HEIGHT = 80;
export const MIN_SIDEBAR_WIDTH = 140;
export const MAX_SIDEBAR_WIDTH = 600;
export const NOTICE_MS = 6000;
type Terminals = typeof import("../processes/terminals");
let terminalsLoad: Promise<Terminals> | null = null;
/** The terminals' module, loaded once after the first paint; a failed load is tried again next time. */
function loadTerminals(): Promise<Terminals> {
  terminalsLoad ??= import("../processes/terminals").catch((reason: unknown) => {
    terminalsLoad = null;
    throw reason;
  });
  return terminalsLoad;
}

/** The bottom panel may grow to the window's inner height less this. */
const PANEL_HEADROOM = 200;

/** A project's listing and its entry file's text, each taken once. */
interface ProjectReads {
  listing: Promise<FileNode[]> | null;
  entry: string | null;
  text: Promise<string>;
}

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

type PanelPage = "terminal" | "serial";

/** State that async operations read after their awaits: the ref is updated with the state. */
function useMirror<T>(initial: T): [T, MutableRefObject<T>, (value: T) => void] {
  const [value, setValue] = useState(initial);
  const ref = useRef(value);
  const set = useCallback((next: T) => {
    ref.current = next;
    setValue(next);
  }, []);
  return [value, ref, set];
}

const NO_TERMINAL: TerminalHandle = {
  // Nothing waits for a terminal that is not there.
  write: (_text, written) => written?.(),
  clear() {},
  size: () => ({ cols: 80, rows: 24 }),
};

function containsPath(nodes: readonly FileNode[], path: string): boolean {
  return nodes.some(
    (node) => node.path === path || (node.children !== null && containsPath(node.children, path)),
  );
}

function withKey(set: ReadonlySet<string>, key: string, member: boolean): ReadonlySet<string> {
  if (set.has(key) === member) return set;
  const next = new Set(set);
  if (member) next.add(key);
  else next.delete(key);
  return next;
}

function startDrag(bodyClass: string, onMove: (event: MouseEvent) => void): void {
  document.body.classList.add(bodyClass);
  const end = () => {
    window.removeEventListener("mousemove", onMove);
    window.removeEventListener("mouseup", end);
    document.body.classList.remove(bodyClass);
  };
  window.addEventListener("mousemove", onMove);
  window.addEventListener("mouseup", end);
}

export function WorkbenchApp() {
  const [ready, setReady] = useState(false);
  const [appState, appStateRef, setAppState] = useMirror<State | null>(null);
  const [wizardOpen, wizardOpenRef, setWizardOpen] = useMirror(false);
  const [project, projectRef, setProject] = useMirror<Project | null>(null);
  // The panel is hidden until the first project opens; its two terminals are loaded and made then,
  // not at start (about 9 MB of the web process). Once made they stay.
  const [terminals, setTerminals] = useState<Terminals | null>(null);
  const panelMade = useRef(false);
  panelMade.current ||= project !== null;
  const [openCount, setOpenCount] = useState(0);
  const [fileTree, fileTreeRef, setFileTree] = useMirror<FileNode[]>([]);
  const [tabs, tabsRef, setTabs] = useMirror<Tabs>({ open: [], active: null });
  const [sourceView, sourceViewRef, setSourceView] = useMirror<ReadonlySet<string>>(new Set());
  const [dirtyTabs, dirtyRef, setDirtyTabs] = useMirror<ReadonlySet<string>>(new Set());
  const [jump, setJump] = useState<EditorJump | null>(null);
  const [running, setRunning] = useState<TaskKind | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [panelHeight, setPanelHeight] = useState(240);
  const [sidebarWidth, setSidebarWidth] = useState(240);
  const [activePanel, setActivePanel] = useState<PanelPage>("terminal");
  const [serialUnread, setSerialUnread] = useState(false);
  const [problems, setProblems] = useState<Problems | null>(null);
  const [cursor, setCursor] = useState<CursorPosition | null>(null);

  const openFiles = useRef(new Map<string, OpenFile>()).current;
  const outputTerminal = useRef<TerminalHandle | null>(null);
  const lspSession = useRef<LspSession | null>(null);
  /** A project directory opened before the session existed, for the session to start with. */
  const lspDeferred = useRef<string | null>(null);
  const sequenceBusy = useRef(false);
  const menuBusy = useRef(false);
  const savesRunning = useRef(new Map<string, Promise<boolean>>()).current;

  const terminal = () => outputTerminal.current ?? NO_TERMINAL;
  const showNotice = (text: string) => setNotice(text);
  const noticeFailure = (reason: unknown) => showNotice(errText(reason));

  /** A question with two buttons; a failed dialog counts as no. */
  const ask = (message: string, options: native.MessageDialogOptions) =>
    native.messageDialog(message, options).then(
      (answer) => answer === true,
      (reason: unknown) => {
        noticeFailure(reason);
        return false;
      },
    );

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
    setTabs({ open: open.includes(key) ? open : [...open, key], active: key });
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

  // --- Project ----------------------------------------------------------------------------------

  const opening = useRef<string | null>(null);
  // Asked for as soon as a project opens, together: its first file then waits neither for the
  // project's render nor for one answer after the other.
  const projectReads = useRef<ProjectReads | null>(null);
  const takeEntryRead = (key: string) => {
    const reads = projectReads.current;
    if (!reads || reads.entry !== key) return null;
    reads.entry = null;
    return reads.text;
  };
  const openProject = async (path?: string) => {
    // The project's first file needs the editor: its module is evaluated while the project opens.
    void loadEditor();
    if (path === undefined) {
      let chosen: string | null;
      try {
        chosen = await native.openDialog({
          multiple: false,
          directory: false,
          filters: [{ name: localize("dialog.projectFilter"), extensions: ["kpj"] }],
        });
      } catch (reason) {
        noticeFailure(reason);
        return;
      }
      if (typeof chosen !== "string") return;
      path = chosen;
    }
    const count = dirtyRef.current.size;
    if (count > 0) {
      const discard = await ask(localize("dialog.discardForProject", { count }), {
        title: localize("dialog.unsavedTitle"),
        kind: "warning",
        okLabel: localize("dialog.discard"),
        cancelLabel: localize("common.cancel"),
      });
      if (!discard) return;
    }
    // Clicks queued while the page was busy would open the same project again and close the
    // file it has just shown.
    if (opening.current === path) return;
    opening.current = path;
    let opened: Project;
    try {
      // The project's panel is shown with its terminals; the module has mostly loaded by now.
      setTerminals(await loadTerminals());
      opened = await native.openProject(path);
    } catch (reason) {
      noticeFailure(reason);
      return;
    } finally {
      opening.current = null;
    }
    const entry = canonicalTabKey(opened.entry);
    const reads = { listing: native.listFiles(), entry, text: native.readFile(entry) };
    // The entry may be missing from the listing and its read unused; failures show where used.
    reads.listing.catch(() => {});
    reads.text.catch(() => {});
    projectReads.current = reads;
    closeAllTabs();
    terminal().clear();
    setProject(opened);
    setOpenCount((opened) => opened + 1);
    native.getState().then(setAppState, () => {});
  };

  const refreshTree = () => native.listFiles().then(setFileTree, noticeFailure);

  const createNewFile = async (path: string) => {
    try {
      await native.createFile(path);
    } catch (reason) {
      noticeFailure(reason);
      return;
    }
    await refreshTree();
    await openTab(path);
  };

  /** Failures go back to the project-settings form. */
  const renameProject = async (newName: string) => {
    const before = projectRef.current;
    if (!before) return;
    const old = before.kpj;
    // Renaming reads the file anew: a buffer the user kept from overwriting the disk would be lost.
    if (dirtyRef.current.has(old) && !(await saveTab(old))) {
      throw new Error(localize("form.renameUnsaved"));
    }
    const renamed = await native.renameProject(newName);
    setProject(renamed);
    native.getState().then(setAppState, () => {});
    void refreshTree();
    if (!openFiles.has(old)) return;
    forgetFile(old);
    updateDirty(old);
    const activeBefore = tabsRef.current.active;
    setTabs({
      open: tabsRef.current.open.map((key) => (key === old ? renamed.kpj : key)),
      active: activeBefore,
    });
    if (sourceViewRef.current.has(old)) {
      showSource(old, false);
      showSource(renamed.kpj, true);
    }
    await openTab(renamed.kpj);
    if (activeBefore !== old) setTabs({ ...tabsRef.current, active: activeBefore });
  };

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

  // --- Build and flash --------------------------------------------------------------------------

  const runTaskSequence = async (kinds: readonly TaskKind[]) => {
    if (!projectRef.current || sequenceBusy.current) return;
    sequenceBusy.current = true;
    try {
      if (kinds[0] === "build") {
        try {
          // A declined overwrite leaves a file that is not what the tab shows: building it would mislead.
          if (!(await saveAll())) return;
        } catch (reason) {
          noticeFailure(reason);
          return;
        }
      }
      setActivePanel("terminal");
      terminal().clear();
      setRunning(kinds[kinds.length - 1]);
      for (const [index, kind] of kinds.entries()) {
        if (index > 0) terminal().write("\r\n");
        if (!(await runTaskStep(terminal(), kind))) break;
      }
    } finally {
      sequenceBusy.current = false;
      setRunning(null);
    }
  };

  const build = () => void runTaskSequence(["build"]);
  const flash = () =>
    void runTaskSequence(appStateRef.current?.flashOnly ? ["flash"] : ["build", "flash"]);

  const chooseFlashMode = (flashOnly: boolean) => {
    const state = appStateRef.current;
    if (state) setAppState({ ...state, flashOnly });
    native.setFlashOnly(flashOnly).catch(noticeFailure);
  };

  const stopRunningTask = () => {
    native.stopTask().catch(noticeFailure);
  };

  // --- Menu -------------------------------------------------------------------------------------

  const menuCommand = (id: MenuItemId) => {
    if (menuBusy.current || wizardOpenRef.current) return;
    if (id === "new_project") setWizardOpen(true);
    else if (id === "settings") openSettingsTab();
    else {
      menuBusy.current = true;
      openProject().finally(() => {
        menuBusy.current = false;
      });
    }
  };

  // Listeners installed once reach the handlers of the latest render through these.
  const appCommands = useRef({ build, flash, saveActive, menuCommand });
  appCommands.current = { build, flash, saveActive, menuCommand };
  const definitionHandler = useRef(openDefinition);
  definitionHandler.current = openDefinition;

  // --- Effects ----------------------------------------------------------------------------------

  // Asked for as the first render is committed, before the terminals are made.
  useLayoutEffect(() => {
    let mounted = true;
    native.getState().then(
      (state) => mounted && setAppState(state),
      (reason: unknown) => mounted && noticeFailure(reason),
    );
    return () => {
      mounted = false;
    };
  }, []);

  useEffect(() => {
    let mounted = true;

    // Fetching the editor's module waits for the first paint, and so does loading the terminals,
    // which a project needs. The module is evaluated (60 MB) only once the user is at the page,
    // while they pick a project, or when a file is about to open; the language-server client
    // loads with it, since it feeds the editor.
    preloadEditor();
    const terminalsLoaded = afterPaint()
      .then(() => {
        if (mounted) return loadTerminals();
      })
      .catch(() => {});
    const stopWarming = loadEditorWhenUserIsThere(window, terminalsLoaded);
    let session: LspSession | null = null;
    editorLoaded()
      .then(() => import("../processes/LspSession"))
      .then(({ LspSession }) => {
        if (!mounted) return;
        session = new LspSession({
          onProblems: (counts) => mounted && setProblems(counts),
          onMessage: (text) => mounted && setNotice(text),
          openLocation: (uri, line, column) => definitionHandler.current(uri, line, column),
        });
        lspSession.current = session;
        const dir = lspDeferred.current;
        lspDeferred.current = null;
        if (dir !== null) void session.start(dir);
      })
      .catch((reason: unknown) => mounted && noticeFailure(reason));

    let unlisten: (() => void) | undefined;
    native
      .onMenu((id) => appCommands.current.menuCommand(id))
      .then(
        (end) => {
          if (mounted) unlisten = end;
          else end();
        },
        (reason: unknown) => console.error(`Can't listen to the menu: ${errText(reason)}`),
      )
      .finally(() => mounted && setReady(true));

    const onKey = (event: KeyboardEvent) => {
      // The editor's own bindings have handled their keys already.
      if (event.defaultPrevented || !(event.ctrlKey || event.metaKey)) return;
      const commands = appCommands.current;
      const action =
        event.key === "b"
          ? commands.build
          : event.key === "u"
            ? commands.flash
            : event.key === "s"
              ? commands.saveActive
              : null;
      if (!action) return;
      event.preventDefault();
      action();
    };
    window.addEventListener("keydown", onKey);

    return () => {
      mounted = false;
      window.removeEventListener("keydown", onKey);
      stopWarming();
      unlisten?.();
      session?.dispose();
      lspSession.current = null;
    };
  }, []);

  useEffect(() => {
    const title = project ? `${project.name} — Korvo Studio` : "Korvo Studio";
    native.setWindowTitle(title).catch(() => {});
  }, [project]);

  useEffect(() => {
    if (notice === null) return;
    const timer = setTimeout(() => setNotice(null), NOTICE_MS);
    return () => clearTimeout(timer);
  }, [notice]);

  useEffect(() => {
    const current = projectRef.current;
    if (openCount === 0 || !current) return;
    let latest = true;
    const listing = projectReads.current?.listing ?? native.listFiles();
    if (projectReads.current) projectReads.current.listing = null;
    listing.then(
      (nodes) => {
        if (!latest) return;
        setFileTree(nodes);
        const entry = canonicalTabKey(current.entry);
        if (containsPath(nodes, entry)) void openTab(entry);
      },
      (reason: unknown) => latest && noticeFailure(reason),
    );
    return () => {
      latest = false;
    };
  }, [openCount]);

  const projectDir = project?.dir;
  const projectKpj = project?.kpj;
  useEffect(() => {
    if (projectDir === undefined) return;
    if (lspSession.current) void lspSession.current.start(projectDir);
    else lspDeferred.current = projectDir;
  }, [projectDir, projectKpj]);

  // --- Layout -----------------------------------------------------------------------------------

  const startPanelDrag = (event: ReactMouseEvent) => {
    const startY = event.clientY;
    const startHeight = panelHeight;
    startDrag("resizing-row", (move) => {
      const height = Math.max(MIN_PANEL_HEIGHT, startHeight + (startY - move.clientY));
      setPanelHeight(Math.min(height, window.innerHeight - PANEL_HEADROOM));
    });
  };
  const startSidebarDrag = (event: ReactMouseEvent) => {
    const startX = event.clientX;
    const startWidth = sidebarWidth;
    startDrag("resizing-col", (move) => {
      const width = startWidth + (move.clientX - startX);
      setSidebarWidth(Math.min(Math.max(width, MIN_SIDEBAR_WIDTH), MAX_SIDEBAR_WIDTH));
    });
  };

  const kpj = project?.kpj ?? null;
  const activeKey = tabs.active;
  const activeFile = activeKey === null ? undefined : openFiles.get(activeKey);
  const formShown =
    activeKey !== null && isFormCapable(activeKey, kpj) && !sourceView.has(activeKey);
  const shownModel = formShown ? null : (activeFile?.model ?? null);

  let form = null;
  if (formShown && activeFile) {
    const key = activeFile.model.uri.toString();
    const toSource = () => showSource(activeKey, true);
    form =
      activeKey === SETTINGS_TAB_KEY ? (
        <SettingsForm key={key} model={activeFile.model} onShowSource={toSource} />
      ) : (
        project && (
          <ProjectForm
            key={key}
            project={project}
            model={activeFile.model}
            renameBlocked={running !== null ? localize("form.renameBlocked") : null}
            onRename={renameProject}
            onShowSource={toSource}
          />
        )
      );
  }

  const recent = appState?.recent ?? [];
  const welcome = !project && tabs.open.length === 0;

  return (
    <div className="app" data-ready={ready ? "true" : undefined}>
      <Toolbar
        project={project}
        running={running}
        flashOnly={appState?.flashOnly ?? false}
        onBuild={build}
        onFlash={flash}
        onStop={stopRunningTask}
        onProjectSettings={openProjectSettings}
        onFlashOnly={chooseFlashMode}
      />
      {notice !== null && (
        <div className="notice" onClick={() => setNotice(null)}>
          {notice}
        </div>
      )}
      <div className="main" hidden={welcome}>
        {project && (
          <>
            <FileTree
              width={sidebarWidth}
              nodes={fileTree}
              active={activeKey}
              dirty={dirtyTabs}
              onOpen={(path) => void openTab(path)}
              onNotOpenable={(path) => showNotice(localize("project.notUtf8Name", { path }))}
              onCreate={(path) => void createNewFile(path)}
              onRefresh={() => void refreshTree()}
            />
            <div className="divider vertical" onMouseDown={startSidebarDrag} />
          </>
        )}
        <div className="workspace">
          <div className="tabs">
            {tabs.open.map((key) => {
              const outside = isOutside(key, fileTree);
              const formView = isFormCapable(key, kpj) && !sourceView.has(key);
              const text = tabText(key, kpj, formView, outside);
              const classes = ["tab", key === activeKey && "active", outside && "outside"];
              return (
                <div
                  key={key}
                  className={classes.filter(Boolean).join(" ")}
                  title={text.tooltip}
                  onClick={() => setTabs({ ...tabsRef.current, active: key })}
                >
                  <span className="tab-label">{text.label}</span>
                  <span
                    className="tab-close"
                    onClick={(event) => {
                      event.stopPropagation();
                      void closeTab(key);
                    }}
                  >
                    {dirtyTabs.has(key) ? "●" : "×"}
                  </span>
                </div>
              );
            })}
            {activeKey !== null && isFormCapable(activeKey, kpj) && (
              <button
                type="button"
                className="tabs-action"
                onClick={() => showSource(activeKey, formShown)}
              >
                {formShown ? localize("tab.viewSource") : localize("tab.viewForm")}
              </button>
            )}
          </div>
          <EditorHost
            model={shownModel}
            readOnly={activeKey !== null && isOutside(activeKey, fileTree)}
            jump={jump}
            onSave={saveActive}
            onBuild={build}
            onFlash={flash}
            onCursor={setCursor}
          >
            {form}
          </EditorHost>
          <div className="divider" hidden={!project} onMouseDown={startPanelDrag} />
          <section className="panel" hidden={!project} style={{ height: panelHeight }}>
            <div className="panel-header">
              <button
                type="button"
                className={activePanel === "terminal" ? "panel-tab active" : "panel-tab"}
                onClick={() => setActivePanel("terminal")}
              >
                {localize("panel.output")}
              </button>
              <button
                type="button"
                className={activePanel === "serial" ? "panel-tab active" : "panel-tab"}
                onClick={() => {
                  setActivePanel("serial");
                  setSerialUnread(false);
                }}
              >
                {localize("panel.serial")}
                {serialUnread && <span className="unread-dot" />}
              </button>
            </div>
            <div className="panel-body">
              <div className="panel-page" hidden={activePanel !== "terminal"}>
                {panelMade.current && terminals && (
                  <terminals.OutputTerminal
                    ref={outputTerminal}
                    onOpenLocation={openOutputLink}
                    onResize={(cols, rows) => void native.resizeTask(cols, rows).catch(() => {})}
                  />
                )}
              </div>
              <div className="panel-page" hidden={activePanel !== "serial"}>
                {panelMade.current && terminals && (
                  <terminals.SerialMonitor
                    visible={activePanel === "serial" && project !== null}
                    onActivity={() => setSerialUnread(true)}
                  />
                )}
              </div>
            </div>
          </section>
        </div>
      </div>
      {project && (
        <StatusBar problems={problems} path={activeKey} model={shownModel} cursor={cursor} />
      )}
      {welcome && (
        <WelcomeScreen
          recent={recent}
          onOpen={(path) => void openProject(path)}
          onNew={() => setWizardOpen(true)}
          onSettings={openSettingsTab}
        />
      )}
      {wizardOpen && (
        <NewProjectWizard
          recent={recent}
          onCreated={(path) => {
            setWizardOpen(false);
            void openProject(path);
          }}
          onClose={() => setWizardOpen(false)}
        />
      )}
    </div>
  );
}
