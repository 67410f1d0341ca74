import { describe, expect, it } from "vitest";
import {
  normalizeRelative,
  basename,
  dirname,
  isAbsolute,
  isWindowsPath,
  joinPath,
  projectRelative,
  projectRelativeFolded,
  relativeInside,
  trimTrailingSeparators,
} from "./paths";

const win = (...parts: string[]) => parts.join("\\");

describe("path helpers", () => {
  it.each([
    ["/home/u/blink/", "blink", "/home/u"],
    ["/", "", ""],
    ["/a", "a", ""],
    ["/a/b/", "b", "/a"],
    ["main.py", "main.py", ""],
    ["src/a.py", "a.py", "src"],
    [win("C:", "proj", "blink.kpj"), "blink.kpj", win("C:", "proj")],
    ["//", "", ""],
  ])("basename and dirname of %j", (path, base, dir) => {
    expect(basename(path)).toBe(base);
    expect(dirname(path)).toBe(dir);
  });

  it.each([
    ["/", "/"],
    ["", ""],
    ["//", ""],
    ["/a\\/", "/a"],
  ])("trimTrailingSeparators of %j", (path, trimmed) => {
    expect(trimTrailingSeparators(path)).toBe(trimmed);
  });

  it.each([
    ["C:", true],
    ["c:/x", true],
    [win("D:", "x"), true],
    ["\\\\server\\share", true],
    ["C:x", false],
    ["1:/x", false],
    ["/home", false],
  ])("isWindowsPath of %j is %j", (path, expected) => {
    expect(isWindowsPath(path)).toBe(expected);
  });

  it.each([
    ["/x", true],
    ["C:\\x", true],
    ["src/a.py", false],
    ["\\x", false],
  ])("isAbsolute of %j is %j", (path, expected) => {
    expect(isAbsolute(path)).toBe(expected);
  });

  it.each([
    ["/home/u/p/", "src/a.py", "/home/u/p/src/a.py"],
    ["/", "x", "/x"],
    [win("C:", "p"), "src/a.py", win("C:", "p", "src", "a.py")],
    ["C:\\p\\\\", "a.py", "C:\\p\\a.py"],
  ])("joinPath of %j and %j", (dir, rel, joined) => {
    expect(joinPath(dir, rel)).toBe(joined);
  });

  it.each([
    ["/home/u/p", "/home/u/p", null],
    ["/home/u/p", "/home/u/p/", null],
    ["/home/u/p", "/home/u/pp/a.py", null],
    ["/home/u/p/", "/home/u/p/src/a.py", "src/a.py"],
    ["/", "/etc/x", "etc/x"],
    [win("C:", "Work", "p"), win("c:", "work", "P", "src", "a.py"), "src/a.py"],
    ["/home/u/P", "/home/u/p/a.py", null],
  ])("relativeInside of %j and %j", (dir, path, expected) => {
    expect(relativeInside(dir, path)).toBe(expected);
  });

  it.each([
    ["/home/u/p", win("src", "a.py"), "src/a.py"],
    ["/home/u/p", "/home/u/p/main.py", "main.py"],
    ["/home/u/p", "/tmp/other.py", null],
  ])("projectRelative of %j and %j", (dir, path, expected) => {
    expect(projectRelative(dir, path)).toBe(expected);
  });
});

describe("normalizeRelative", () => {
  it.each([
    ["main.py", "main.py"],
    ["./main.py", "main.py"],
    ["lib/./util.py", "lib/util.py"],
    ["lib//util.py", "lib/util.py"],
    ["lib/../main.py", "main.py"],
    ["../elsewhere/main.py", null],
    [".", null],
  ])("%s gives %s", (path, expected) => {
    expect(normalizeRelative(path)).toBe(expected);
  });
});

describe("projectRelativeFolded", () => {
  it.each([
    ["/w/blink", "main.py", "main.py"],
    ["/w/blink", "./src//a.py", "src/a.py"],
    ["/w/blink", "../blink/main.py", "main.py"],
    ["/w/blink/", "/w/blink/../blink/main.py", "main.py"],
    ["/w/blink", "src/../../blink/lib/x.py", "lib/x.py"],
    ["/w/./blink", "/w/blink/main.py", "main.py"],
    ["/w/blink", "/../../w/blink/main.py", "main.py"],
    ["/w/blink", "../blinky/main.py", null],
    ["/w/blink", "/w/blink/../other/main.py", null],
    ["/w/blink", "..", null],
    ["/w/blink", "/w/blink/src/..", null],
    [win("C:", "w", "blink"), win("..", "blink", "src", "a.py"), "src/a.py"],
    ["/", "../etc/x.py", "etc/x.py"],
  ])("in %j, %j is %j", (dir, path, expected) => {
    expect(projectRelativeFolded(dir, path)).toBe(expected);
  });
});
