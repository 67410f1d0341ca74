// The build-and-flash sequence behind the toolbar and Ctrl+B / Ctrl+U: save, clear the output,
// run the steps one after the other; and the chosen flash mode.

import { type MutableRefObject, useRef, useState } from "react";
import * as native from "../commands";
import type { Project, State, TaskKind } from "../commands";
import type { TerminalHandle } from "../processes/OutputTerminal";
import { runTaskStep } from "./taskSequence";
import type { Notices } from "./useNotice";
import type { PanelPage } from "./usePanel";

export interface TaskSequenceInput {
  projectRef: MutableRefObject<Project | null>;
  appStateRef: MutableRefObject<State | null>;
  setAppState: (state: State | null) => void;
  saveAll: () => Promise<boolean>;
  setActivePanel: (page: PanelPage) => void;
  /** The output terminal, made if it is not there yet. */
  readyTerminal: () => Promise<TerminalHandle>;
  notices: Pick<Notices, "noticeFailure">;
}

export function useTaskSequence({
  projectRef,
  appStateRef,
  setAppState,
  saveAll,
  setActivePanel,
  readyTerminal,
  notices,
}: TaskSequenceInput) {
  const { noticeFailure } = notices;
  const [running, setRunning] = useState<TaskKind | null>(null);
  const sequenceBusy = useRef(false);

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
      let output: TerminalHandle;
      try {
        output = await readyTerminal();
      } catch (reason) {
        noticeFailure(reason);
        return;
      }
      output.clear();
      setRunning(kinds[kinds.length - 1]);
      for (const [index, kind] of kinds.entries()) {
        if (index > 0) output.write("\r\n");
        if (!(await runTaskStep(output, kind))) break;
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

  return { running, build, flash, chooseFlashMode, stopRunningTask };
}
