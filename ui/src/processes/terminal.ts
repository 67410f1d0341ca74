// The one wrapper around the terminal emulator; the output terminal and the serial monitor make
// their terminals here, and unit tests replace this module. The emulator's style sheet is the
// workbench's (WorkbenchApp), which loads before this.

import { FitAddon } from "@xterm/addon-fit";
import { type ITerminalOptions, Terminal } from "@xterm/xterm";
import { showBidiControls } from "./bidi";

export type { IBufferLine, ILink, Terminal } from "@xterm/xterm";

export const TERMINAL_DEFAULTS: Readonly<ITerminalOptions> = {
  disableStdin: true,
  cursorStyle: "bar",
  cursorInactiveStyle: "none",
  fontFamily: 'Menlo, "SF Mono", Consolas, monospace',
  fontSize: 12,
  theme: { background: "#1e1e1e", foreground: "#cccccc" },
};

export interface CreatedTerminal {
  term: Terminal;
  dispose(): void;
}

export function createTerminal(
  host: HTMLElement,
  options: ITerminalOptions,
  onResize?: (cols: number, rows: number) => void,
): CreatedTerminal {
  const term = new Terminal({ ...TERMINAL_DEFAULTS, ...options });
  // The emulator would make hyperlinks of its own from OSC 8 sequences, opened through an English
  // confirm dialog and then nowhere; the sequence is taken and dropped, its text stays plain.
  term.parser.registerOscHandler(8, () => true);
  // Every write passes here, the serial monitor's as well as the output's, so no text reaches the
  // screen with its bidirectional controls.
  const write = term.write.bind(term);
  const bytes = new TextDecoder();
  term.write = (data, callback) =>
    write(showBidiControls(typeof data === "string" ? data : bytes.decode(data, { stream: true })), callback);
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(host);

  // One fit per animation frame; a hidden panel has no height and would fit to nothing.
  let frame = 0;
  const observer = new ResizeObserver(() => {
    cancelAnimationFrame(frame);
    frame = requestAnimationFrame(() => {
      frame = 0;
      if (host.clientHeight === 0) return;
      fit.fit();
      onResize?.(term.cols, term.rows);
    });
  });
  observer.observe(host);

  return {
    term,
    dispose() {
      cancelAnimationFrame(frame);
      observer.disconnect();
      term.dispose();
    },
  };
}
