import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { ChipCatalog } from "../commands";
import { loadEnglish } from "../test/english";
import { type NativeCall, type NativeReply, fakeNative } from "../test/fakeNative";
import { validateKpjName } from "./kpjName";
import { NewProjectWizard } from "./NewProjectWizard";
import { testCatalog, testChip } from "./testCatalog";

beforeAll(loadEnglish);
afterEach(cleanup);

interface Answers {
  catalog?: NativeReply;
  folder?: string | null;
  create?: (call: NativeCall) => NativeReply | Promise<NativeReply>;
}

function open({ catalog = { ok: testCatalog }, folder = null, create }: Answers = {}, recent: string[] = []) {
  const native = fakeNative(async (call) => {
    switch (call.cmd) {
      case "chip_catalog":
        return catalog;
      case "plugin:path|home_dir":
        return { ok: "/home/ada" };
      case "plugin:dialog|open":
        return { ok: folder };
      case "create_project":
        return create ? create(call) : { ok: `${call.args.project}` };
    }
    return { error: `unexpected ${call.cmd}` };
  });
  const onCreated = vi.fn();
  const onClose = vi.fn();
  render(<NewProjectWizard recent={recent} onCreated={onCreated} onClose={onClose} />);
  return { native, onCreated, onClose };
}

const field = (label: RegExp) => screen.getByLabelText(label) as HTMLInputElement;
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const chipField = () => document.querySelector(".chip-select") as HTMLInputElement;
const line = () => document.querySelector(".modal > .hint:not(.warn)")?.textContent;
const type = (label: RegExp, value: string) => fireEvent.change(field(label), { target: { value } });

async function pickChip(query: string) {
  act(() => chipField().focus());
  fireEvent.change(chipField(), { target: { value: query } });
  fireEvent.keyDown(chipField(), { key: "Enter" });
  act(() => chipField().blur());
}

async function fillProject(dir = "/home/ada/blink", kpj = "blink.kpj") {
  type(/^Project directory/, dir);
  type(/^Project file/, kpj);
  await waitFor(() => expect(chipField().value).toBe("STM32F103C8Tx"));
}

describe("validateKpjName", () => {
  it.each([
    ["", "Enter a project file name"],
    ["blink", "The project file must end in .kpj"],
    ["blink.KPJ", "The project file must end in .kpj"],
    [".kpj", "The project file needs a name before .kpj"],
    [".hidden.kpj", "The project file can't start with ."],
    ["a:b.kpj", "The project file name can't contain / \\ :"],
    ["a/b.kpj", "The project file name can't contain / \\ :"],
    ["a\\b.kpj", "The project file name can't contain / \\ :"],
    ["a\tb.kpj", "The project file name can't contain / \\ :"],
    ["a\u0085b.kpj", "The project file name can't contain / \\ :"],
    ["blink.kpj", undefined],
    ["my blink.v2.kpj", undefined],
  ])("%j: %s", (name, text) => {
    expect(validateKpjName(name)).toBe(text);
  });
});

