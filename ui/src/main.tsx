// The entry bundle: the native bridge, the command layer, the page's strings and React. The
// workbench and the code editor are loaded only once the strings are in place, because modules
// there translate constants while they load; the editor's module is evaluated after the
// workbench's first render (editor/loadEditor.ts).

import "./bridge";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { errText } from "./commands";
import { loadLanguage } from "./i18n";

export async function bootstrap(): Promise<void> {
  try {
    await loadLanguage();
  } catch (error) {
    // The page still works, showing keys in place of texts.
    console.error(`Can't load the interface language: ${errText(error)}`);
  }

  // The bundler's preload step for this import adds module preloads for the workbench and the
  // editor chunks, then the editor's style sheet and the page's, and waits until both style sheets
  // have loaded before the module is evaluated; a file that fails to load rejects the import.
  const { WorkbenchApp } = await import("./workbench/WorkbenchApp");

  const root = document.getElementById("root");
  if (!root) throw new Error("The page has no #root element");
  createRoot(root).render(
    <StrictMode>
      <WorkbenchApp />
    </StrictMode>,
  );
}

bootstrap().catch((error: unknown) => console.error(`Can't start the page: ${errText(error)}`));
