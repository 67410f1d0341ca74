// The page looks its texts up itself in the table that the native side chose at start; the table
// is fetched once and never changes while the page lives.

import { getLanguage } from "./commands";

let strings: Readonly<Record<string, string>> = {};
let languageId = "en";

/**
 * The code editor's own message bundles by its locale id. Each one is a script that fills the
 * editor's message table, so it must have run before any editor module is evaluated.
 */
export const editorMessageBundles: Readonly<Record<string, () => Promise<unknown>>> = {
  "zh-cn": () => import("monaco-editor/nls/lang/zh-cn.js"),
  ja: () => import("monaco-editor/nls/lang/ja.js"),
  es: () => import("monaco-editor/nls/lang/es.js"),
};

export async function loadLanguage(): Promise<void> {
  const language = await getLanguage();
  strings = language.strings;
  languageId = language.id;
  document.documentElement.lang = language.id;
  if (Object.hasOwn(editorMessageBundles, language.monaco)) {
    await editorMessageBundles[language.monaco]();
  }
}

/** The language id of the table in use; "en" until `loadLanguage` has succeeded. */
export function currentLanguage(): string {
  return languageId;
}

const placeholder = /\{(\w+)\}/g;

/**
 * The text for an i18n key (the key itself when the table has none), with each {name} placeholder
 * that has a value in params replaced in a single pass; inserted values are not scanned again.
 */
export function localize(key: string, params?: Readonly<Record<string, unknown>>): string {
  // Own entries only: a key or a name such as "constructor" must not find the object's prototype.
  const entry = Object.hasOwn(strings, key) ? strings[key] : undefined;
  const text = entry ?? key;
  if (!params) return text;
  return text.replace(placeholder, (whole, name: string) => {
    const value = Object.hasOwn(params, name) ? params[name] : undefined;
    return value === undefined || value === null ? whole : String(value);
  });
}

const isMac = typeof navigator !== "undefined" && navigator.platform.startsWith("Mac");

/** A keyboard shortcut written the platform's way: "⌘S" on a Mac, "Ctrl+S" elsewhere. */
export function shortcutLabel(key: string): string {
  return isMac ? `⌘${key}` : `Ctrl+${key}`;
}
