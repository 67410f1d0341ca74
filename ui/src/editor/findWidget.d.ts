// The editor ships this module without type declarations; only its class is needed here.
declare module "monaco-editor/editor/contrib/find/browser/findWidget.js" {
  export const FindWidget: {
    prototype: {
      _reveal(...args: unknown[]): unknown;
      _hide(...args: unknown[]): unknown;
    };
  };
}
