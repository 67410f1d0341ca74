import { describe, expect, it } from "vitest";
import * as commands from "./commands";
import type { Build, KpjSettings, NewProject, Settings, TaskEvent } from "./commands";
import { channelId, fakeNative } from "./test/fakeNative";

const settings: Settings = {
  korvo: { program: "", args: [], env: {} },
  toolchain: "",
  probeRs: "",
  language: "ja",
};
const build: Build = {
  optimize: "Os",
  debug: true,
  jobs: 0,
  stackSize: 1024,
  heapSize: 512,
  cFlags: [],
  ldFlags: [],
};
const kpjSettings: KpjSettings = { chip: "STM32F103C8Tx", entry: "main.py", rcc: null, build };
const newProject: NewProject = { dir: "/p/blink", kpj: "blink.kpj", chip: "", rcc: {} };
const ignore = () => {};
const CHANNEL = expect.stringMatching(/^__CHANNEL__:\d+$/);

describe("command wrappers", () => {
  // The names and keys are the native dispatcher's, byte for byte.
  it.each<[string, () => Promise<unknown>, Record<string, unknown>]>([
    ["get_language", () => commands.getLanguage(), {}],
    ["list_languages", () => commands.listLanguages(), {}],
    ["read_settings_file", () => commands.readSettingsFile(), {}],
    ["write_settings_file", () => commands.writeSettingsFile("{}"), { text: "{}" }],
    ["parse_settings", () => commands.parseSettings("{}"), { text: "{}" }],
    ["write_settings", () => commands.writeSettings("{}", settings), { text: "{}", settings }],
    ["get_state", () => commands.getState(), {}],
    ["set_flash_only", () => commands.setFlashOnly(false), { flashOnly: false }],
    ["bundled_tools", () => commands.bundledTools(), {}],
    ["restart_app", () => commands.restartApp(), {}],
    ["open_project", () => commands.openProject("/p/a.kpj"), { path: "/p/a.kpj" }],
    ["list_files", () => commands.listFiles(), {}],
    ["read_file", () => commands.readFile("main.py"), { path: "main.py" }],
    ["read_source", () => commands.readSource("/x.py"), { path: "/x.py" }],
    ["write_file", () => commands.writeFile("main.py", ""), { path: "main.py", content: "" }],
    ["create_file", () => commands.createFile("lib.py"), { path: "lib.py" }],
    ["create_project", () => commands.createProject(newProject), { project: newProject }],
    ["rename_project", () => commands.renameProject("b.kpj"), { kpj: "b.kpj" }],
    ["parse_kpj", () => commands.parseKpj(""), { text: "" }],
    ["write_kpj", () => commands.writeKpj("", kpjSettings), { text: "", settings: kpjSettings }],
    ["chip_catalog", () => commands.chipCatalog(), {}],
    [
      "start_task",
      () => commands.startTask("flash", 80, 24, ignore),
      { kind: "flash", cols: 80, rows: 24, events: CHANNEL },
    ],
    ["stop_task", () => commands.stopTask(), {}],
    ["resize_task", () => commands.resizeTask(120, 40), { cols: 120, rows: 40 }],
    ["serial_ports", () => commands.serialPorts(), {}],
    [
      "serial_open",
      () => commands.serialOpen("/dev/ttyACM0", 115200, ignore),
      { name: "/dev/ttyACM0", baud: 115200, events: CHANNEL },
    ],
    ["serial_close", () => commands.serialClose(), {}],
    ["serial_write", () => commands.serialWrite(new Uint8Array([0, 13, 255])), { bytes: [0, 13, 255] }],
    ["serial_write", () => commands.serialWrite(new Uint8Array()), { bytes: [] }],
    ["lsp_start", () => commands.lspStart(ignore), { events: CHANNEL }],
    ["lsp_send", () => commands.lspSend("{}"), { text: "{}" }],
    ["lsp_stop", () => commands.lspStop(), {}],
    ["plugin:dialog|open", () => commands.openDialog({ directory: true }), { directory: true }],
    ["plugin:dialog|save", () => commands.saveDialog(), {}],
    [
      "plugin:dialog|message",
      () => commands.messageDialog("Discard?", { kind: "warning", cancelLabel: "Cancel" }),
      { message: "Discard?", kind: "warning", cancelLabel: "Cancel" },
    ],
    ["plugin:window|set_title", () => commands.setWindowTitle("blink"), { title: "blink" }],
    ["plugin:path|home_dir", () => commands.homeDir(), {}],
  ])("%s sends its arguments", async (cmd, call, args) => {
    const native = fakeNative();
    await call();
    expect(native.calls).toHaveLength(1);
    expect(native.calls[0].cmd).toBe(cmd);
    expect(native.calls[0].args).toEqual(args);
  });

  it("passes the reply through unchanged", async () => {
    fakeNative(() => ({ error: "Can't read settings.json: denied" }));
    await expect(commands.readSettingsFile()).rejects.toBe("Can't read settings.json: denied");
  });
});

describe("streaming wrappers", () => {
  it("have the handler in place before the command is sent", async () => {
    const received: TaskEvent[] = [];
    // The native side may send the first message before its reply.
    const native = fakeNative((call) => {
      native.deliver([{ c: channelId(call.args.events), i: 0, m: { kind: "output", data: "hi" } }]);
      return { ok: null };
    });
    await commands.startTask("build", 80, 24, (event) => received.push(event));
    expect(received).toEqual([{ kind: "output", data: "hi" }]);
  });

  it("use a fresh channel for every call", async () => {
    const native = fakeNative();
    const first: TaskEvent[] = [];
    const second: TaskEvent[] = [];
    await commands.startTask("build", 80, 24, (event) => first.push(event));
    await commands.startTask("build", 80, 24, (event) => second.push(event));
    const [one, two] = native.calls.map((call) => channelId(call.args.events));
    expect(one).not.toBe(two);

    const exit: TaskEvent = { kind: "exit", code: 0, signal: null, success: true };
    native.deliver([{ c: two, i: 0, m: exit }]);
    expect(first).toEqual([]);
    expect(second).toEqual([exit]);
  });
});

describe("errText", () => {
  it.each<[string, unknown, string]>([
    ["a string unchanged", "No project is open", "No project is open"],
    ["the empty string", "", ""],
    ["an error's message", new TypeError("Load failed"), "Load failed"],
    ["a number in decimal", 42, "42"],
    ["undefined", undefined, "undefined"],
    ["null", null, "null"],
  ])("gives %s", (_name, reason, text) => {
    expect(commands.errText(reason)).toBe(text);
  });
});

describe("onMenu", () => {
  it("hands over the bare menu item id", async () => {
    const native = fakeNative();
    const items: string[] = [];
    const stop = await commands.onMenu((item) => items.push(item));
    const id = native.calls[0].args.handler as number;
    expect(native.calls[0].args.event).toBe("menu");

    native.deliver([{ e: "menu", id, p: "new_project" }]);
    expect(items).toEqual(["new_project"]);

    stop();
    expect(native.calls[1]).toMatchObject({ cmd: "plugin:event|unlisten", args: { event: "menu", id } });
  });
});