describe("NewProjectWizard, project step", () => {
  it.each([
    [["/home/ada/work/blink/blink.kpj", "/elsewhere/x/x.kpj"], "/home/ada/work"],
    [[], "/home/ada"],
  ])("opens the folder dialog beside the newest recent project, else at home (%j)", async (recent, folder) => {
    const { native } = open({}, recent);
    await waitFor(() => expect(chipField().value).toBe("STM32F103C8Tx"));
    fireEvent.click(button("Browse…"));
    await waitFor(() => expect(native.calls.some((call) => call.cmd === "plugin:dialog|open")).toBe(true));
    expect(native.calls.find((call) => call.cmd === "plugin:dialog|open")?.args).toEqual({
      directory: true,
      defaultPath: folder,
    });
  });

  it("fills in the file name from the chosen folder only while it is empty", async () => {
    const { native } = open({ folder: "/home/ada/blink" });
    type(/^Project directory/, "  /typed  ");
    fireEvent.click(button("Browse…"));
    await waitFor(() => expect(field(/^Project file/).value).toBe("blink.kpj"));
    expect(field(/^Project directory/).value).toBe("/home/ada/blink");
    // The dialog starts at the trimmed text.
    expect(native.calls.find((call) => call.cmd === "plugin:dialog|open")?.args.defaultPath).toBe("/typed");
    type(/^Project file/, "other.kpj");
    fireEvent.click(button("Browse…"));
    await waitFor(() => expect(native.calls.filter((call) => call.cmd === "plugin:dialog|open")).toHaveLength(2));
    expect(field(/^Project file/).value).toBe("other.kpj");
    // Typing a folder never fills the name.
    type(/^Project file/, "");
    type(/^Project directory/, "/home/ada/led");
    expect(field(/^Project file/).value).toBe("");
  });

  it("names the first thing that blocks Next", async () => {
    open();
    const next = button("Next");
    expect(line()).toBe("Choose a project directory");
    expect(next.disabled).toBe(true);
    type(/^Project directory/, "  ");
    expect(line()).toBe("Choose a project directory");
    type(/^Project directory/, " /home/ada/blink ");
    expect(line()).toBe("Enter a project file name");
    type(/^Project file/, " blink.KPJ ");
    expect(line()).toBe("The project file must end in .kpj");
    type(/^Project file/, " blink.kpj ");
    await waitFor(() =>
      expect(line()).toBe("blink.kpj and main.py will be written to /home/ada/blink (an existing main.py stays as it is)"),
    );
    expect(next.disabled).toBe(false);
  });

  it.each([
    ["while the catalog loads", new Promise<NativeReply>(() => {}), "Getting the chips from korvo…"],
    [
      "when the catalog failed",
      { error: "Can't run korvo to get the chips: gone" },
      "Can't run korvo to get the chips: gone",
    ],
    ["with an empty catalog", { ok: { ...testCatalog, chips: [] } }, "Choose a chip from the list"],
  ])("blocks Next %s", async (_name, catalog, text) => {
    open({ catalog: catalog as NativeReply });
    type(/^Project directory/, "/p");
    type(/^Project file/, "p.kpj");
    await waitFor(() => expect(line()).toBe(text));
    expect(button("Next").disabled).toBe(true);
  });

  it("starts with the catalog's first chip when it lacks the default one, and warns of a newer korvo", async () => {
    const catalog: ChipCatalog = {
      ...testCatalog,
      version: "0.1.0",
      newer: true,
      chips: [testChip("STM32F407VGTx"), testChip("STM32F429ZITx")],
    };
    open({ catalog: { ok: catalog } });
    await waitFor(() => expect(chipField().value).toBe("STM32F407VGTx"));
    expect(document.querySelector(".hint.warn")?.textContent).toBe(
      "korvo 0.1.0 is newer than this Studio knows (0.0.2); chips and clock trees may not show right.",
    );
  });

  it("cancels at either step without asking", async () => {
    const { onClose, native } = open();
    await fillProject();
    fireEvent.click(button("Next"));
    fireEvent.click(button("Cancel"));
    expect(onClose).toHaveBeenCalledOnce();
    expect(native.calls.some((call) => call.cmd === "create_project")).toBe(false);
  });
});

