// The bottom panel: its two pages, the output terminal and the serial monitor, and loading them
// at start, ahead of the editor's module.

import { useEffect, useRef, useState } from "react";
import { afterPaint } from "../afterPaint";
import type { Project } from "../commands";
import { loadEditorWhenUserIsThere } from "../editor/loadEditor";
import type { TerminalHandle } from "../processes/OutputTerminal";

export type Terminals = typeof import("../processes/terminals");
let terminalsLoad: Promise<Terminals> | null = null;
/** The terminals' module, loaded once after the first paint; a failed load is tried again next time. */
export function loadTerminals(): Promise<Terminals> {
  terminalsLoad ??= import("../processes/terminals").catch((reason: unknown) => {
    terminalsLoad = null;
    throw reason;
  });
  return terminalsLoad;
}

export type PanelPage = "terminal" | "serial";

const NO_TERMINAL: TerminalHandle = {
  // Nothing waits for a terminal that is not there.
  write: (_text, written) => written?.(),
  clear() {},
  size: () => ({ cols: 80, rows: 24 }),
};

export function usePanel(project: Project | null) {
  // The panel is hidden until the first project opens; its two terminals are loaded and made then,
  // not at start (about 9 MB of the web process). Once made they stay.
  const [terminals, setTerminals] = useState<Terminals | null>(null);
  const panelMade = useRef(false);
  panelMade.current ||= project !== null;
  const [activePanel, setActivePanel] = useState<PanelPage>("terminal");
  const [serialUnread, setSerialUnread] = useState(false);
  const outputTerminal = useRef<TerminalHandle | null>(null);

  const terminal = () => outputTerminal.current ?? NO_TERMINAL;

  useEffect(() => {
    let mounted = true;
    // Loading the terminals, which a project needs, waits for the first paint too. The editor's
    // module comes after them, evaluated once the user is at the page, while they pick a project.
    const terminalsLoaded = afterPaint()
      .then(() => {
        if (mounted) return loadTerminals();
      })
      .catch(() => {});
    const stopWarming = loadEditorWhenUserIsThere(window, terminalsLoaded);
    return () => {
      mounted = false;
      stopWarming();
    };
  }, []);

  return {
    terminals,
    setTerminals,
    panelMade,
    activePanel,
    setActivePanel,
    serialUnread,
    setSerialUnread,
    outputTerminal,
    terminal,
  };
}
