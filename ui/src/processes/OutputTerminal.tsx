// The build and flash output: a read-only terminal whose file references open in the editor.

import { type Ref, useEffect, useImperativeHandle, useRef } from "react";
import { type Terminal, createTerminal } from "./terminal";
import { fileLinks } from "./terminalLinks";

export interface TerminalHandle {
  /** `written` is called once the terminal has taken the text in (at once without a terminal). */
  write(text: string, written?: () => void): void;
  /** A full reset: screen, scrollback, modes and colours. */
  clear(): void;
  size(): { cols: number; rows: number };
}

export interface OutputTerminalProps {
  ref?: Ref<TerminalHandle>;
  onOpenLocation: (path: string, line: number, column: number) => void;
  onResize: (cols: number, rows: number) => void;
}

export function OutputTerminal(props: OutputTerminalProps) {
  const host = useRef<HTMLDivElement>(null);
  const terminal = useRef<Terminal | null>(null);
  // The terminal is made once; its callbacks reach the props of the latest render through here.
  const latest = useRef(props);
  latest.current = props;

  useImperativeHandle(
    props.ref,
    () => ({
      write: (text, written) => {
        if (terminal.current) terminal.current.write(text, written);
        else written?.();
      },
      clear: () => terminal.current?.reset(),
      size: () => {
        const term = terminal.current;
        return term ? { cols: term.cols, rows: term.rows } : { cols: 80, rows: 24 };
      },
    }),
    [],
  );

  useEffect(() => {
    const created = createTerminal(host.current!, { scrollback: 5000 }, (cols, rows) =>
      latest.current.onResize(cols, rows),
    );
    const { term } = created;
    const provider = term.registerLinkProvider({
      provideLinks(y, answer) {
        const links = fileLinks(term.buffer.active, y - 1).map((link) => ({
          text: link.text,
          range: { start: { x: link.startColumn, y }, end: { x: link.endColumn, y } },
          decorations: { pointerCursor: true, underline: true },
          activate: () => latest.current.onOpenLocation(link.path, link.line, link.column),
        }));
        answer(links.length > 0 ? links : undefined);
      },
    });
    terminal.current = term;
    return () => {
      provider.dispose();
      created.dispose();
      terminal.current = null;
    };
  }, []);

  return <div className="terminal-host" ref={host} />;
}
