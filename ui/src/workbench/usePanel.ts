// The bottom panel: its two pages, the output terminal and the serial monitor, and when they are
// made.

import { useCallback, useEffect, useRef, useState } from "react";
import { afterPaint } from "../afterPaint";
import type { Project } from "../commands";
import { loadEditorWhenUserIsThere } from "../editor/loadEditor";
import type { TerminalHandle } from "../processes/OutputTerminal";

export type Terminals = typeof import("../processes/terminals");
let terminalsLoad: Promise<Terminals> | null = null;
/** The terminals' module, loaded once; a failed load is tried again next time. */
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

/** Input quieter than this is a pause, in which the terminals are made. */
export const INPUT_PAUSE_MS = 300;
/** The terminals are made at the latest this long after the first tab shows... */
export const LONGEST_WAIT_MS = 2000;
/** ...or after the project opened, when no tab shows. */
export const NO_TAB_WAIT_MS = 2000;

const INPUT_EVENTS = ["keydown", "pointerdown", "pointermove", "wheel"] as const;

/** Calls `run` once no key or pointer input has come for `quietMs`, and at the latest after `longestMs`. */
function whenInputPauses(run: () => void, quietMs: number, longestMs: number): () => void {
  let quiet = setTimeout(done, quietMs);
  const longest = setTimeout(done, longestMs);
  function onInput() {
    clearTimeout(quiet);
    quiet = setTimeout(done, quietMs);
  }
  function stop() {
    clearTimeout(quiet);
    clearTimeout(longest);
    for (const name of INPUT_EVENTS) window.removeEventListener(name, onInput, true);
  }
  function done() {
    stop();
    run();
  }
  for (const name of INPUT_EVENTS) window.addEventListener(name, onInput, { capture: true, passive: true });
  return stop;
}

interface Waiter {
  resolve: (terminal: TerminalHandle) => void;
  reject: (reason: unknown) => void;
}

export function usePanel(project: Project | null, tabShown: boolean) {
  // The panel is hidden until the first project opens. Its terminals (about 9 MB of the web
  // process, and the longest step of showing a project) are empty until a task runs, so the
  // project's first file is shown and typed into before they are made, in the user's first pause;
  // a task that starts sooner has them made at once. Once made they stay.
  const [terminals, setTerminals] = useState<Terminals | null>(null);
  const panelMade = useRef(false);
  panelMade.current ||= project !== null;
  const [activePanel, setActivePanel] = useState<PanelPage>("terminal");
  const [serialUnread, setSerialUnread] = useState(false);
  const outputTerminal = useRef<TerminalHandle | null>(null);
  const waiters = useRef<Waiter[]>([]);
  const mounted = useRef(true);

  const terminal = () => outputTerminal.current ?? NO_TERMINAL;

  const makeTerminals = useCallback(() => {
    const load = loadTerminals();
    load.then(
      (module) => mounted.current && setTerminals(module),
      (reason: unknown) => {
        for (const waiter of waiters.current.splice(0)) waiter.reject(reason);
      },
    );
    return load;
  }, []);

  /** Takes the output terminal's handle as it is made; those waiting get it once it has been laid out. */
  const attachOutput = useCallback((handle: TerminalHandle | null) => {
    outputTerminal.current = handle;
    if (!handle) return;
    const waiting = waiters.current.splice(0);
    if (waiting.length > 0) void afterPaint().then(() => waiting.forEach((waiter) => waiter.resolve(handle)));
  }, []);

  /** The output terminal, made now if it is not there yet; rejects when its module can't load. */
  const readyTerminal = (): Promise<TerminalHandle> => {
    const made = outputTerminal.current;
    if (made) return Promise.resolve(made);
    const ready = new Promise<TerminalHandle>((resolve, reject) => waiters.current.push({ resolve, reject }));
    makeTerminals().catch(() => {});
    return ready;
  };

  const showPanelPage = (page: PanelPage) => {
    setActivePanel(page);
    if (project) makeTerminals().catch(() => {});
  };

  const projectOpen = project !== null;
  const made = terminals !== null;
  useEffect(() => {
    if (!projectOpen || made) return;
    const make = () => void makeTerminals().catch(() => {});
    if (tabShown) return whenInputPauses(make, INPUT_PAUSE_MS, LONGEST_WAIT_MS);
    const timer = setTimeout(make, NO_TAB_WAIT_MS);
    return () => clearTimeout(timer);
  }, [projectOpen, made, tabShown]);

  useEffect(() => {
    mounted.current = true;
    // The editor's module is evaluated once the user is at the page, after the first paint, while
    // they pick a project.
    const stopWarming = loadEditorWhenUserIsThere(window, afterPaint());
    return () => {
      mounted.current = false;
      stopWarming();
    };
  }, []);

  return {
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
  };
}
