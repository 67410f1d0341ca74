// Bidirectional controls in terminal output. Drawn as they are, an override reverses the text
// after it, so the line shows one file name while its cells, and the link found in them, hold
// another. Both terminals show each control as a visible placeholder instead.

/** The embeddings, overrides and isolates, and the marks that steer the order of what follows. */
export const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

/** One cell wide in every font; a reference that holds it is no link. */
export const BIDI_PLACEHOLDER = "\uFFFD";

export function showBidiControls(text: string): string {
  return text.replace(BIDI_CONTROLS, BIDI_PLACEHOLDER);
}
