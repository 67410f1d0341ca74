import { Terminal } from "@xterm/xterm";
import { describe, expect, it } from "vitest";
import { type BufferLineLike, fileLinks, lineTextWithCells } from "./terminalLinks";

const WIDE = /[\u1100-\u115f\u2e80-\ua4cf\uac00-\ud7a3\uf900-\ufaff\uff00-\uff60]/u;

/** A buffer line as the terminal lays text out: a wide character takes two cells. */
function bufferLine(text: string, trailingEmpty = 0): BufferLineLike {
  const cells: Array<{ chars: string; width: number }> = [];
  for (const char of text) {
    if (WIDE.test(char)) cells.push({ chars: char, width: 2 }, { chars: "", width: 0 });
    else cells.push({ chars: char, width: 1 });
  }
  for (let i = 0; i < trailingEmpty; i++) cells.push({ chars: "", width: 1 });
  return {
    length: cells.length,
    getCell: (x) => {
      const cell = cells[x];
      return cell && { getChars: () => cell.chars, getWidth: () => cell.width };
    },
  };
}

describe("lineTextWithCells", () => {
  it("skips the right halves of wide characters and counts a surrogate pair as one cell", () => {
    expect(lineTextWithCells(bufferLine("a漢b😀c", 2))).toEqual({
      text: "a漢b😀c  ",
      cellOf: [0, 1, 3, 4, 4, 5, 6, 7],
    });
  });
});

describe("file links", () => {
  const links = (text: string) =>
    fileLinks({ getLine: (y) => (y === 0 ? { ...bufferLine(text), isWrapped: false } : undefined) }, 0).map(({ path, line, column, startColumn, endColumn }) => [
      path,
      line,
      column,
      startColumn,
      endColumn,
    ]);

  it.each([
    ["a path and a line, column 1", "error src/app.py:3", [["src/app.py", 3, 1, 7, 18]]],
    ["a path, a line and a column", "src/app.py:3:7 bad", [["src/app.py", 3, 7, 1, 14]]],
    ["a project file", "blink.kpj:2: unknown key", [["blink.kpj", 2, 1, 1, 11]]],
    ["a traceback line", 'File "main.py", line 3', []],
    [
      "a Windows drive path",
      "C:\\work\\blink\\main.py:10:2",
      [["C:\\work\\blink\\main.py", 10, 2, 1, 26]],
    ],
    ["an absolute path", "/home/u/p/main.py:4:1:", [["/home/u/p/main.py", 4, 1, 1, 21]]],
    ["not inside a longer token", "x/y:main.py:3", []],
    ["only after an accented letter", "/home/é/main.py:3", [["/main.py", 3, 1, 8, 17]]],
    ["only after a space", "/my proj/main.py:3", [["proj/main.py", 3, 1, 5, 18]]],
    ["another extension", "main.c:3:1", []],
    [
      "two links",
      "a.py:1 b.py:2:5",
      [
        ["a.py", 1, 1, 1, 6],
        ["b.py", 2, 5, 8, 15],
      ],
    ],
    ["after wide characters", "漢字 main.py:3:5", [["main.py", 3, 5, 6, 16]]],
  ])("%s", (_name, text, expected) => {
    expect(links(text)).toEqual(expected);
  });

});

describe("file links in a terminal that wraps at 20 columns", () => {
  // The terminal's own buffer: its wrapping, not ours, decides where a line continues.
  async function screen(output: string) {
    const term = new Terminal({ cols: 20, rows: 6, allowProposedApi: true });
    await new Promise<void>((done) => term.write(output, done));
    const buffer = term.buffer.active;
    const rows: Array<Array<[string, number, number, number, number]>> = [];
    for (let y = 0; y < 4; y++) {
      rows.push(
        fileLinks(buffer, y).map(({ path, line, column, startColumn, endColumn }) => [
          path,
          line,
          column,
          startColumn,
          endColumn,
        ]),
      );
    }
    term.dispose();
    return rows;
  }

  it.each([
    ["a path cut in its name", "0123456789lib/x/src/main.py:3:1", [[], [], [], []]],
    ["a line number cut in two", "error at main.py:12345:6", [[], [], [], []]],
    ["a directory cut in two", "error: we now see src/app.py:3", [[], [], [], []]],
    ["a reference between two wraps", `${"x".repeat(20)}yy main.py:3 zzzzzzztail`, [[], [["main.py", 3, 1, 4, 12]], [], []]],
    ["a reference that ends before the edge", "ok main.py:3 then more text", [[["main.py", 3, 1, 4, 12]], [], [], []]],
    ["a reference inside a continuation", `${"x".repeat(20)}a main.py:3 more`, [[], [["main.py", 3, 1, 3, 11]], [], []]],
    ["a line that ends at the edge without wrapping", "1234567 src/app.py:3\r\nnext line", [[["src/app.py", 3, 1, 9, 20]], [], [], []]],
    ["a continuation that starts with its own line", "0123456789abcdefghij\r\nmain.py:4:2", [[], [["main.py", 4, 2, 1, 11]], [], []]],
  ])("%s", async (_name, output, expected) => {
    expect(await screen(output)).toEqual(expected);
  });
});
