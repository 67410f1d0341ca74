import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FileNode, Project } from "../commands";
import type { LspHost } from "../processes/LspSession";
import type { ProjectFormProps } from "../project/ProjectForm";
import { loadEnglish } from "../test/english";
import { type FakeModel, editors, models, resetFakeMonaco } from "../test/fakeMonaco";
import { type NativeCall, channelId, fakeNative } from "../test/fakeNative";
import { terminals } from "../test/fakeTerminal";

vi.mock("../editor/monaco", () => import("../test/fakeMonaco"));
vi.mock("../processes/terminal", () => import("../test/fakeTerminal"));
// The editor's module is there at once, unless a test holds it back.
const editorLoad = vi.hoisted(() => ({ gate: Promise.resolve(), open: true }));
vi.mock("../editor/loadEditor", async () => {
  const editor = await import("../editor/monaco");
  const settled = () => editorLoad.gate.then(() => editor);
  return {
    loadEditor: settled,
    editorLoaded: settled,
    loadedEditor: () => (editorLoad.open ? editor : null),
    preloadEditor: () => {},
    loadEditorWhenUserIsThere: () => () => {},
  };
});

const lsp = vi.hoisted(() => ({
  host: null as LspHost | null,
  starts: [] as string[],
  saved: [] as string[],
}));
vi.mock("../processes/LspSession", () => ({
  LspSession: class {
    constructor(host: LspHost) {
      lsp.host = host;
    }
    async start(dir: string) {
      lsp.starts.push(dir);
    }
    async stop() {}
    saved(uri: string) {
      lsp.saved.push(uri);
    }
    dispose() {}
  },
}));

const projectForm = vi.hoisted(() => ({ props: null as ProjectFormProps | null }));
vi.mock("../project/ProjectForm", () => ({
  ProjectForm: (props: ProjectFormProps) => {
    projectForm.props = props;
    return <div className="settings-page">project form of {props.project.kpj}</div>;
  },
}));

// Texts that modules look up while they load need the table first.
await loadEnglish();
const { WorkbenchApp, SETTINGS_TAB_KEY } = await import("./WorkbenchApp");

// --- A small native side: one project in memory ----------------------------------------------------

const DIR = "/home/u/blink";
const KPJ_PATH = `${DIR}/blink.kpj`;

function tree(paths: string[]): FileNode[] {
  const root: FileNode[] = [];
  for (const path of [...paths].sort()) {
    let level = root;
    const parts = path.split("/");
    parts.forEach((name, index) => {
      const nodePath = parts.slice(0, index + 1).join("/");
      let node = level.find((other) => other.path === nodePath);
      if (!node) {
        node = { name, path: nodePath, children: index === parts.length - 1 ? null : [] };
        level.push(node);
      }
      level = node.children ?? [];
    });
  }
  return root;
}

class World {
  files = new Map<string, string>([
    ["blink.kpj", 'chip = "STM32F103C8Tx"\nentry = "main.py"\n'],
    ["main.py", "print(1)\n"],
    ["src/led.py", "on = 1\n"],
    ["src/uart.py", "baud = 9600\n"],
  ]);
  outside = new Map([["/usr/lib/korvo/machine.py", "def pin(): ...\n"]]);
  /** Paths that are links leading out of the project, as the listing marks them. */
  links = new Set<string>();
  /** Paths the listing marks as standing for names that are not UTF-8. */
  lossy = new Set<string>();
  settings = { path: "/cfg/settings.json", text: '{"language": "en"}' };
  state = { recent: [KPJ_PATH], flashOnly: false };
  kpj = "blink.kpj";
  entry = "main.py";
  /** Answers for the next dialogs, in order. */
  openAnswers: Array<string | null> = [];
  messageAnswers: boolean[] = [];
  messages: Array<{ message: string; [key: string]: unknown }> = [];
  failing = new Map<string, string>();
  /** Calls held until released. */
  held = new Map<string, Array<() => void>>();
  tasks: Array<{ kind: string; channel: number; next: number }> = [];
  titles: string[] = [];
  menuListener = 0;
  fake = fakeNative((call) => this.answer(call));

  project(): Project {
    const text = this.files.get(this.kpj) ?? "";
    const chip = /chip = "(.*)"/.exec(text)?.[1] ?? "";
    return {
      dir: DIR,
      kpj: this.kpj,
      name: this.kpj.replace(/\.kpj$/, ""),
      chip,
      entry: this.entry,
      buildPath: "build",
    };
  }

  hold(cmd: string) {
    this.held.set(cmd, []);
  }
  release(cmd: string) {
    const waiting = this.held.get(cmd) ?? [];
    this.held.delete(cmd);
    for (const go of waiting) go();
  }

  calls(cmd: string) {
    return this.fake.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }

