// The output terminal and the serial monitor, loaded as one chunk with the terminal emulator, which
// is most of the workbench's script: their panel is hidden until a project opens, so the first
// paint does not wait for them (workbench/usePanel.ts). The emulator's style sheet stays in the
// workbench's, before the page's own.

export { OutputTerminal } from "./OutputTerminal";
export { SerialMonitor } from "./SerialMonitor";
