// The page's root: the workbench's state, its open files and the rules for opening, saving and
// closing them, the project, the native menu, the shortcuts and the layout of the window. Each
// concern is a hook of its own file; this component composes them and lays out the window.

import { useState } from "react";
import type { FileNode, Project, State } from "../commands";
import { EditorHost } from "../editor/EditorHost";
import type { CursorPosition } from "../editor/monaco";
import { localize } from "../i18n";
import * as native from "../commands";
import { NewProjectWizard } from "../project/NewProjectWizard";
import { ProjectForm } from "../project/ProjectForm";
import { SettingsForm } from "../settings/SettingsForm";
import { FileTree } from "./FileTree";
import { StatusBar } from "./StatusBar";
import { SETTINGS_TAB_KEY, isFormCapable, tabText } from "./tabs";
import { Toolbar } from "./Toolbar";
import { useDividers } from "./useDividers";
import { useLanguageServer } from "./useLanguageServer";
import { useMenuAndShortcuts } from "./useMenuAndShortcuts";
import { useMirror } from "./useMirror";
import { useNotice } from "./useNotice";
import { usePanel } from "./usePanel";
import { useProject, useProjectReads } from "./useProject";
import { useTabs } from "./useTabs";
import { useTaskSequence } from "./useTaskSequence";
import { WelcomeScreen } from "./WelcomeScreen";
// The page's styles come last, after the editor's and the terminal's (whose script is loaded
// with the terminals, processes/terminals.ts).
import "@xterm/xterm/css/xterm.css";
import "../styles.css";

export { SETTINGS_TAB_KEY } from "./tabs";
export { MAX_SIDEBAR_WIDTH, MIN_PANEL_HEIGHT, MIN_SIDEBAR_WIDTH } from "./useDividers";
export { NOTICE_MS } from "./useNotice";

export function WorkbenchApp({ initialState = null }: { initialState?: State | null }) {
  // State that several of the hooks below read.
  const [appState, appStateRef, setAppState] = useMirror<State | null>(initialState);
  const [wizardOpen, wizardOpenRef, setWizardOpen] = useMirror(false);
  const [project, projectRef, setProject] = useMirror<Project | null>(null);
  const [fileTree, fileTreeRef, setFileTree] = useMirror<FileNode[]>([]);
  const [cursor, setCursor] = useState<CursorPosition | null>(null);

  const notices = useNotice();
  const { notice, setNotice, showNotice } = notices;
  const { problems, lspSession, definitionHandler } = useLanguageServer(project, notices);
  const { projectReads, takeEntryRead } = useProjectReads();
  const files = useTabs({ projectRef, setProject, fileTreeRef, lspSession, takeEntryRead, notices });
  const {
    openFiles,
    tabs,
    tabsRef,
    setTabs,
    sourceView,
    dirtyTabs,
    jump,
    showSource,
    isOutside,
    openTab,
    openSettingsTab,
    openProjectSettings,
    closeTab,
    saveActive,
    saveAll,
    openDefinition,
    openOutputLink,
  } = files;
  const {
    terminals,
    panelMade,
    activePanel,
    setActivePanel,
    showPanelPage,
    serialUnread,
    setSerialUnread,
    attachOutput,
    terminal,
    readyTerminal,
  } = usePanel(project, tabs.active !== null);
  const { openProject, refreshTree, createNewFile, renameProject } = useProject({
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
  });
  const { running, build, flash, chooseFlashMode, stopRunningTask } = useTaskSequence({
    projectRef,
    appStateRef,
    setAppState,
    saveAll,
    setActivePanel,
    readyTerminal,
    notices,
  });
  const { ready } = useMenuAndShortcuts({
    wizardOpenRef,
    setWizardOpen,
    openSettingsTab,
    openProject,
    build,
    flash,
    saveActive,
  });
  const { panelHeight, sidebarWidth, startPanelDrag, startSidebarDrag } = useDividers();

  // The language-server session, made once, reaches the handler of the latest render through this.
  definitionHandler.current = openDefinition;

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
                onClick={() => showPanelPage("terminal")}
              >
                {localize("panel.output")}
              </button>
              <button
                type="button"
                className={activePanel === "serial" ? "panel-tab active" : "panel-tab"}
                onClick={() => {
                  showPanelPage("serial");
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
                    ref={attachOutput}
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
          onOpen={(path) => {
            // A click queued while the page was busy can be handled after a project has opened
            // and before this screen is rendered away.
            if (!projectRef.current) void openProject(path);
          }}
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
