// What the tab bar shows for a tab key.

import { localize } from "../i18n";
import { basename, isAbsolute, normalizeRelative } from "../paths";

/** The settings file's tab; every other key is a file path. */
export const SETTINGS_TAB_KEY = "studio:settings.json";

export interface TabText {
  tooltip: string;
  label: string;
}

/** formShown: the tab is form-capable and shows its form, not its text. */
export function tabText(key: string, kpj: string | null, formShown: boolean): TabText {
  if (key === SETTINGS_TAB_KEY) {
    return {
      tooltip: "settings.json",
      label: formShown ? localize("common.settings") : "settings.json",
    };
  }
  if (isAbsolute(key))
    return { tooltip: localize("tab.outside", { path: key }), label: basename(key) };
  if (key === kpj && formShown)
    return { tooltip: basename(key), label: localize("common.projectSettings") };
  return { tooltip: basename(key), label: basename(key) };
}

/** The settings tab and the project file's tab can show a form in place of their text. */
export function isFormCapable(key: string, kpj: string | null): boolean {
  return key === SETTINGS_TAB_KEY || (kpj !== null && key === kpj);
}

/**
 * One key per file, however its path was written: "./x.py" and "src/../x.py" name the tab of x.py.
 * A path that leaves the project stays as given, so that reading it fails with its own message.
 */
export function canonicalTabKey(key: string): string {
  if (key === SETTINGS_TAB_KEY || isAbsolute(key)) return key;
  return normalizeRelative(key) ?? key;
}
