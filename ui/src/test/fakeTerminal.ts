// Stands in for the terminal wrapper (../processes/terminal) in jsdom, where the real terminal
// can't open. It keeps what was written since the last reset.

import type { BufferLineLike } from "../processes/terminalLinks";

interface LinkProvider {
  provideLinks(y: number, answer: (links: FakeLink[] | undefined) => void): void;
}
export interface FakeLink {
  text: string;
  range: { start: { x: number; y: number }; end: { x: number; y: number } };
  decorations: { pointerCursor: boolean; underline: boolean };
  activate(): void;
}

function bufferLine(text: string): BufferLineLike & { isWrapped: boolean } {
  const chars = [...text];
  return {
    isWrapped: false,
    length: chars.length,
    getCell: (x) =>
      chars[x] === undefined ? undefined : { getChars: () => chars[x], getWidth: () => 1 },
  };
}

export class FakeTerm {
  output = "";
  cols = 100;
  rows = 30;
  disposed = false;
  providers: LinkProvider[] = [];
  constructor(
    readonly host: HTMLElement,
    readonly options: Record<string, unknown>,
    readonly onResize?: (cols: number, rows: number) => void,
  ) {}
  writes = 0;
  /** While set, write callbacks wait for written(); otherwise they run at once. */
  holdWrites = false;
  private unwritten: (() => void)[] = [];
  write(text: string, callback?: () => void) {
    this.writes += 1;
    this.output += text;
    if (!callback) return;
    if (this.holdWrites) this.unwritten.push(callback);
    else callback();
  }
  /** The terminal takes in everything written so far. */
  written() {
    const callbacks = this.unwritten;
    this.unwritten = [];
    for (const callback of callbacks) callback();
  }
  reset() {
    this.output = "";
  }
  /** Lines as the screen shows them, colour sequences removed. */
  get lines() {
    return this.output.replace(/\u001b\[[0-9;]*m/g, "").split("\r\n");
  }
  get buffer() {
    return {
      active: {
        getLine: (y: number) => (y < this.lines.length ? bufferLine(this.lines[y]) : undefined),
      },
    };
  }
  registerLinkProvider(provider: LinkProvider) {
    this.providers.push(provider);
    return {
      dispose: () => (this.providers = this.providers.filter((other) => other !== provider)),
    };
  }
  /** The links the terminal would draw on 1-based line y. */
  linksOn(y: number): FakeLink[] {
    let found: FakeLink[] = [];
    for (const provider of this.providers)
      provider.provideLinks(y, (links) => (found = [...found, ...(links ?? [])]));
    return found;
  }
  /** The host changed size. */
  resize(cols: number, rows: number) {
    this.cols = cols;
    this.rows = rows;
    this.onResize?.(cols, rows);
  }
}

export const terminals: FakeTerm[] = [];

export const TERMINAL_DEFAULTS = {};

export function createTerminal(
  host: HTMLElement,
  options: Record<string, unknown>,
  onResize?: (cols: number, rows: number) => void,
) {
  const term = new FakeTerm(host, options, onResize);
  terminals.push(term);
  return {
    term,
    dispose: () => {
      term.disposed = true;
    },
  };
}
