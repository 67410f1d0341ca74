// The entry bundle: the native bridge, the command layer, the page's strings and React. The
// workbench and the code editor are loaded only once the strings are in place, because modules
// there translate constants while they load; the editor's module is fetched after the
// workbench's first paint and evaluated when a file is about to open (editor/loadEditor.ts).

import "./bridge";
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { errText, getState } from "./commands";
import { linkEditorStyles } from "./editor/editorFiles";
import { loadLanguage } from "./i18n";

export async function bootstrap(): Promise<void> {
  // Asked for with the page's other loads, so that the first paint lists the recent projects: a
  // list drawn a moment later moves under a pointer that is already clicking. A failure, or no
  // answer within a second, leaves it to the workbench, which asks again and shows what failed.
  const state = Promise.race([
    getState().catch(() => null),
    new Promise<null>((resolve) => setTimeout(() => resolve(null), 1000)),
  ]);
  try {
    await loadLanguage();
  } catch (error) {
    // The page still works, showing keys in place of texts.
    console.error(`Can't load the interface language: ${errText(error)}`);
  }

  // The editor's style sheets go first, so that the page's rules win, but unapplied: nothing waits
  // for them (editor/editorFiles.ts). The bundler's preload step for the import then adds a module
  // preload for the workbench and the page's style sheet, and waits until that has loaded before
  // the module is evaluated; a file that fails to load rejects the import.
  linkEditorStyles();
  const [{ WorkbenchApp }, initialState] = await Promise.all([import("./workbench/WorkbenchApp"), state]);

  const root = document.getElementById("root");
  if (!root) throw new Error("The page has no #root element");
  // Rendered at once: a scheduled first render waits behind the browser's next rendering update,
  // about 20 ms here, and the workbench is painted a frame later.
  const reactRoot = createRoot(root);
  flushSync(() =>
    reactRoot.render(
      <StrictMode>
        <WorkbenchApp initialState={initialState} />
      </StrictMode>,
    ),
  );
}

bootstrap().catch((error: unknown) => console.error(`Can't start the page: ${errText(error)}`));
