import { expect, it } from "vitest";
import { fixFindWidgetTabOrder } from "./findWidgetTabOrder";

class FakeFindWidget {
  static reveals = 0;
  _domNode = document.createElement("div");
  constructor() {
    this._domNode.innerHTML =
      '<input id="find"><textarea id="replace"></textarea><div id="close" role="button" tabindex="0"></div>' +
      '<span id="toggle" role="checkbox"></span><div id="plain"></div><span id="focusable" tabindex="3"></span>';
  }
  _reveal() {
    FakeFindWidget.reveals += 1;
  }
  _hide() {}
}

const tabIndexes = (widget: FakeFindWidget) =>
  [...widget._domNode.children].map((element) => element.getAttribute("tabindex"));

it("keeps the hidden find widget's controls out of the tab order and gives them back", () => {
  fixFindWidgetTabOrder(FakeFindWidget);
  fixFindWidgetTabOrder(FakeFindWidget);
  const widget = new FakeFindWidget();
  const before = tabIndexes(widget);

  widget._hide();
  // Hiding twice must not remember the -1 as the control's own value.
  widget._hide();
  expect(tabIndexes(widget)).toEqual(["-1", "-1", "-1", "-1", null, "-1"]);

  widget._reveal();
  expect(tabIndexes(widget)).toEqual(before);
  expect(widget._domNode.querySelector("[data-korvo-tabindex]")).toBeNull();
  // Wrapped once although the fix ran twice.
  expect(FakeFindWidget.reveals).toBe(1);
});
