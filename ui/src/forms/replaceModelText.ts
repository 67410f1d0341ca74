import type { TextModel } from "../editor/monaco";

/** Puts the text into the model as one undo step of its own; an equal text changes nothing. */
export function replaceModelText(model: TextModel, text: string): void {
  if (model.getValue() === text) return;
  model.pushStackElement();
  model.pushEditOperations([], [{ range: model.getFullModelRange(), text }], () => null);
  model.pushStackElement();
}
