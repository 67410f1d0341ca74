import { beforeAll, expect, it } from "vitest";
import { loadEnglish } from "../test/english";
import type { FileNode } from "../commands";
import { SETTINGS_TAB_KEY, behindOutsideLink, canonicalTabKey, isFormCapable, tabText } from "./tabs";

beforeAll(loadEnglish);

it.each([
  [
    "an outside file",
    "/usr/lib/korvo/machine.py",
    false,
    "/usr/lib/korvo/machine.py (outside the project, read-only)",
    "machine.py",
  ],
  [
    "a Windows outside file",
    "C:\\korvo\\machine.py",
    false,
    "C:\\korvo\\machine.py (outside the project, read-only)",
    "machine.py",
  ],
  ["the settings form", SETTINGS_TAB_KEY, true, "settings.json", "Settings"],
  ["the settings text", SETTINGS_TAB_KEY, false, "settings.json", "settings.json"],
  ["the project form", "blink.kpj", true, "blink.kpj", "Project Settings"],
  ["the project file as text", "blink.kpj", false, "blink.kpj", "blink.kpj"],
  ["another project file in a folder", "old/other.kpj", false, "other.kpj", "other.kpj"],
  ["a project file", "src/led.py", false, "led.py", "led.py"],
])("%s", (_name, key, formShown, tooltip, label) => {
  expect(tabText(key, "blink.kpj", formShown)).toEqual({ tooltip, label });
});

it.each([
  ["a project file behind a link that leads out", "lib/util.py", false, "util.py"],
  ["the project file behind such a link, as a form", "blink.kpj", true, "Project Settings"],
])("%s", (_name, key, formShown, label) => {
  expect(tabText(key, "blink.kpj", formShown, true)).toEqual({
    tooltip: `${key} (outside the project, read-only)`,
    label,
  });
});

it.each([
  ["the link itself", "extern.py", true],
  ["a file under a linked folder", "lib/deep/util.py", true],
  ["a file under a linked folder inside a folder", "src/vendor/x.py", true],
  ["a file beside the link", "src/led.py", false],
  ["a file the listing does not hold", "hidden/x.py", false],
  ["a folder's own path", "src", false],
])("%s: behind a link that leads out is %j", (_name, key, expected) => {
  const nodes: FileNode[] = [
    { name: "lib", path: "lib", children: null, outside: true },
    {
      name: "src",
      path: "src",
      children: [
        { name: "led.py", path: "src/led.py", children: null },
        { name: "vendor", path: "src/vendor", children: null, outside: true },
      ],
    },
    { name: "extern.py", path: "extern.py", children: null, outside: true },
  ];
  expect(behindOutsideLink(nodes, key)).toBe(expected);
});

it.each([
  [SETTINGS_TAB_KEY, null, true],
  ["blink.kpj", "blink.kpj", true],
  ["blink.kpj", null, false],
  ["old/other.kpj", "blink.kpj", false],
  ["main.py", "blink.kpj", false],
])("isFormCapable of %j with the project file %j is %j", (key, kpj, expected) => {
  expect(isFormCapable(key, kpj)).toBe(expected);
});

it.each([
  ["./x.py", "x.py"],
  ["src//./led.py", "src/led.py"],
  ["src/../main.py", "main.py"],
  ["main.py", "main.py"],
  ["../other/x.py", "../other/x.py"],
  ["/usr/lib/korvo/./machine.py", "/usr/lib/korvo/./machine.py"],
  [SETTINGS_TAB_KEY, SETTINGS_TAB_KEY],
])("the tab key of %j is %j", (path, key) => {
  expect(canonicalTabKey(path)).toBe(key);
});
