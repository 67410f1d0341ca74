// The editor keeps its hidden find widget in the page, so Tab would walk into the invisible find
// box. While the widget is hidden its controls are taken out of the tab order; revealing it gives
// every control back the tab index it had.

const MARK = Symbol.for("korvo-studio.findWidgetTabOrder");
// The editor's features bring a patch of their own that gives the tab indexes back after the widget
// has set its buttons' states, so every button stays at -1 from the second opening on. Its mark,
// set first, keeps it off.
const EDITOR_OWN_PATCH = "__monacoFindWidgetTabIndexPatchApplied";
/** Remembers a control's own tabindex attribute (empty when it had none). */
const REMEMBERED = "data-korvo-tabindex";
const CONTROLS = 'input, textarea, [tabindex], [role="button"], [role="checkbox"]';

interface FindWidgetLike {
  _domNode?: HTMLElement;
}

export interface FindWidgetClass {
  [EDITOR_OWN_PATCH]?: boolean;
  prototype: {
    _reveal(...args: unknown[]): unknown;
    _hide(...args: unknown[]): unknown;
  };
}

export function leaveTabOrder(root: HTMLElement): void {
  for (const control of root.querySelectorAll<HTMLElement>(CONTROLS)) {
    if (!control.hasAttribute(REMEMBERED)) {
      control.setAttribute(REMEMBERED, control.getAttribute("tabindex") ?? "");
    }
    control.tabIndex = -1;
  }
}

export function rejoinTabOrder(root: HTMLElement): void {
  for (const control of root.querySelectorAll<HTMLElement>(`[${REMEMBERED}]`)) {
    const value = control.getAttribute(REMEMBERED)!;
    if (value === "") control.removeAttribute("tabindex");
    else control.setAttribute("tabindex", value);
    control.removeAttribute(REMEMBERED);
  }
}

/**
 * Wraps the widget's show and hide once, however often the page's script is loaded. Runs before
 * the editor's features load, so that theirs is not applied as well.
 */
export function fixFindWidgetTabOrder(widget: FindWidgetClass): void {
  const prototype = widget.prototype as FindWidgetClass["prototype"] & { [MARK]?: true };
  if (prototype[MARK]) return;
  // Too late to keep the editor's own out; a second wrapping would only add to the harm.
  if (widget[EDITOR_OWN_PATCH]) return console.error("korvo: the find widget was patched before the page could");
  widget[EDITOR_OWN_PATCH] = true;
  prototype[MARK] = true;
  const reveal = prototype._reveal;
  const hide = prototype._hide;
  // Given back before the widget shows, so that the tab indexes the widget sets itself while it
  // shows (its buttons' enabled states) win over the remembered ones.
  prototype._reveal = function (this: FindWidgetLike, ...args: unknown[]) {
    if (this._domNode) rejoinTabOrder(this._domNode);
    return reveal.apply(this, args);
  };
  prototype._hide = function (this: FindWidgetLike, ...args: unknown[]) {
    const result = hide.apply(this, args);
    if (this._domNode) leaveTabOrder(this._domNode);
    return result;
  };
}
