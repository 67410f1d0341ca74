// One wrapper per native command. A wrapper only packs its parameters into the command's
// arguments object and returns the bridge's promise as it is: no catching, retrying or reshaping.

import { EventChannel, type UnlistenFn, invoke, listen } from "./bridge";

export type JsonValue =
  | string
  | number
  | boolean
  | null
  | JsonValue[]
  | { [key: string]: JsonValue };
export type JsonObject = { [key: string]: JsonValue };

// --- Records -------------------------------------------------------------------------------------

export interface CurrentLanguage {
  id: string;
  /** The code editor's locale id; empty for the built-in English table. */
  monaco: string;
  strings: Record<string, string>;
}

export interface LanguageEntry {
  id: string;
  name: string;
}

export interface SettingsFile {
  path: string;
  text: string;
}

export interface KorvoCommand {
  program: string;
  args: string[];
  env: Record<string, string>;
}

export interface Settings {
  korvo: KorvoCommand;
  toolchain: string;
  probeRs: string;
  language: string;
}

export interface State {
  recent: string[];
  flashOnly: boolean;
}

/** Paths of the tools shipped with the program, null where one is not shipped. */
export interface ShippedTools {
  korvo: string | null;
  toolchain: string | null;
  probeRs: string | null;
}

export interface Project {
  dir: string;
  kpj: string;
  name: string;
  chip: string;
  entry: string;
  buildPath: string;
}

export interface FileNode {
  name: string;
  /** Relative to the project directory, "/"-separated. */
  path: string;
  /** Null for anything that is not a directory. */
  children: FileNode[] | null;
  /** Present on a link whose real location lies outside the project: writes there are refused. */
  outside?: true;
  /**
   * Present when the name, or a folder's above it, is not UTF-8: the path shows it with U+FFFD and
   * cannot name the file back, so it is not opened (and more than one node may carry that path).
   */
  notUtf8?: true;
}

export interface NewProject {
  dir: string;
  kpj: string;
  chip: string;
  rcc: JsonObject;
}

export interface Build {
  optimize: string;
  debug: boolean;
  jobs: number;
  stackSize: number;
  heapSize: number;
  cFlags: string[];
  ldFlags: string[];
}

export interface KpjSettings {
  chip: string;
  entry: string;
  /** Given to `writeKpj`, null or absent leaves the file's clock table as it is. */
  rcc?: JsonObject | null;
  build: Build;
}

/** What `parseKpj` answers: the clock table is always there. */
export type ParsedKpjSettings = KpjSettings & { rcc: JsonObject };

export interface ChipInfo {
  name: string;
  package: string;
  flash_kb: number;
  ram_kb: number;
  /** Key of this chip's limits in `ChipCatalog.clock`. */
  line: string;
  lse: boolean;
  pins: number;
}

export type Range = [number, number];

export interface ClockLimits {
  tree: string;
  hsi_hz: number;
  lsi_hz: number;
  lse_hz: number;
  hse_range: Range;
  max_sysclk: number;
  max_apb1: number;
  max_apb2: number;
  ahb_div: number[];
  apb_div: number[];
  flash_latency: number[];
  pll_input_range: Range;
  hse_pre_div?: number[];
  pll_mul?: number[];
  pll_output_range?: Range;
  pll2?: { pre_div: number[]; mul: number[]; input_range: Range; output_range: Range };
  pll_m_range?: Range;
  pll_n_range?: Range;
  pll_q_range?: Range;
  vco_range?: Range;
  pll_p?: number[];
  min_pll_output?: number;
  max_pll_q_output?: number;
  overdrive_above?: number;
  max_apb1_overdrive?: number;
  max_apb2_overdrive?: number;
  scales?: Array<[number, number]>;
}

export interface ChipCatalog {
  version: string;
  chips: ChipInfo[];
  clock: Record<string, ClockLimits>;
  /** The newest korvo version this program knows. */
  maxKorvo: string;
  newer: boolean;
}

export interface SerialPortEntry {
  name: string;
  description: string;
}

export type TaskKind = "build" | "flash";

export type TaskEvent =
  | { kind: "output"; data: string }
  | { kind: "exit"; code: number; signal: string | null; success: boolean };

export type SerialEvent =
  | { kind: "data"; bytes: number[] }
  /** The page fell behind and the native side let go of this many of the oldest bytes. */
  | { kind: "dropped"; count: number }
  | { kind: "lost"; error: string };

export type LspEvent =
  | { kind: "message"; text: string }
  | { kind: "exit"; code: number | null; stderr: string; error?: string };

// --- Commands ------------------------------------------------------------------------------------

export const getLanguage = () => invoke<CurrentLanguage>("get_language");
export const listLanguages = () => invoke<LanguageEntry[]>("list_languages");

export const readSettingsFile = () => invoke<SettingsFile>("read_settings_file");
export const writeSettingsFile = (text: string) => invoke<null>("write_settings_file", { text });
export const parseSettings = (text: string) => invoke<Settings>("parse_settings", { text });
/** Answers the new text of settings.json. */
export const writeSettings = (text: string, settings: Settings) =>
  invoke<string>("write_settings", { text, settings });

