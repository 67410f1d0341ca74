// Imported by the editor's module before the editor's features, whose find-widget patch must find
// ours already in place (see findWidgetTabOrder).

import { FindWidget } from "monaco-editor/editor/contrib/find/browser/findWidget.js";
import { fixFindWidgetTabOrder } from "./findWidgetTabOrder";

fixFindWidgetTabOrder(FindWidget);
