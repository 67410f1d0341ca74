// The real find widget's show and hide, with both patches that could wrap them: ours, loaded first,
// and the one the editor's features bring.

import { expect, it } from "vitest";

await import("./findWidgetSetup");
await import("monaco-editor/features/find/register.js");
const { FindWidget } = await import("monaco-editor/editor/contrib/find/browser/findWidget.js");

/** A widget with the real show and hide; the parts they call that need a whole editor are stubs. */
function widget() {
  const domNode = document.createElement("div");
  domNode.innerHTML = '<input id="find"><div role="button" id="next"></div><div role="button" id="close"></div>';
  const self = Object.assign(Object.create(FindWidget.prototype), {
    _domNode: domNode,
    _isVisible: false,
    _revealTimeouts: [],
    _toggleSelectionFind: { checked: false },
    _findInput: { clearMessage() {}, validate() {} },
    _codeEditor: {
      getSelection: () => null,
      getOption: () => ({ autoFindInSelection: "never", seedSearchStringFromSelection: "never" }),
      layoutOverlayWidget() {},
      focus() {},
    },
    _tryUpdateWidgetWidth() {},
    _showViewZone() {},
    _removeViewZone() {},
    _updateFindInputAriaLabel() {},
    // As the widget's buttons do: enabled while the widget shows, out of the tab order otherwise.
    _updateButtons(this: { _isVisible: boolean }) {
      for (const button of domNode.querySelectorAll<HTMLElement>('[role="button"]')) {
        button.tabIndex = this._isVisible ? 0 : -1;
      }
    },
  });
  const tabIndexes = () => [...domNode.children].map((element) => element.getAttribute("tabindex"));
  return { self, tabIndexes };
}

it("reaches the find box's buttons with Tab at every opening, and none while it is hidden", () => {
  const { self, tabIndexes } = widget();
  const opened: Array<Array<string | null>> = [];
  const closed: Array<Array<string | null>> = [];
  for (let round = 0; round < 3; round++) {
    self._reveal();
    opened.push(tabIndexes());
    self._hide(false);
    closed.push(tabIndexes());
  }
  expect(opened).toEqual(Array(3).fill([null, "0", "0"]));
  expect(closed).toEqual(Array(3).fill(["-1", "-1", "-1"]));
});
