import { describe, expect, it } from "vitest";
import { SerialDecoder, formatTimestamp, parseHexInput } from "./serialData";

const bytes = (...values: number[]) => Uint8Array.from(values);
const ascii = (text: string) => new TextEncoder().encode(text);
const AT = new Date(2024, 0, 2, 3, 4, 5, 6);
const STAMP = "\u001b[2m[03:04:05.006]\u001b[0m ";

describe("parseHexInput", () => {
  it.each([
    ["55 AA 01", [0x55, 0xaa, 0x01]],
    ["0x55,0xaa,1", [0x55, 0xaa, 0x01]],
    ["55aa01", [0x55, 0xaa, 0x01]],
    [" 0X0f ,, \t a ", [0x0f, 0x0a]],
    ["F", [0x0f]],
    ["", []],
    ["   ", []],
    ["123", null],
    ["5G", null],
    ["55 -1", null],
  ])("%j gives %j", (input, expected) => {
    const parsed = parseHexInput(input);
    expect(parsed === null ? null : [...parsed]).toEqual(expected);
  });
});

describe("formatTimestamp", () => {
  it("shows the local time with milliseconds, dim, followed by a space", () => {
    expect(formatTimestamp(AT)).toBe(STAMP);
    expect(formatTimestamp(new Date(2024, 0, 2, 23, 59, 59, 999))).toContain("[23:59:59.999]");
  });
});

describe("SerialDecoder text", () => {
  it("shows a character split across chunks once, and drops a leading byte-order mark", () => {
    const decoder = new SerialDecoder();
    expect(decoder.text(bytes(0xef, 0xbb, 0xbf, 0x61, 0xc3), false)).toBe("a");
    expect(decoder.text(bytes(0xa9), false)).toBe("é");
  });

  it("stamps every line begun in a chunk with the chunk's time", () => {
    const decoder = new SerialDecoder();
    const later = new Date(2024, 0, 2, 3, 4, 6, 0);
    expect(decoder.text(ascii("a\nb\n"), true, AT)).toBe(`${STAMP}a\n${STAMP}b\n`);
    // The line feed ended the last chunk, so this one starts a line of its own.
    expect(decoder.text(ascii("c\rd"), true, later)).toBe(`${formatTimestamp(later)}c\rd`);
    // A carriage return does not end a line.
    expect(decoder.text(ascii("e\n"), true, AT)).toBe("e\n");
  });

  it("loses a half-received character at a boundary", () => {
    const decoder = new SerialDecoder();
    expect(decoder.text(bytes(0x61, 0xc3), false)).toBe("a");
    expect(decoder.boundary()).toBe("\n");
    expect(decoder.text(bytes(0xa9), true, AT)).toBe(`${STAMP}\ufffd`);
    expect(decoder.boundary()).toBe("\n");
    expect(decoder.boundary()).toBe("");
  });
});

describe("SerialDecoder hex", () => {
  const twenty = Array.from({ length: 20 }, (_, index) => index);
  const line = (values: number[]) => values.map((value) => `${value.toString(16).toUpperCase().padStart(2, "0")} `).join("");

  it("runs lines on across chunks without stamps, 16 bytes to a line", () => {
    const decoder = new SerialDecoder();
    const shown = decoder.hex(bytes(...twenty.slice(0, 8)), false) + decoder.hex(bytes(...twenty.slice(8)), false);
    expect(shown).toBe(`${line(twenty.slice(0, 16))}\n${line(twenty.slice(16))}`);
    expect(shown.split("\n")[0]).toMatch(/^00 01 .* 0E 0F $/);
  });

  it("starts each chunk on a stamped line of its own with stamps", () => {
    const decoder = new SerialDecoder();
    const first = decoder.hex(bytes(...twenty.slice(0, 8)), true, AT);
    const second = decoder.hex(bytes(...twenty.slice(8)), true, AT);
    expect(first).toBe(`${STAMP}${line(twenty.slice(0, 8))}`);
    expect(second).toBe(`\n${STAMP}${line(twenty.slice(8, 20))}`);
    // A full line ends with a line feed; the next chunk then needs no extra one.
    const full = new SerialDecoder();
    expect(full.hex(bytes(...twenty.slice(0, 16)), true, AT)).toBe(`${STAMP}${line(twenty.slice(0, 16))}\n`);
    expect(full.hex(bytes(0xff), true, AT)).toBe(`${STAMP}FF `);
  });
});
