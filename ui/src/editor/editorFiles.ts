// Where the built code editor's chunk and style sheets are. The build writes their names in place
// of the identifier below (vite.config.ts); in development and tests there are none.
//
// The editor's style sheets come before the page's, so that the page's rules win where both apply.
// The bootstrap links them there, disabled: the first render neither waits for their 170 KB nor
// matches against them, and the page's own elements use none of their classes. They are enabled,
// in the same place, as the editor's module is evaluated, and the module is handed out once they
// apply (loadEditor.ts).

declare const __KORVO_EDITOR_FILES__: { script: string; styles: string[] } | undefined;

export const editorFiles =
  typeof __KORVO_EDITOR_FILES__ === "undefined" ? null : __KORVO_EDITOR_FILES__;

/** The attribute that marks the editor's style sheet links. */
export const EDITOR_STYLES_ATTRIBUTE = "data-editor-styles";

/** Links the editor's style sheets, disabled, at the end of the head. */
export function linkEditorStyles(styles: readonly string[] = editorFiles?.styles ?? []): void {
  for (const href of styles) {
    const link = document.createElement("link");
    link.rel = "stylesheet";
    link.disabled = true;
    link.href = href;
    link.setAttribute(EDITOR_STYLES_ATTRIBUTE, "");
    document.head.append(link);
  }
}
