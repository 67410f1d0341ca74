import { describe, expect, it } from "vitest";
import { editorLanguageId, languageDisplayName, utf16Column } from "./languages";

describe("languages by extension", () => {
  it.each([
    ["main.PY", "python", "Python"],
    ["blink.kpj", "ini", "TOML"],
    ["studio:settings.json", "json", "JSON"],
    ["src/drv.h", "cpp", "C"],
    ["README", "plaintext", "editor.plainText"],
    ["archive.tar.gz", "plaintext", "editor.plainText"],
    ["x.constructor", "plaintext", "editor.plainText"],
  ])("%s is %s, shown as %s", (path, id, name) => {
    expect(editorLanguageId(path)).toBe(id);
    expect(languageDisplayName(path)).toBe(name);
  });
});

describe("utf16Column", () => {
  it.each([
    ["é=1", 3, 2],
    ["é=1", 2, 2],
    ["ab", 10, 3],
    ["ab", 1, 1],
    ["ab", 0, 1],
    ["ab", -5, 1],
    ["😀x", 5, 3],
    ["😀x", 6, 4],
    ["€a", 4, 2],
    ["жжжx", 7, 4],
    ["αβγ=1", 8, 5],
    ["", 7, 1],
  ])("in %j byte column %d is column %d", (line, bytes, column) => {
    expect(utf16Column(line, bytes)).toBe(column);
  });
});