describe("NewProjectWizard, clocks step", () => {
  it("creates the project with the trimmed entries and the clock table", async () => {
    const { native, onCreated } = open({ create: () => ({ ok: "/home/ada/blink/blink.kpj" }) });
    await fillProject(" /home/ada/blink ", " blink.kpj ");
    fireEvent.click(button("Next"));
    expect(screen.getByText("2 / 2 Clock Tree")).toBeTruthy();
    fireEvent.click(document.querySelector('[data-node="sysclk"] [data-input="pll"]')!);
    expect(button("Create").disabled).toBe(true);
    fireEvent.change(document.querySelector('[data-node="apb1"] select')!, { target: { value: "2" } });
    fireEvent.click(button("Create"));
    await waitFor(() => expect(onCreated).toHaveBeenCalledWith("/home/ada/blink/blink.kpj"));
    const project = native.calls.find((call) => call.cmd === "create_project")?.args.project;
    expect(project).toEqual({
      dir: "/home/ada/blink",
      kpj: "blink.kpj",
      chip: "STM32F103C8Tx",
      rcc: {
        use_hse: true,
        hse_value: 8000000,
        hse_pre_div: 1,
        hse_pll_enable: true,
        hse_pll_mul: 9,
        pll2_pre_div: null,
        pll2_mul: null,
        pll_m: null,
        pll_n: null,
        pll_p: null,
        pll_q: null,
        ahb_div: 1,
        apb1_div: 2,
        apb2_div: 1,
        use_lse: null,
      },
    });
  });

  it("keeps Create disabled while the panel lists problems", async () => {
    open();
    await fillProject();
    fireEvent.click(button("Next"));
    expect(button("Create").disabled).toBe(false);
    fireEvent.change(document.querySelector('[data-node="ahb"] select')!, { target: { value: "2" } });
    const hse = document.querySelector('[data-node="hse"] input')!;
    fireEvent.click(document.querySelector('[data-node="sysclk"] [data-input="hse"]')!);
    fireEvent.change(hse, { target: { value: "30" } });
    expect(screen.getByText("HSE must be between 4 MHz and 16 MHz, it is 30 MHz")).toBeTruthy();
    expect(button("Create").disabled).toBe(true);
  });

  it("creates a project with an empty clock table for a chip without a clock tree", async () => {
    const { native } = open();
    await fillProject();
    await pickChip("F030");
    expect(chipField().value).toBe("STM32F030F4Px");
    fireEvent.click(button("Next"));
    expect(
      screen.getByText("Studio has no clock tree for STM32F030F4Px; [rcc] can only be edited in the source."),
    ).toBeTruthy();
    fireEvent.click(button("Create"));
    await waitFor(() => expect(native.calls.some((call) => call.cmd === "create_project")).toBe(true));
    expect(native.calls.find((call) => call.cmd === "create_project")?.args.project).toMatchObject({ rcc: {} });
  });

  it("carries the clock values over on Back and Next, starting over for another tree", async () => {
    open();
    await fillProject();
    fireEvent.click(button("Next"));
    fireEvent.change(document.querySelector('[data-node="hse"] input')!, { target: { value: "12" } });
    fireEvent.click(document.querySelector('[data-node="sysclk"] [data-input="pll"]')!);
    fireEvent.click(button("Back"));
    expect(field(/^Project file/).value).toBe("blink.kpj");
    await pickChip("C6");
    fireEvent.click(button("Next"));
    // Same tree: everything stays.
    expect(document.querySelector('[data-node="sysclk"] [data-input="pll"]')!.classList.contains("picked")).toBe(true);
    expect(document.querySelector(".hint.warn")).toBeNull();
    fireEvent.click(button("Back"));
    await pickChip("F407");
    fireEvent.click(button("Next"));
    expect(document.querySelector(".hint.warn")?.textContent).toMatch(/^The new chip has another clock tree/);
    expect((document.querySelector('[data-node="hse"] input') as HTMLInputElement).value).toBe("12");
    expect(document.querySelector('[data-node="sysclk"] [data-input="hsi"]')!.classList.contains("picked")).toBe(true);
  });

  it("ignores a second Create while the first runs, and shows a failure to fix and retry", async () => {
    let fail!: () => void;
    const { native, onCreated } = open({
      create: () => new Promise((done) => (fail = () => done({ error: "/home/ada/blink/blink.kpj already exists" }))),
    });
    await fillProject();
    fireEvent.click(button("Next"));
    fireEvent.click(button("Create"));
    expect(button("Create").disabled).toBe(true);
    fireEvent.click(button("Create"));
    await waitFor(() => expect(native.calls.filter((call) => call.cmd === "create_project")).toHaveLength(1));
    fail();
    await screen.findByText("/home/ada/blink/blink.kpj already exists");
    expect(button("Create").disabled).toBe(false);
    expect(screen.getByText("2 / 2 Clock Tree")).toBeTruthy();
    expect(onCreated).not.toHaveBeenCalled();
    fireEvent.click(button("Back"));
    expect(screen.getByText("/home/ada/blink/blink.kpj already exists")).toBeTruthy();
  });
});
