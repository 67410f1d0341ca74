// File-and-line references in terminal output, such as a compiler's main.py:12:5.

import { BIDI_PLACEHOLDER } from "./bidi";

/** Group 1 the path as written, group 2 the line, group 3 the column if any. */
export const FILE_LINK_PATTERN =
  /(?<![\w./\\:-])((?:\/|[A-Za-z]:[\\/])?(?:[\w.-]+[\\/])*[\w.-]+\.(?:py|kpj)):(\d+)(?::(\d+))?/g;

/** What a terminal buffer line offers: its length in cells and each cell's characters and width. */
export interface BufferLineLike {
  readonly length: number;
  getCell(x: number): { getChars(): string; getWidth(): number } | undefined;
}

export interface LineText {
  text: string;
  /** For each UTF-16 code unit of text, the 0-based cell it came from. */
  cellOf: number[];
}

export function lineTextWithCells(line: BufferLineLike): LineText {
  let text = "";
  const cellOf: number[] = [];
  for (let cell = 0; cell < line.length; cell++) {
    const found = line.getCell(cell);
    // Width 0 is the right half of a wide character.
    if (!found || found.getWidth() === 0) continue;
    const chars = found.getChars() || " ";
    text += chars;
    for (let unit = 0; unit < chars.length; unit++) cellOf.push(cell);
  }
  return { text, cellOf };
}

export interface FileLink {
  text: string;
  /** 1-based first and last cell of the link. */
  startColumn: number;
  endColumn: number;
  path: string;
  line: number;
  column: number;
}

/** A terminal buffer: its lines by 0-based index, each saying whether it continues the one above. */
export interface BufferLike {
  getLine(y: number): (BufferLineLike & { readonly isWrapped: boolean }) | undefined;
}

/** The links of buffer line y (0-based). */
export function fileLinks(buffer: BufferLike, y: number): FileLink[] {
  const line = buffer.getLine(y);
  if (!line) return [];
  const { text, cellOf } = lineTextWithCells(line);
  // A reference cut by the wrapping would open the wrong file or line: a match that runs up to a
  // wrapped edge of its line is no link.
  const continues = buffer.getLine(y + 1)?.isWrapped ?? false;
  let lastFilled = -1;
  if (continues) {
    for (let cell = line.length - 1; cell >= 0 && lastFilled < 0; cell--) {
      if (line.getCell(cell)?.getChars()) lastFilled = cell;
    }
  }
  // A reference that held a bidirectional control was drawn in another order than its cells.
  const heldControl = (match: RegExpExecArray) => {
    const start = text.slice(0, match.index).search(/\S*$/);
    const end = match.index + match[0].length + text.slice(match.index + match[0].length).search(/\s|$/);
    return text.slice(start, end).includes(BIDI_PLACEHOLDER);
  };
  return [...text.matchAll(FILE_LINK_PATTERN)]
    .filter((match) => !heldControl(match))
    .map((match) => ({
      text: match[0],
      startColumn: cellOf[match.index] + 1,
      endColumn: cellOf[match.index + match[0].length - 1] + 1,
      path: match[1],
      line: Number(match[2]),
      column: match[3] === undefined ? 1 : Number(match[3]),
    }))
    .filter(
      (link) => !(line.isWrapped && link.startColumn === 1) && !(continues && link.endColumn - 1 >= lastFilled),
    );
}