  async answer(call: NativeCall) {
    const waiting = this.held.get(call.cmd);
    if (waiting) await new Promise<void>((go) => waiting.push(go));
    const failure = this.failing.get(call.cmd);
    if (failure !== undefined) return { error: failure };
    const args = call.args as Record<string, never>;
    // As the file system reads it: "./x.py" is x.py.
    const file = () => (args.path as string).split("/").filter((part) => part !== "" && part !== ".").join("/");
    switch (call.cmd) {
      case "get_state":
        return { ok: this.state };
      case "set_flash_only":
        return { ok: null };
      case "plugin:event|listen":
        this.menuListener = args.handler;
        return { ok: args.handler };
      case "plugin:window|set_title":
        this.titles.push(args.title);
        return { ok: null };
      case "plugin:dialog|open":
        return { ok: this.openAnswers.shift() ?? null };
      case "plugin:dialog|message":
        this.messages.push(call.args as { message: string });
        return { ok: this.messageAnswers.shift() ?? false };
      case "open_project":
        return args.path === `${DIR}/${this.kpj}`
          ? { ok: this.project() }
          : { error: `Can't open ${args.path}` };
      case "list_files": {
        // A linked folder is listed as a file, with nothing under it.
        const mark = (nodes: FileNode[]): FileNode[] =>
          nodes.map((node) =>
            this.links.has(node.path)
              ? { ...node, children: null, outside: true }
              : {
                  ...node,
                  children: node.children && mark(node.children),
                  ...(this.lossy.has(node.path) && { notUtf8: true as const }),
                },
          );
        return { ok: mark(tree([...this.files.keys()])) };
      }
      case "read_file":
        return this.files.has(file())
          ? { ok: this.files.get(file()) }
          : { error: `Can't read ${args.path}` };
      case "read_source":
        return this.outside.has(args.path)
          ? { ok: this.outside.get(args.path) }
          : { error: `Can't read ${args.path}` };
      case "write_file":
        this.files.set(file(), args.content);
        return { ok: null };
      case "create_file":
        if (this.files.has(file())) return { error: `${args.path} already exists` };
        this.files.set(file(), "");
        return { ok: null };
      case "rename_project": {
        this.files.set(args.kpj, this.files.get(this.kpj)!);
        this.files.delete(this.kpj);
        this.kpj = args.kpj;
        return { ok: this.project() };
      }
      case "read_settings_file":
        return { ok: this.settings };
      case "write_settings_file":
        this.settings = { ...this.settings, text: args.text };
        return { ok: null };
      case "parse_settings":
        return {
          ok: {
            korvo: { program: "", args: [], env: {} },
            toolchain: "",
            probeRs: "",
            language: "en",
            ...JSON.parse(args.text),
          },
        };
      case "write_settings":
        return { ok: this.settings.text };
      case "list_languages":
      case "bundled_tools":
        return { error: "not here" };
      case "start_task":
        this.tasks.push({ kind: args.kind, channel: channelId(args.events), next: 0 });
        return { ok: null };
      case "stop_task":
      case "resize_task":
      case "restart_app":
        return { ok: null };
    }
    return { error: `unexpected ${call.cmd}` };
  }

  menu(id: string) {
    act(() => this.fake.deliver([{ e: "menu", id: this.menuListener, p: id }]));
  }
  async send(task: number, ...messages: unknown[]) {
    const entry = this.tasks[task];
    await act(async () => {
      this.fake.deliver(messages.map((m) => ({ c: entry.channel, i: entry.next++, m })));
    });
  }
}

let world: World;

