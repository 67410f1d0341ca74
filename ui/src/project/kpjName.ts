// The page's check of a project-file name; the native side checks the same rules again.

import { localize } from "../i18n";

/** The reason the name can't be a project file, or nothing. */
export function validateKpjName(name: string): string | undefined {
  if (name === "") return localize("kpj.empty");
  if (!name.endsWith(".kpj")) return localize("kpj.extension");
  const stem = name.slice(0, -".kpj".length);
  if (stem === "") return localize("kpj.noName");
  if (stem.startsWith(".")) return localize("kpj.dot");
  if (/[/\\:\p{Cc}]/u.test(stem)) return localize("kpj.chars");
  return undefined;
}
