// The project being open: opening one (from the menu, the welcome screen or the wizard), its
// file listing and entry file, new files, renaming it, and the window's title.

import { type MutableRefObject, useEffect, useLayoutEffect, useRef, useState } from "react";
import * as native from "../commands";
import type { FileNode, Project, State } from "../commands";
import { loadEditor } from "../editor/loadEditor";
import { localize } from "../i18n";
import type { TerminalHandle } from "../processes/OutputTerminal";
import { canonicalTabKey } from "./tabs";
import type { Notices } from "./useNotice";
import type { OpenTabs } from "./useTabs";

function containsPath(nodes: readonly FileNode[], path: string): boolean {
  return nodes.some(
    (node) => node.path === path || (node.children !== null && containsPath(node.children, path)),
  );
}

/** A project's listing and its entry file's text, each taken once. */
interface ProjectReads {
  listing: Promise<FileNode[]> | null;
  entry: string | null;
  text: Promise<string>;
}

/** The reads an opening project asks for; the tabs take the entry's text when they open it. */
export function useProjectReads() {
  // Asked for as soon as a project opens, together: its first file then waits neither for the
  // project's render nor for one answer after the other.
  const projectReads = useRef<ProjectReads | null>(null);
  const takeEntryRead = (key: string) => {
    const reads = projectReads.current;
    if (!reads || reads.entry !== key) return null;
    reads.entry = null;
    return reads.text;
  };
  return { projectReads, takeEntryRead };
}

export interface ProjectInput {
  project: Project | null;
  projectRef: MutableRefObject<Project | null>;
  setProject: (project: Project | null) => void;
  setFileTree: (nodes: FileNode[]) => void;
  appStateRef: MutableRefObject<State | null>;
  setAppState: (state: State | null) => void;
  files: OpenTabs;
  projectReads: MutableRefObject<ProjectReads | null>;
  terminal: () => TerminalHandle;
  notices: Pick<Notices, "ask" | "noticeFailure">;
}

export function useProject({
  project,
  projectRef,
  setProject,
  setFileTree,
  appStateRef,
  setAppState,
  files,
  projectReads,
  terminal,
  notices,
}: ProjectInput) {
  const { ask, noticeFailure } = notices;
  const {
    openFiles,
    tabsRef,
    setTabs,
    sourceViewRef,
    dirtyRef,
    updateDirty,
    showSource,
    forgetFile,
    openTab,
    closeAllTabs,
    saveTab,
  } = files;
  const [openCount, setOpenCount] = useState(0);

  const opening = useRef<string | null>(null);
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

  // Asked for as the first render is committed unless the page had it before.
  useLayoutEffect(() => {
    if (appStateRef.current) return;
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
    const title = project ? `${project.name} — Korvo Studio` : "Korvo Studio";
    native.setWindowTitle(title).catch(() => {});
  }, [project]);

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

  return { openProject, refreshTree, createNewFile, renameProject };
}
