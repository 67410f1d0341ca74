import { beforeAll, expect, it } from "vitest";
import { loadEnglish } from "../test/english";
import { SETTINGS_TAB_KEY, canonicalTabKey, isFormCapable, tabText } from "./tabs";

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
