// What the tab bar shows for a tab key.

import type { FileNode } from "../commands";
import { localize } from "../i18n";
import { basename, isAbsolute, normalizeRelative } from "../paths";

/** The settings file's tab; every other key is a file path. */
export const SETTINGS_TAB_KEY = "studio:settings.json";

export interface TabText {
  tooltip: string;
  label: string;
}

/**
 * formShown: the tab is form-capable and shows its form, not its text. outside: the file lies
 * outside the project (an absolute key, or a project path behind a link that leads out).
 */
export function tabText(
  key: string,
  kpj: string | null,
  formShown: boolean,
  outside = isAbsolute(key),
): TabText {
  if (key === SETTINGS_TAB_KEY) {
    return {
      tooltip: "settings.json",
      label: formShown ? localize("common.settings") : "settings.json",
    };
  }
  if (outside) {
    const label = key === kpj && formShown ? localize("common.projectSettings") : basename(key);
    return { tooltip: localize("tab.outside", { path: key }), label };
  }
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

/**
 * Whether a project path is reached through a link that the listing marks as leading out of the
 * project, itself or as one of its folders. The native side refuses writes there; the tab is
 * read-only so that nothing is typed that cannot be saved.
 */
export function behindOutsideLink(nodes: readonly FileNode[], key: string): boolean {
  let level: readonly FileNode[] | null = nodes;
  let prefix = "";
  for (const name of key.split("/")) {
    if (level === null) return false;
    prefix = prefix === "" ? name : `${prefix}/${name}`;
    const node: FileNode | undefined = level.find((candidate) => candidate.path === prefix);
    if (node === undefined) return false;
    if (node.outside) return true;
    level = node.children;
  }
  return false;
}
