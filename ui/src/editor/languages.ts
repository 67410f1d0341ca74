// Which editor language and which display name a file gets, by its extension.

import { localize } from "../i18n";

export interface LanguageRow {
  id: string;
  name: string;
}

// Project files are TOML, but the editor's TOML-like highlighting is its "ini" language.
export const languageByExtension: Readonly<Record<string, LanguageRow>> = {
  py: { id: "python", name: "Python" },
  kpj: { id: "ini", name: "TOML" },
  toml: { id: "ini", name: "TOML" },
  json: { id: "json", name: "JSON" },
  md: { id: "markdown", name: "Markdown" },
  c: { id: "cpp", name: "C" },
  h: { id: "cpp", name: "C" },
};

function rowOf(path: string): LanguageRow | undefined {
  const extension = path.slice(path.lastIndexOf(".") + 1).toLowerCase();
  return Object.hasOwn(languageByExtension, extension) ? languageByExtension[extension] : undefined;
}

export function editorLanguageId(path: string): string {
  return rowOf(path)?.id ?? "plaintext";
}

export function languageDisplayName(path: string): string {
  return rowOf(path)?.name ?? localize("editor.plainText");
}

/** The 1-based UTF-16 column of a 1-based column counted in UTF-8 bytes, as compilers report. */
export function utf16Column(lineText: string, byteColumn: number): number {
  let bytes = 0;
  let units = 0;
  while (units < lineText.length && bytes < byteColumn - 1) {
    const point = lineText.codePointAt(units)!;
    bytes += point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
    units += point > 0xffff ? 2 : 1;
  }
  return units + 1;
}
