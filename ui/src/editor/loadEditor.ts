// The code editor's module is several MiB of script and takes longer to evaluate than everything
// else the page runs at start. The workbench renders without it and loads it when a file is about
// to open (a project opening, a tab), after the next paint; whatever needs the editor awaits it.
// Its style sheets are linked from the start but applied only then (editorFiles.ts).
// A load that fails (a page file that could not be read) is tried again by the next open, as the
// terminals' chunk is: otherwise no file could be opened until the program restarts.

import { afterPaint } from "../afterPaint";
import { EDITOR_STYLES_ATTRIBUTE, editorFiles } from "./editorFiles";
import type * as EditorModule from "./monaco";

export type Editor = typeof EditorModule;

let loaded: Editor | null = null;
let loading: Promise<Editor> | null = null;
let preloaded = false;
let settle: (module: Editor) => void;
const settled = new Promise<Editor>((resolve) => {
  settle = resolve;
});
/** Style sheet links whose load failed: an element fires its error only once. */
const failedStyles = new WeakSet<HTMLLinkElement>();

/** Enables the editor's style sheets where they are; settles once all apply. */
function applyEditorStyles(): Promise<unknown> {
  const links = [...document.querySelectorAll<HTMLLinkElement>(`link[${EDITOR_STYLES_ATTRIBUTE}]`)];
  return Promise.all(
    links.map((link) => {
      if (failedStyles.has(link)) {
        // A new element in the same place fetches the sheet again and keeps the cascade's order.
        const fresh = link.cloneNode() as HTMLLinkElement;
        link.replaceWith(fresh);
        link = fresh;
      }
      const applied = link.sheet
        ? Promise.resolve()
        : new Promise<void>((resolve, reject) => {
            link.addEventListener("load", () => resolve(), { once: true });
            link.addEventListener(
              "error",
              () => {
                failedStyles.add(link);
                reject(new Error(`Can't load the style sheet ${link.href}`));
              },
              { once: true },
            );
          });
      link.disabled = false;
      return applied;
    }),
  );
}

/** Fetches the editor's module after the next paint without evaluating it, once. */
export function preloadEditor(): void {
  if (preloaded || !editorFiles) return;
  preloaded = true;
  const { script } = editorFiles;
  void afterPaint().then(() => {
    const link = document.createElement("link");
    link.rel = "modulepreload";
    link.href = script;
    document.head.append(link);
  });
}

/**
 * Starts evaluating the editor's module after the next paint (at once with `paintFirst` false, for
 * a caller that has rendered nothing new); every call gets its module. While a load runs, calls
 * share it; after one failed, the next call starts another.
 */
export function loadEditor(paintFirst = true): Promise<Editor> {
  loading ??= (paintFirst ? afterPaint() : Promise.resolve())
    // The module needs no style to evaluate, only the editor made from it does: the sheets load
    // meanwhile, and the module is handed out once both are done.
    .then(() => Promise.all([import("./monaco"), applyEditorStyles()]))
    .then(([module]) => module)
    .then(
      (module) => {
        loaded = module;
        settle(module);
        return module;
      },
      (reason: unknown) => {
        loading = null;
        throw reason;
      },
    );
  // The failure goes to every caller; one that only starts the load leaves no unhandled rejection.
  loading.catch(() => {});
  return loading;
}

/** The editor's module once a load started by somebody has succeeded; starts nothing itself. */
export function editorLoaded(): Promise<Editor> {
  return settled;
}

/** The editor's module if it has loaded, else null. */
export function loadedEditor(): Editor | null {
  return loaded;
}

// Signs that someone is at the page; a key press or the pointer over it.
const PRESENCE_EVENTS = ["pointerover", "pointermove", "pointerdown", "keydown"] as const;

/**
 * Starts loading the editor's module once the user is at the page, after `first` has settled: an
 * untouched welcome screen stays small, and a user picking a project finds the editor evaluated
 * when it opens instead of evaluating alongside the opening. Returns a function that stops waiting.
 */
export function loadEditorWhenUserIsThere(target: EventTarget, first: Promise<unknown>): () => void {
  let waiting = true;
  const stop = () => {
    waiting = false;
    for (const name of PRESENCE_EVENTS) target.removeEventListener(name, onPresence, true);
  };
  function onPresence() {
    stop();
    // What `first` waits for has been painted by then, and the welcome screen renders nothing new.
    void first.catch(() => {}).then(() => loadEditor(false).catch(() => {}));
  }
  for (const name of PRESENCE_EVENTS) target.addEventListener(name, onPresence, { capture: true, passive: true });
  return () => {
    if (waiting) stop();
  };
}