export const getState = () => invoke<State>("get_state");
export const setFlashOnly = (flashOnly: boolean) => invoke<null>("set_flash_only", { flashOnly });
export const bundledTools = () => invoke<ShippedTools>("bundled_tools");
/** Never settles: the process restarts. */
export const restartApp = () => invoke<never>("restart_app");

export const openProject = (path: string) => invoke<Project>("open_project", { path });
export const listFiles = () => invoke<FileNode[]>("list_files");
export const readFile = (path: string) => invoke<string>("read_file", { path });
export const readSource = (path: string) => invoke<string>("read_source", { path });
export const writeFile = (path: string, content: string) =>
  invoke<null>("write_file", { path, content });
export const createFile = (path: string) => invoke<null>("create_file", { path });
/** Answers the new project file's path. */
export const createProject = (project: NewProject) => invoke<string>("create_project", { project });
export const renameProject = (kpj: string) => invoke<Project>("rename_project", { kpj });

export const parseKpj = (text: string) => invoke<ParsedKpjSettings>("parse_kpj", { text });
/** Answers the edited project-file text. */
export const writeKpj = (text: string, settings: KpjSettings) =>
  invoke<string>("write_kpj", { text, settings });
export const chipCatalog = () => invoke<ChipCatalog>("chip_catalog");

/** Tells the native side that `amount` more of a stream's output has been taken in. */
export type Acknowledge = (amount: number) => void;

// The handler goes onto the channel before the command is sent, so the first message can't be
// missed; every call gets a channel of its own.
function channelFor<T>(handler: (message: T, acknowledge: Acknowledge) => void): EventChannel<T> {
  const events = new EventChannel<T>();
  const acknowledge: Acknowledge = (amount) => events.acknowledge(amount);
  events.onmessage = (message) => handler(message, acknowledge);
  return events;
}

export const startTask = (
  kind: TaskKind,
  cols: number,
  rows: number,
  /** Output must be acknowledged by its length once the terminal has written it. */
  handler: (event: TaskEvent, acknowledge: Acknowledge) => void,
) => invoke<null>("start_task", { kind, cols, rows, events: channelFor(handler) });
export const stopTask = () => invoke<null>("stop_task");
export const resizeTask = (cols: number, rows: number) =>
  invoke<null>("resize_task", { cols, rows });

export const serialPorts = () => invoke<SerialPortEntry[]>("serial_ports");
/** Data must be acknowledged by its byte count once the terminal has written it. */
export const serialOpen = (
  name: string,
  baud: number,
  handler: (event: SerialEvent, acknowledge: Acknowledge) => void,
) =>
  invoke<null>("serial_open", { name, baud, events: channelFor(handler) });
export const serialClose = () => invoke<null>("serial_close");
export const serialWrite = (bytes: Uint8Array | readonly number[]) =>
  invoke<null>("serial_write", { bytes: Array.from(bytes) });

export const lspStart = (handler: (event: LspEvent) => void) =>
  invoke<null>("lsp_start", { events: channelFor(handler) });
export const lspSend = (text: string) => invoke<null>("lsp_send", { text });
export const lspStop = () => invoke<null>("lsp_stop");

// --- Failures and the native menu ----------------------------------------------------------------

/** The text to show for a rejected call. */
export function errText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

export type MenuItemId = "new_project" | "open_project" | "settings";

/** Calls the handler with the id of each native menu item clicked; resolves to the unsubscriber. */
export const onMenu = (handler: (item: MenuItemId) => void): Promise<UnlistenFn> =>
  listen<MenuItemId>("menu", (message) => handler(message.payload));

// --- Shell services: dialogs, window, paths ------------------------------------------------------

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
  defaultPath?: string;
}

/** Resolves to the chosen path (paths, with `multiple`), or null when the dialog was cancelled. */
export function openDialog(
  options: OpenDialogOptions & { multiple: true },
): Promise<string[] | null>;
export function openDialog(
  options?: OpenDialogOptions & { multiple?: false },
): Promise<string | null>;
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null>;
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke("plugin:dialog|open", { ...options });
}

export interface SaveDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export const saveDialog = (options: SaveDialogOptions = {}) =>
  invoke<string | null>("plugin:dialog|save", { ...options });

export interface MessageDialogOptions {
  title?: string;
  kind?: "info" | "warning" | "error";
  okLabel?: string;
  /** With a cancel label the dialog asks a question. */
  cancelLabel?: string;
}

/** Resolves to true when the OK button was chosen. */
export const messageDialog = (message: string, options: MessageDialogOptions = {}) =>
  invoke<boolean>("plugin:dialog|message", { message, ...options });

export const setWindowTitle = (title: string) => invoke<null>("plugin:window|set_title", { title });
export const homeDir = () => invoke<string>("plugin:path|home_dir");