beforeEach(() => {
  editorLoad.gate = Promise.resolve();
  editorLoad.open = true;
  resetFakeMonaco();
  terminals.length = 0;
  lsp.starts.length = 0;
  lsp.saved.length = 0;
  projectForm.props = null;
  world = new World();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

// --- Helpers -------------------------------------------------------------------------------------

async function startWorkbench() {
  render(<WorkbenchApp />);
  await vi.waitFor(() => expect(document.querySelector('[data-ready="true"]')).not.toBeNull(), {
    timeout: 5000,
  });
  await screen.findByText("blink");
}

async function openBlink() {
  await startWorkbench();
  fireEvent.click(screen.getByText("blink"));
  await vi.waitFor(() => expect(activeTab()).toBe("main.py"));
}

const tabs = () =>
  [...document.querySelectorAll(".tab")].map((tab) => tab.querySelector(".tab-label")!.textContent);
const activeTab = () => document.querySelector(".tab.active .tab-label")?.textContent ?? null;
const tab = (label: string) =>
  [...document.querySelectorAll<HTMLElement>(".tab")].find(
    (element) => element.querySelector(".tab-label")!.textContent === label,
  )!;
const closeMark = (label: string) => tab(label).querySelector<HTMLElement>(".tab-close")!;
const model = (path: string) => [...models].find((each) => each.uri.path === path) as FakeModel;
const notice = () => document.querySelector(".notice")?.textContent ?? null;
const output = () => terminals[0].lines;
/** The output terminal, made once a panel page is picked (otherwise in the user's first pause). */
async function showOutput() {
  fireEvent.click(screen.getByText("Output"));
  await vi.waitFor(() => expect(terminals).toHaveLength(2));
  return terminals[0];
}

async function openFromTree(name: string) {
  fireEvent.click(within(document.querySelector(".sidebar")!).getByText(name));
  await vi.waitFor(() =>
    expect(document.querySelector(".tab.active")?.getAttribute("title")).toBe(name),
  );
}

const key = (letter: string, init: KeyboardEventInit = {}) =>
  act(() => {
    fireEvent.keyDown(window, { key: letter, ctrlKey: true, ...init });
  });

// --- Tests ---------------------------------------------------------------------------------------

describe("opening a project", () => {
  it("opened before the editor's module has loaded, waits for it and starts the language server once", async () => {
    let release = () => {};
    editorLoad.open = false;
    editorLoad.gate = new Promise<void>((resolve) => {
      release = () => {
        editorLoad.open = true;
        resolve();
      };
    });
    await startWorkbench();
    fireEvent.click(screen.getByText("blink"));
    await vi.waitFor(() => expect(world.titles).toContain("blink — Korvo Studio"));
    expect([lsp.starts, tabs(), models.size]).toEqual([[], [], 0]);

    await act(async () => release());
    await vi.waitFor(() => expect(activeTab()).toBe("main.py"));
    expect(lsp.starts).toEqual([DIR]);
  });

  it("opens the entry file, lists the files, names the window and starts the language server", async () => {
    await openBlink();
    expect(tabs()).toEqual(["main.py"]);
    expect(document.querySelector(".welcome")).toBeNull();
    expect(document.querySelector(".main")!.hasAttribute("hidden")).toBe(false);
    expect(screen.getByText("STM32F103C8Tx").className).toBe("chip-badge clickable");
    expect(within(document.querySelector(".sidebar")!).getByText("uart.py")).toBeTruthy();
    expect(world.titles).toEqual(["Korvo Studio", "blink — Korvo Studio"]);
    expect(lsp.starts).toEqual([DIR]);
    expect(model(`${DIR}/main.py`).language).toBe("python");
    expect(document.querySelector(".statusbar")!.textContent).toContain("Python");
  });

  it("opens a project once for clicks queued while it opens", async () => {
    world.hold("open_project");
    await startWorkbench();
    fireEvent.click(screen.getByText("blink"));
    await vi.waitFor(() => expect(world.calls("open_project")).toHaveLength(1));
    fireEvent.click(screen.getByText("blink"));
    fireEvent.click(screen.getByText("blink"));
    await act(async () => world.release("open_project"));
    await vi.waitFor(() => expect(activeTab()).toBe("main.py"));
    expect(world.calls("open_project")).toHaveLength(1);
    expect(world.calls("list_files")).toHaveLength(1);
  });

  it("ignores a click on the welcome screen handled after the project it shows has opened", async () => {
    world.hold("open_project");
    await startWorkbench();
    const row = screen.getByText("blink");
    fireEvent.click(row);
    await vi.waitFor(() => expect(world.calls("open_project")).toHaveLength(1));
    // A click queued behind the opening reaches the screen before it is rendered away; it would
    // open the project again and close the tab the user may be typing in by then.
    await act(async () => {
      world.release("open_project");
      await vi.waitFor(() => expect(world.calls("list_files")).toHaveLength(1));
      expect(row.isConnected).toBe(true);
      fireEvent.click(row);
    });
    await vi.waitFor(() => expect(activeTab()).toBe("main.py"));
    expect(world.calls("open_project")).toHaveLength(1);
    expect(world.calls("list_files")).toHaveLength(1);
  });

  it("asks for the listing and the entry file together as the project opens, once each", async () => {
    world.hold("list_files");
    await startWorkbench();
    fireEvent.click(screen.getByText("blink"));
    await vi.waitFor(() => expect(world.calls("read_file")).toEqual([{ path: "main.py" }]));
    expect(world.calls("list_files")).toHaveLength(1);
    await act(async () => world.release("list_files"));
    await vi.waitFor(() => expect(activeTab()).toBe("main.py"));
    expect(model(`${DIR}/main.py`).getValue()).toBe("print(1)\n");
    expect([world.calls("list_files"), world.calls("read_file")].map((calls) => calls.length)).toEqual([1, 1]);
  });

  it("opens no tab when the entry file is missing", async () => {
    world.files.delete("main.py");
    await startWorkbench();
    fireEvent.click(screen.getByText("blink"));
    await screen.findByText("led.py");
    expect(tabs()).toEqual([]);
  });

  it("asks before discarding unsaved tabs, counting them, and keeps everything when cancelled", async () => {
    await openBlink();
    await openFromTree("led.py");
    act(() => model(`${DIR}/main.py`).type("x"));
    act(() => model(`${DIR}/src/led.py`).type("y"));
    world.openAnswers.push(KPJ_PATH);
    world.messageAnswers.push(false);
    world.menu("open_project");
    await vi.waitFor(() => expect(world.messages).toHaveLength(1));
    expect(world.messages[0]).toMatchObject({
      message: "Unsaved files: 2. Opening another project will discard these changes.",
      title: "Unsaved Changes",
      kind: "warning",
      okLabel: "Discard Changes",
      cancelLabel: "Cancel",
    });
    expect(world.calls("plugin:dialog|open")[0]).toMatchObject({
      filters: [{ name: "Korvo Project", extensions: ["kpj"] }],
    });
    await act(async () => {});
    expect(tabs()).toEqual(["main.py", "led.py"]);
    expect(world.calls("open_project")).toHaveLength(1);

    // The same project again, discarding: the tabs close and reopen, the server keeps running.
    (await showOutput()).write("old output");
    world.openAnswers.push(KPJ_PATH);
    world.messageAnswers.push(true);
    world.menu("open_project");
    await vi.waitFor(() => expect(world.calls("open_project")).toHaveLength(2));
    await vi.waitFor(() => expect(tabs()).toEqual(["main.py"]));
    expect(model(`${DIR}/main.py`).getValue()).toBe("print(1)\n");
    expect(terminals[0].output).toBe("");
    expect(lsp.starts).toEqual([DIR]);
  });

  it("keeps the tabs and the project when open_project fails", async () => {
    await openBlink();
    world.failing.set("open_project", "Can't open /x.kpj: gone");
    world.openAnswers.push("/x.kpj");
    world.menu("open_project");
    await vi.waitFor(() => expect(notice()).toBe("Can't open /x.kpj: gone"));
    expect(tabs()).toEqual(["main.py"]);
    expect(screen.getByText("blink").className).toBe("project-name");
  });
});

describe("tabs", () => {
  it.each([
    ["the active middle tab activates its right neighbour", "led.py", "led.py", "uart.py"],
    ["the active last tab activates the new last one", "uart.py", "uart.py", "led.py"],
    ["an inactive tab keeps the active one", "uart.py", "main.py", "uart.py"],
  ])("closing %s", async (_name, active, closed, expected) => {
    await openBlink();
    await openFromTree("led.py");
    await openFromTree("uart.py");
    fireEvent.click(tab(active));
    fireEvent.click(closeMark(closed));
    await vi.waitFor(() => expect(tabs()).not.toContain(closed));
    expect(activeTab()).toBe(expected);
    expect(model(`${DIR}/src/${closed}`) ?? model(`${DIR}/${closed}`)).toBeUndefined();
  });

  it("marks a changed tab and clears the mark when the change is undone", async () => {
    await openBlink();
    const main = model(`${DIR}/main.py`);
    act(() => main.type("a"));
    act(() => main.type("b"));
    expect(closeMark("main.py").textContent).toBe("●");
    expect(document.querySelector(".tree-row.active .dirty-dot")).not.toBeNull();
    act(() => main.undo());
    expect(closeMark("main.py").textContent).toBe("●");
    act(() => main.undo());
    expect(closeMark("main.py").textContent).toBe("×");
    expect(document.querySelector(".dirty-dot")).toBeNull();
  });

  it("asks before closing an unsaved tab and keeps it when cancelled", async () => {
    await openBlink();
    act(() => model(`${DIR}/main.py`).type("x"));
    world.messageAnswers.push(false, true);
    fireEvent.click(closeMark("main.py"));
    await vi.waitFor(() => expect(world.messages).toHaveLength(1));
    expect(world.messages[0]).toMatchObject({
      message: "main.py is not saved. Closing it will discard the changes.",
      okLabel: "Discard Changes",
    });
    await act(async () => {});
    expect(tabs()).toEqual(["main.py"]);
    fireEvent.click(closeMark("main.py"));
    await vi.waitFor(() => expect(tabs()).toEqual([]));
    expect(document.querySelector(".dirty-dot")).toBeNull();
  });

  it("makes one model for two overlapping opens of a file", async () => {
    await openBlink();
    world.hold("read_file");
    fireEvent.click(screen.getByText("led.py"));
    fireEvent.click(screen.getByText("led.py"));
    await vi.waitFor(() => expect(world.held.get("read_file")).toHaveLength(2));
    await act(async () => world.release("read_file"));
    await vi.waitFor(() => expect(tabs()).toEqual(["main.py", "led.py"]));
    expect([...models].filter((each) => each.uri.path === `${DIR}/src/led.py`)).toHaveLength(1);
    expect(model(`${DIR}/src/led.py`).isDisposed()).toBe(false);
  });

  it("opens a file outside the project read-only, and never saves it", async () => {
    await openBlink();
    await act(async () => lsp.host!.openLocation("file:///usr/lib/korvo/machine.py", 1, 5));
    await vi.waitFor(() => expect(activeTab()).toBe("machine.py"));
    const outside = tab("machine.py");
    expect(outside.classList.contains("outside")).toBe(true);
    expect(outside.title).toBe("/usr/lib/korvo/machine.py (outside the project, read-only)");
    await key("s");
    await act(async () => {});
    expect(world.calls("write_file")).toEqual([]);
  });

  it("does not open a file whose name is not UTF-8, and says why", async () => {
    world.files.set("a\uFFFD.py", "");
    world.lossy = new Set(["a\uFFFD.py"]);
    await openBlink();
    fireEvent.click(screen.getByText("a\uFFFD.py", { selector: ".tree-name" }));
    await vi.waitFor(() =>
      expect(notice()).toBe("a\uFFFD.py: the file name is not UTF-8 and can't be opened here"),
    );
    expect(tabs()).toEqual(["main.py"]);
    expect(world.calls("read_file").map((args) => args.path)).toEqual(["main.py"]);
  });

  it("opens files behind a link that leads out read-only, the entry file too, and never saves them", async () => {
    world.files.set("extern.py", "x = 1\n");
    world.files.set("lib/util.py", "def util(): ...\n");
    world.links = new Set(["extern.py", "lib"]);
    world.entry = "extern.py";
    await startWorkbench();
    fireEvent.click(screen.getByText("blink"));
    await vi.waitFor(() => expect(activeTab()).toBe("extern.py"));
    await act(async () => lsp.host!.openLocation(`file://${DIR}/lib/util.py`, 1, 5));
    await vi.waitFor(() => expect(activeTab()).toBe("util.py"));
    for (const [label, path] of [
      ["util.py", "lib/util.py"],
      ["extern.py", "extern.py"],
    ]) {
      fireEvent.click(tab(label));
      await vi.waitFor(() => expect(editors[0].options.readOnly).toBe(true));
      expect(tab(label).classList.contains("outside")).toBe(true);
      expect(tab(label).title).toBe(`${path} (outside the project, read-only)`);
      await key("s");
    }
    // A file of the project itself is written as before.
    await openFromTree("led.py");
    expect(editors[0].options.readOnly).toBe(false);
    expect(tab("led.py").classList.contains("outside")).toBe(false);
    await key("s");
    await vi.waitFor(() => expect(world.calls("write_file")).toHaveLength(1));
    expect(world.calls("write_file")[0]).toMatchObject({ path: "src/led.py" });
  });

  it("shows a failed read as a notice and opens nothing", async () => {
    await openBlink();
    world.failing.set("read_file", "Can't read led.py: denied");
    fireEvent.click(screen.getByText("led.py"));
    await vi.waitFor(() => expect(notice()).toBe("Can't read led.py: denied"));
    expect(tabs()).toEqual(["main.py"]);
  });
});

describe("saving", () => {
  it("writes the tab's text with Ctrl+S, clears the mark and tells the language server", async () => {
    await openBlink();
    const main = model(`${DIR}/main.py`);
    act(() => main.type("led = 1\n"));
    await key("s");
    await vi.waitFor(() => expect(world.files.get("main.py")).toBe("print(1)\nled = 1\n"));
    await vi.waitFor(() => expect(closeMark("main.py").textContent).toBe("×"));
    expect(lsp.saved).toEqual([main.uri.toString()]);
    // Undoing past the save point brings back text that is not on disk.
    act(() => main.undo());
    expect(closeMark("main.py").textContent).toBe("●");
  });

  it("keeps a tab unsaved when it changed during the write, or when the write failed", async () => {
    await openBlink();
    const main = model(`${DIR}/main.py`);
    act(() => main.type("a"));
    world.hold("write_file");
    await key("s");
    await vi.waitFor(() => expect(world.held.get("write_file")).toHaveLength(1));
    act(() => main.type("b"));
    await act(async () => world.release("write_file"));
    await vi.waitFor(() => expect(world.files.get("main.py")).toBe("print(1)\na"));
    expect(closeMark("main.py").textContent).toBe("●");

    world.failing.set("write_file", "Can't save main.py: disk full");
    await key("s");
    await vi.waitFor(() => expect(notice()).toBe("Can't save main.py: disk full"));
    expect(closeMark("main.py").textContent).toBe("●");
  });

  it("reopens the project after its project file is saved, keeping the tabs", async () => {
    await openBlink();
    fireEvent.click(screen.getByText("blink.kpj"));
    await vi.waitFor(() => expect(activeTab()).toBe("Project Settings"));
    const kpj = model(`${DIR}/blink.kpj`);
    act(() => kpj.edit('chip = "STM32F401RETx"\n'));
    await key("s");
    await screen.findByText("STM32F401RETx");
    expect(tabs()).toEqual(["main.py", "Project Settings"]);
    expect(world.calls("open_project").at(-1)).toEqual({ path: KPJ_PATH });
  });
});

describe("a file changed on disk by another program", () => {
  const question = {
    message: "main.py changed on disk since it was opened. Saving overwrites the changes made there.",
    title: "File Changed on Disk",
    kind: "warning",
    okLabel: "Overwrite",
    cancelLabel: "Cancel",
  };

  it.each([
    ["a changed tab", "x"],
    ["an unchanged tab", ""],
  ])("asks before a save of %s overwrites it: Cancel keeps both, Overwrite writes", async (_, typed) => {
    await openBlink();
    const main = model(`${DIR}/main.py`);
    if (typed) act(() => main.type(typed));
    world.files.set("main.py", "outside = 1\n");
    await key("s");
    await vi.waitFor(() => expect(world.messages).toHaveLength(1));
    expect(world.messages[0]).toMatchObject(question);
    // The write waits for the answer, and a Cancel leaves the disk and the tab as they were.
    await vi.waitFor(() => expect(world.calls("read_file").length).toBeGreaterThan(1));
    expect(world.calls("write_file")).toEqual([]);
    expect(world.files.get("main.py")).toBe("outside = 1\n");
    expect(main.getValue()).toBe(`print(1)\n${typed}`);
    expect(closeMark("main.py").textContent).toBe(typed ? "●" : "×");

    world.messageAnswers.push(true);
    await key("s");
    await vi.waitFor(() => expect(world.files.get("main.py")).toBe(`print(1)\n${typed}`));
    await vi.waitFor(() => expect(closeMark("main.py").textContent).toBe("×"));
    expect(world.calls("write_file")).toHaveLength(1);
    // What this tab wrote is what it compares with next time: no question.
    act(() => main.type("y"));
    await key("s");
    await vi.waitFor(() => expect(world.files.get("main.py")).toBe(`print(1)\n${typed}y`));
    expect(world.messages).toHaveLength(2);
  });

  it("asks for a file that went from the disk, and saves without asking when nothing changed", async () => {
    await openBlink();
    const main = model(`${DIR}/main.py`);
    act(() => main.type("a"));
    await key("s");
    await vi.waitFor(() => expect(world.files.get("main.py")).toBe("print(1)\na"));
    world.files.delete("main.py");
    act(() => main.type("b"));
    await key("s");
    await vi.waitFor(() => expect(world.messages).toHaveLength(1));
    expect(world.files.has("main.py")).toBe(false);
    expect(world.messages[0].message).toBe(question.message);
  });

  it("asks once for two saves in a row: the second compares with what the first wrote", async () => {
    await openBlink();
    act(() => model(`${DIR}/main.py`).type("x"));
    world.files.set("main.py", "outside = 1\n");
    world.hold("plugin:dialog|message");
    world.messageAnswers.push(true);
    await key("s");
    await key("s");
    await vi.waitFor(() => expect(world.held.get("plugin:dialog|message")).toHaveLength(1));
    await act(async () => world.release("plugin:dialog|message"));
    await vi.waitFor(() => expect(world.calls("write_file")).toHaveLength(2));
    expect(world.messages).toHaveLength(1);
    expect(world.files.get("main.py")).toBe("print(1)\nx");
  });

  it("asks for the settings file too, naming it settings.json", async () => {
    await startWorkbench();
    fireEvent.click(screen.getByText("Settings"));
    await vi.waitFor(() => expect(activeTab()).toBe("Settings"));
    world.settings = { ...world.settings, text: '{"language": "es"}' };
    await key("s");
    await vi.waitFor(() => expect(world.messages).toHaveLength(1));
    expect(world.messages[0].message).toBe(
      "settings.json changed on disk since it was opened. Saving overwrites the changes made there.",
    );
    expect(world.settings.text).toBe('{"language": "es"}');
  });

  it("asks the same in the save before a build, which Cancel ends without building", async () => {
    await openBlink();
    await openFromTree("led.py");
    act(() => model(`${DIR}/main.py`).type("x"));
    act(() => model(`${DIR}/src/led.py`).type("y"));
    world.files.set("src/led.py", "on = 0\n");
    await key("b");
    await vi.waitFor(() => expect(world.messages).toHaveLength(1));
    expect(world.messages[0].message).toBe(
      "src/led.py changed on disk since it was opened. Saving overwrites the changes made there.",
    );
    await vi.waitFor(() => expect(screen.queryByTitle("Stop")).toBeNull());
    expect(world.files.get("main.py")).toBe("print(1)\nx");
    expect(world.files.get("src/led.py")).toBe("on = 0\n");
    expect(world.calls("start_task")).toEqual([]);
    expect(notice()).toBeNull();

    world.messageAnswers.push(true);
    await key("b");
    await vi.waitFor(() => expect(world.calls("start_task")).toHaveLength(1));
    expect(world.files.get("src/led.py")).toBe("on = 1\ny");
    // Asked again: the cancelled save had written nothing.
    expect(world.messages).toHaveLength(2);
  });

  it("asks for the project file too, and a Cancel before a rename keeps the name and the buffer", async () => {
    await openBlink();
    fireEvent.click(screen.getByText("blink.kpj"));
    await screen.findByText("project form of blink.kpj");
    const kpj = model(`${DIR}/blink.kpj`);
    act(() => kpj.edit('chip = "STM32F401RETx"\nentry = "main.py"\n'));
    world.files.set("blink.kpj", '# mine\nchip = "STM32F103C8Tx"\nentry = "main.py"\n');
    const { onRename } = projectForm.props!;
    await expect(act(() => onRename("lamp.kpj"))).rejects.toThrow(
      "The project file was not saved, so it was not renamed",
    );
    expect(world.messages[0].message).toBe(
      "blink.kpj changed on disk since it was opened. Saving overwrites the changes made there.",
    );
    expect(world.calls("rename_project")).toEqual([]);
    expect(world.files.get("blink.kpj")).toContain("# mine");
    expect(kpj.getValue()).toContain("STM32F401RETx");
    expect(closeMark("Project Settings").textContent).toBe("●");
  });
});

describe("form-capable tabs", () => {
  it("show their form, switch to the text and back, and open as text at a line", async () => {
    await openBlink();
    fireEvent.click(screen.getByText("blink.kpj"));
    await screen.findByText("project form of blink.kpj");
    expect(tab("Project Settings").title).toBe("blink.kpj");
    fireEvent.click(screen.getByText("View Source"));
    expect(tabs()).toEqual(["main.py", "blink.kpj"]);
    expect(screen.getByText("View Form")).toBeTruthy();
    fireEvent.click(closeMark("blink.kpj"));
    await vi.waitFor(() => expect(tabs()).toEqual(["main.py"]));
    fireEvent.click(screen.getByText("blink.kpj"));
    await screen.findByText("project form of blink.kpj");

    // A compiler message naming the project file shows its text at that line.
    const term = await showOutput();
    act(() => term.write("blink.kpj:2:1: unknown key\r\n"));
    act(() => term.linksOn(1)[0].activate());
    await vi.waitFor(() => expect(activeTab()).toBe("blink.kpj"));
    expect(screen.queryByText("project form of blink.kpj")).toBeNull();
  });

  it("saving an unchanged settings tab writes it without restarting anything", async () => {
    await openBlink();
    fireEvent.click(screen.getByText("main.py", { selector: ".tree-name" }));
    world.menu("settings");
    await vi.waitFor(() => expect(activeTab()).toBe("Settings"));
    expect(tab("Settings").title).toBe("settings.json");
    expect(model("/cfg/settings.json").language).toBe("json");
    await key("s");
    await vi.waitFor(() =>
      expect(world.calls("write_settings_file")).toEqual([{ text: '{"language": "en"}' }]),
    );
    await act(async () => {});
    expect(world.messages).toEqual([]);
    expect(lsp.starts).toEqual([DIR]);
  });

  it("saving a changed language asks for a restart, counting the other unsaved tabs", async () => {
    await openBlink();
    act(() => model(`${DIR}/main.py`).type("x"));
    world.menu("settings");
    await vi.waitFor(() => expect(activeTab()).toBe("Settings"));
    fireEvent.click(screen.getByText("View Source"));
    expect(tabs()).toEqual(["main.py", "settings.json"]);
    act(() => model("/cfg/settings.json").edit('{"language": "ja"}'));
    world.messageAnswers.push(false);
    await key("s");
    await vi.waitFor(() => expect(world.messages).toHaveLength(1));
    expect(world.messages[0]).toMatchObject({
      message:
        "The new language takes effect after a restart. Unsaved files: 1. Restarting now will discard these changes.",
      title: "Restart Korvo Studio",
      okLabel: "Restart Now",
      cancelLabel: "Later",
    });
    expect(world.messages[0].kind).toBeUndefined();
    expect(lsp.starts).toEqual([DIR, DIR]);
    await act(async () => {});
    expect(world.calls("restart_app")).toEqual([]);
    expect(closeMark("settings.json").textContent).toBe("×");
  });

  it("a project file renamed from its form keeps its place, and the active tab stays", async () => {
    await openBlink();
    fireEvent.click(screen.getByText("blink.kpj"));
    await screen.findByText("project form of blink.kpj");
    await openFromTree("led.py");
    fireEvent.click(tab("Project Settings"));
    await screen.findByText("project form of blink.kpj");
    const { onRename } = projectForm.props!;
    fireEvent.click(tab("main.py"));
    await act(() => onRename("lamp.kpj"));
    await vi.waitFor(() => expect(world.titles.at(-1)).toBe("lamp — Korvo Studio"));
    expect(tabs()).toEqual(["main.py", "Project Settings", "led.py"]);
    expect(tab("Project Settings").title).toBe("lamp.kpj");
    expect(activeTab()).toBe("main.py");
    expect(model(`${DIR}/lamp.kpj`)).toBeDefined();
    expect(model(`${DIR}/blink.kpj`)).toBeUndefined();
    await screen.findByText("lamp.kpj", { selector: ".tree-name" });
    expect(lsp.starts).toEqual([DIR, DIR]);
  });
});

describe("build and flash", () => {
  const exit = (code: number, signal: string | null = null) => ({
    kind: "exit",
    code,
    signal,
    success: code === 0 && !signal,
  });

  it("saves, builds and flashes, showing each result line", async () => {
    await openBlink();
    act(() => model(`${DIR}/main.py`).type("x"));
    const term = await showOutput();
    act(() => term.write("old"));
    await key("u");
    await vi.waitFor(() => expect(world.tasks).toHaveLength(1));
    expect(world.files.get("main.py")).toBe("print(1)\nx");
    expect(world.calls("start_task")[0]).toMatchObject({ kind: "build", cols: 100, rows: 30 });
    expect(screen.getByTitle("Flashing…")).toBeTruthy();
    expect(screen.getByTitle("Stop")).toBeTruthy();
    await key("b");
    await world.send(0, { kind: "output", data: "$ korvo build blink.kpj\r\n" }, exit(0));
    await vi.waitFor(() => expect(world.tasks).toHaveLength(2));
    expect(world.tasks.map((task) => task.kind)).toEqual(["build", "flash"]);
    await world.send(1, { kind: "output", data: "$ probe-rs download\r\n" }, exit(0));
    await vi.waitFor(() => expect(screen.queryByTitle("Stop")).toBeNull());
    expect(output()).toEqual([
      "$ korvo build blink.kpj",
      "",
      "✔ Build finished",
      "",
      "$ probe-rs download",
      "",
      "✔ Flash finished",
      "",
    ]);
    expect(terminals[0].output).toContain("\u001b[32m✔ Flash finished\u001b[0m\r\n");
  });

  it("does not flash after a failed build", async () => {
    await openBlink();
    fireEvent.click(screen.getByTitle("Save all, build, then flash to the chip (Ctrl+U)"));
    await vi.waitFor(() => expect(world.tasks).toHaveLength(1));
    await world.send(0, { kind: "output", data: "main.py:3:5: error\r\n" }, exit(2));
    await vi.waitFor(() => expect(screen.queryByTitle("Stop")).toBeNull());
    expect(output()).toEqual(["main.py:3:5: error", "", "✘ Build failed, exit code 2", ""]);
    expect(terminals[0].output).toContain("\u001b[31m✘ Build failed, exit code 2\u001b[0m");
    expect(world.tasks).toHaveLength(1);

    // The message is a link that opens the file at its line.
    const [link] = terminals[0].linksOn(1);
    expect([link.text, link.range]).toEqual([
      "main.py:3:5",
      { start: { x: 1, y: 1 }, end: { x: 11, y: 1 } },
    ]);
  });

  it("sends a link written with ./ to the tab the file already has", async () => {
    await openBlink();
    act(() => model(`${DIR}/main.py`).type("unsaved "));
    await key("b");
    await vi.waitFor(() => expect(world.tasks).toHaveLength(1));
    await world.send(0, { kind: "output", data: "./main.py:3:5: error\r\n" }, exit(2));
    await vi.waitFor(() => expect(screen.queryByTitle("Stop")).toBeNull());
    const [link] = terminals[0].linksOn(1);
    // The save before the build read the file too, to compare it with the tab's.
    const reads = world.calls("read_file").length;
    act(() => link.activate());
    await vi.waitFor(() => expect(activeTab()).toBe("main.py"));
    expect(tabs()).toEqual(["main.py"]);
    // No second read (and so no second buffer) of the same file.
    expect(world.calls("read_file")).toHaveLength(reads);
    expect(models.size).toBe(1);
    expect(notice()).toBeNull();
  });

  it("folds .. in a link against the project folder, and says so when the file is not there", async () => {
    await openBlink();
    await key("b");
    await vi.waitFor(() => expect(world.tasks).toHaveLength(1));
    const refs = ["../blink/src/led.py:2:1", `${DIR}/../blink/src/uart.py:1`, "../blink/gone.py:1"];
    await world.send(0, { kind: "output", data: refs.map((ref) => `${ref}: error\r\n`).join("") }, exit(2));
    await vi.waitFor(() => expect(screen.queryByTitle("Stop")).toBeNull());
    const link = (y: number) => terminals[0].linksOn(y)[0];
    expect([1, 2, 3].map((y) => link(y).text)).toEqual(refs);

    act(() => link(1).activate());
    await vi.waitFor(() => expect(activeTab()).toBe("led.py"));
    act(() => link(2).activate());
    await vi.waitFor(() => expect(activeTab()).toBe("uart.py"));
    expect(notice()).toBeNull();
    act(() => link(3).activate());
    await vi.waitFor(() => expect(notice()).toBe("Can't read gone.py"));
    expect(tabs()).toEqual(["main.py", "led.py", "uart.py"]);
  });

  it("writes a stopped task in yellow", async () => {
    await openBlink();
    await key("b");
    await vi.waitFor(() => expect(world.tasks).toHaveLength(1));
    fireEvent.click(screen.getByTitle("Stop"));
    await vi.waitFor(() => expect(world.calls("stop_task")).toHaveLength(1));
    await world.send(0, exit(-1, "SIGTERM"));
    await vi.waitFor(() => expect(screen.getByTitle("Save all and build (Ctrl+B)")).toBeTruthy());
    expect(terminals[0].output).toContain("\u001b[33m■ Stopped (SIGTERM)\u001b[0m");
  });

  it("in flash-only mode saves nothing and writes a failed start with its check text", async () => {
    world.state = { ...world.state, flashOnly: true };
    await openBlink();
    act(() => model(`${DIR}/main.py`).type("x"));
    world.failing.set("start_task", "Can't find /home/u/blink/build/blink.hex. Build first.");
    await key("u");
    await vi.waitFor(() => expect(terminals[0].output).not.toBe(""));
    expect(terminals[0].output).toBe(
      "\u001b[31mCan't find /home/u/blink/build/blink.hex. Build first.\u001b[0m\r\n" +
        "\u001b[2mCheck the probe-rs program in Settings\u001b[0m\r\n",
    );
    expect(world.calls("write_file")).toEqual([]);
    expect(world.calls("start_task")[0]).toMatchObject({ kind: "flash" });
  });

  it("starts nothing when a save fails, leaving the output alone", async () => {
    await openBlink();
    act(() => model(`${DIR}/main.py`).type("x"));
    const term = await showOutput();
    act(() => term.write("old"));
    world.failing.set("write_file", "Can't save main.py: disk full");
    await key("b");
    await vi.waitFor(() => expect(notice()).toBe("Can't save main.py: disk full"));
    expect(world.calls("start_task")).toEqual([]);
    expect(terminals[0].output).toBe("old");
    // The sequence is over: the next build runs.
    world.failing.delete("write_file");
    await key("b");
    await vi.waitFor(() => expect(world.calls("start_task")).toHaveLength(1));
  });

  it("does nothing without a project, and the chosen mode shows at once", async () => {
    await startWorkbench();
    await key("b");
    await key("u");
    expect(world.calls("start_task")).toEqual([]);
    fireEvent.click(screen.getByText("blink"));
    await vi.waitFor(() => expect(activeTab()).toBe("main.py"));
    world.hold("set_flash_only");
    fireEvent.click(screen.getByTitle("Choose how to flash"));
    fireEvent.click(screen.getByText("Flash Only"));
    expect(screen.getByTitle("Flash the last build (Ctrl+U)")).toBeTruthy();
    expect(world.calls("set_flash_only")).toEqual([{ flashOnly: true }]);
  });
});

describe("the window", () => {
  it("ignores shortcuts with Shift or already handled, and menu items while the wizard is open", async () => {
    await openBlink();
    act(() => model(`${DIR}/main.py`).type("x"));
    await key("S", { shiftKey: true });
    const handled = new KeyboardEvent("keydown", { key: "s", ctrlKey: true, cancelable: true });
    handled.preventDefault();
    act(() => void window.dispatchEvent(handled));
    await act(async () => {});
    expect(world.calls("write_file")).toEqual([]);

    world.menu("new_project");
    expect(document.querySelector(".modal.wizard")).not.toBeNull();
    world.menu("settings");
    world.menu("open_project");
    await act(async () => {});
    expect(tabs()).toEqual(["main.py"]);
    expect(world.calls("plugin:dialog|open")).toEqual([]);
  });

  it("ignores menu items while the open dialog from the menu is still open", async () => {
    await startWorkbench();
    world.hold("plugin:dialog|open");
    world.menu("open_project");
    await vi.waitFor(() => expect(world.held.get("plugin:dialog|open")).toHaveLength(1));
    world.menu("settings");
    world.menu("open_project");
    await act(async () => world.release("plugin:dialog|open"));
    expect(world.calls("plugin:dialog|open")).toHaveLength(1);
    expect(tabs()).toEqual([]);
    world.menu("settings");
    await vi.waitFor(() => expect(tabs()).toEqual(["Settings"]));
    // Settings without a project: tabs and form, but no tree, panel or status bar.
    expect(document.querySelector(".sidebar")).toBeNull();
    expect(document.querySelector(".panel")!.hasAttribute("hidden")).toBe(true);
    expect(document.querySelector(".statusbar")).toBeNull();
    fireEvent.click(closeMark("Settings"));
    await screen.findByText("Python syntax, C semantics, running on STM32");
  });

  it("shows one notice at a time for 6000 ms; the same text does not extend it", async () => {
    await openBlink();
    vi.useFakeTimers();
    const fail = (text: string) => act(() => lsp.host!.onMessage(text));
    fail("first");
    vi.advanceTimersByTime(4000);
    fail("first");
    vi.advanceTimersByTime(1999);
    expect(notice()).toBe("first");
    vi.advanceTimersByTime(1);
    await act(async () => {});
    expect(notice()).toBeNull();

    fail("first");
    vi.advanceTimersByTime(4000);
    fail("second");
    vi.advanceTimersByTime(5999);
    await act(async () => {});
    expect(notice()).toBe("second");
    fireEvent.click(document.querySelector(".notice")!);
    expect(notice()).toBeNull();
  });

  it("creates a file from the tree, and shows the notice when it exists", async () => {
    await openBlink();
    fireEvent.click(screen.getByTitle("New File"));
    const input = screen.getByPlaceholderText("File path, such as led.py");
    fireEvent.change(input, { target: { value: "src/pwm.py" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await vi.waitFor(() => expect(activeTab()).toBe("pwm.py"));
    expect(within(document.querySelector(".sidebar")!).getByText("pwm.py")).toBeTruthy();

    fireEvent.click(screen.getByTitle("New File"));
    const again = screen.getByPlaceholderText("File path, such as led.py");
    fireEvent.change(again, { target: { value: "main.py" } });
    fireEvent.keyDown(again, { key: "Enter" });
    await vi.waitFor(() => expect(notice()).toBe("main.py already exists"));
  });

  it("gives a file created as ./x.py one tab, whether opened from the field or the tree", async () => {
    await openBlink();
    fireEvent.click(screen.getByTitle("New File"));
    const input = screen.getByPlaceholderText("File path, such as led.py");
    fireEvent.change(input, { target: { value: "./x.py" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await vi.waitFor(() => expect(activeTab()).toBe("x.py"));
    const row = () => within(document.querySelector(".sidebar")!).getByText("x.py").closest(".tree-row")!;
    expect(row().classList.contains("active")).toBe(true);
    act(() => model(`${DIR}/x.py`).type("y = 1"));
    expect(row().querySelector(".dirty-dot")).not.toBeNull();
    fireEvent.click(screen.getByText("main.py", { selector: ".tree-name" }));
    await vi.waitFor(() => expect(activeTab()).toBe("main.py"));
    fireEvent.click(row());
    await vi.waitFor(() => expect(activeTab()).toBe("x.py"));
    expect(tabs()).toEqual(["main.py", "x.py"]);
    expect([...models].filter((each) => !each.isDisposed())).toHaveLength(2);
  });

  it.each([
    ["the entry file", "./main.py", async () => {}],
    [
      "a definition",
      "main.py",
      () => act(async () => lsp.host!.openLocation(`file://${DIR}/./main.py`, 1, 1)),
    ],
  ])("opens %s written with dots in the tab of its tree row", async (_name, entry, open) => {
    world.entry = entry;
    await openBlink();
    await open();
    fireEvent.click(screen.getByText("main.py", { selector: ".tree-name" }));
    await act(async () => {});
    expect(tabs()).toEqual(["main.py"]);
    expect(document.querySelector(".tree-row.active")?.textContent).toBe("main.py");
    expect([...models].filter((each) => !each.isDisposed())).toHaveLength(1);
  });

  it.each([
    [
      "the panel",
      ".divider:not(.vertical)",
      "resizing-row",
      "clientY",
      [-1000, 5000, 200],
      ["height", [568, 80, 240]],
    ],
    [
      "the side bar",
      ".divider.vertical",
      "resizing-col",
      "clientX",
      [1000, -1000, 300],
      ["width", [600, 140, 340]],
    ],
  ] as const)(
    "keeps %s within its limits while dragging",
    async (_name, selector, bodyClass, axis, moves, [property, sizes]) => {
      vi.stubGlobal("innerHeight", 768);
      await openBlink();
      const element = () =>
        (property === "height"
          ? document.querySelector(".panel")
          : document.querySelector(".sidebar")) as HTMLElement;
      fireEvent.mouseDown(document.querySelector(selector)!, { [axis]: 200 });
      expect(document.body.classList.contains(bodyClass)).toBe(true);
      const seen = moves.map((position) => {
        fireEvent.mouseMove(window, { [axis]: position });
        return parseInt(element().style[property]);
      });
      expect(seen).toEqual(sizes);
      fireEvent.mouseUp(window);
      expect(document.body.classList.contains(bodyClass)).toBe(false);
      fireEvent.mouseMove(window, { [axis]: 0 });
      expect(parseInt(element().style[property])).toBe(sizes[2]);
    },
  );
});

it("keys its settings tab apart from files", () => {
  expect(SETTINGS_TAB_KEY).toBe("studio:settings.json");
});
