// Component tests read the English texts, as a user of the English table sees them.

import { loadLanguage } from "../i18n";
import table from "../../../locales/en.json?raw";
import { fakeNative } from "./fakeNative";

export const english: Record<string, string> = JSON.parse(table);

/** Loads the English table into the page's localization (it stays for the test file). */
export async function loadEnglish(): Promise<void> {
  fakeNative(() => ({ ok: { id: "en", monaco: "", strings: english } }));
  await loadLanguage();
}
