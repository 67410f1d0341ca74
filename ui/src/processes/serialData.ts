// Received serial bytes as terminal text, and the user's hexadecimal input as bytes. Pure: the
// panel owns one decoder and feeds it each chunk as it arrives.

import { localize } from "../i18n";

export const BAUD_RATES: readonly number[] = [9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600];

export interface LineEnding {
  label: string;
  text: string;
}

/** In menu order. */
export const LINE_ENDINGS: Readonly<Record<string, LineEnding>> = {
  none: { label: localize("serial.endingNone"), text: "" },
  lf: { label: "LF", text: "\n" },
  cr: { label: "CR", text: "\r" },
  crlf: { label: "CRLF", text: "\r\n" },
};

const ESC = "\u001b";
const two = (value: number) => String(value).padStart(2, "0");

/** A dim local time stamp such as "[14:03:07.042] ". */
export function formatTimestamp(time: Date): string {
  const clock = `${two(time.getHours())}:${two(time.getMinutes())}:${two(time.getSeconds())}`;
  const millis = String(time.getMilliseconds()).padStart(3, "0");
  return `${ESC}[2m[${clock}.${millis}]${ESC}[0m `;
}

export const dimLine = (text: string) => `${ESC}[2m${text}${ESC}[0m\r\n`;
export const errorLine = (text: string) => `${ESC}[31m${text}${ESC}[0m\r\n`;

const HEX_BYTE = Array.from({ length: 256 }, (_, byte) => `${byte.toString(16).toUpperCase().padStart(2, "0")} `);

// A line feed that has something after it in the same chunk.
const INNER_LINE_FEED = /\n(?=[^])/g;

export class SerialDecoder {
  static readonly HEX_PER_LINE = 16;

  private decoder = new TextDecoder("utf-8");
  atLineStart = true;
  column = 0;

  /**
   * The bytes as UTF-8 text; a character split across chunks waits for its rest. Lines begun in
   * this chunk are stamped with the chunk's arrival time.
   */
  text(bytes: Uint8Array, timestamps: boolean, now: Date = new Date()): string {
    const decoded = this.decoder.decode(bytes, { stream: true });
    if (decoded === "") return "";
    let out = decoded;
    if (timestamps) {
      const stamp = formatTimestamp(now);
      out = decoded.replace(INNER_LINE_FEED, () => `\n${stamp}`);
      if (this.atLineStart) out = stamp + out;
    }
    // A carriage return alone does not end a line.
    this.atLineStart = decoded.endsWith("\n");
    return out;
  }

  /** The bytes as upper-case hexadecimal pairs, 16 to a line. */
  hex(bytes: Uint8Array, timestamps: boolean, now: Date = new Date()): string {
    const parts: string[] = [];
    // With stamps every chunk starts a line of its own, so its stamp tells when it came.
    if (timestamps) parts.push(this.boundary());
    const stamp = timestamps ? formatTimestamp(now) : "";
    for (let index = 0; index < bytes.length; index += 1) {
      if (this.atLineStart && timestamps) parts.push(stamp);
      parts.push(HEX_BYTE[bytes[index]]);
      this.atLineStart = false;
      this.column += 1;
      if (this.column === SerialDecoder.HEX_PER_LINE) {
        parts.push("\n");
        this.column = 0;
        this.atLineStart = true;
      }
    }
    return parts.join("");
  }

  /** Ends the current line, if one is begun, and forgets a half-received character. */
  boundary(): string {
    this.decoder = new TextDecoder("utf-8");
    this.column = 0;
    if (this.atLineStart) return "";
    this.atLineStart = true;
    return "\n";
  }
}

/** Bytes written as hexadecimal pairs ("55 AA 01", "0x55,0xaa,1", "55aa01"), or null. */
export function parseHexInput(text: string): Uint8Array | null {
  const pieces = text
    .replace(/0x/gi, "")
    .replace(/[\s,]+/g, " ")
    .trim()
    .split(" ")
    .filter((piece) => piece !== "");
  const bytes: number[] = [];
  for (const piece of pieces) {
    if (!/^[0-9a-f]+$/i.test(piece)) return null;
    const digits = piece.length === 1 ? `0${piece}` : piece;
    if (digits.length % 2 !== 0) return null;
    for (let index = 0; index < digits.length; index += 2) {
      bytes.push(Number.parseInt(digits.slice(index, index + 2), 16));
    }
  }
  return Uint8Array.from(bytes);
}
