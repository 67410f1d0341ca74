import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { JsonObject, KpjSettings, ParsedKpjSettings, Project } from "../commands";
import type { TextModel } from "../editor/monaco";
import { loadEnglish } from "../test/english";
import { FakeModel, FakeUri } from "../test/fakeMonaco";
import { type NativeCall, type NativeReply, fakeNative } from "../test/fakeNative";
import { testCatalog } from "./testCatalog";

// The section and optimisation labels are taken when the module loads, after the strings.
let ProjectForm: typeof import("./ProjectForm").ProjectForm;
let parseCount: typeof import("./ProjectForm").parseCount;
let splitFlags: typeof import("./ProjectForm").splitFlags;
let joinFlags: typeof import("./ProjectForm").joinFlags;
beforeAll(async () => {
  await loadEnglish();
  ({ ProjectForm, parseCount, splitFlags, joinFlags } = await import("./ProjectForm"));
});
afterEach(cleanup);

const project: Project = {
  dir: "/p/blink",
  kpj: "blink.kpj",
  name: "blink",
  chip: "STM32F103C8T6",
  entry: "main.py",
  buildPath: "build",
};

const build = { optimize: "Os", debug: false, jobs: 0, stackSize: 2048, heapSize: 0, cFlags: [], ldFlags: [] };

// The project file in these tests is the JSON text of what parse_kpj answers; write_kpj merges
// the settings into it as the native side does (rcc null keeps the table).
function fileText(parsed: Partial<ParsedKpjSettings> = {}): string {
  return JSON.stringify({ chip: "STM32F103C8T6", entry: "main.py", rcc: {}, build, ...parsed });
}

function write(text: string, settings: KpjSettings): NativeReply {
  if (settings.build.jobs > 4294967295) return { error: "settings.build.jobs: the number is too large" };
  const file = JSON.parse(text);
  return { ok: JSON.stringify({ ...file, ...settings, rcc: settings.rcc ?? file.rcc }) };
}

function open(
  text = fileText(),
  {
    catalog = { ok: testCatalog } as NativeReply | Promise<NativeReply>,
    renameBlocked = null as string | null,
    onRename = vi.fn(async (_kpj: string) => {}),
  } = {},
) {
  const native = fakeNative(async (call: NativeCall) => {
    switch (call.cmd) {
      case "parse_kpj":
        return { ok: JSON.parse(call.args.text as string) };
      case "write_kpj":
        return write(call.args.text as string, call.args.settings as KpjSettings);
      case "chip_catalog":
        return catalog;
    }
    return { error: `unexpected ${call.cmd}` };
  });
  const model = new FakeModel(text, "ini", FakeUri.file("/p/blink/blink.kpj"));
  const view = render(
    <ProjectForm
      project={project}
      model={model as unknown as TextModel}
      renameBlocked={renameBlocked}
      onRename={onRename}
      onShowSource={() => {}}
    />,
  );
  const writes = () =>
    native.calls.filter((call) => call.cmd === "write_kpj").map((call) => call.args.settings as KpjSettings);
  return { native, model, view, writes, onRename };
}

const section = (name: string) => fireEvent.click(screen.getByRole("button", { name }));
const field = (label: RegExp) => screen.getByLabelText(label) as HTMLInputElement;
const type = (label: RegExp, value: string) => fireEvent.change(field(label), { target: { value } });
const problems = () =>
  [...document.querySelectorAll(".settings-problems .hint")].map((line) => line.textContent).slice(1);
/** Lets pending replies and effects run. */
const settle = () => act(() => new Promise((done) => setTimeout(done, 20)));

async function opened(...args: Parameters<typeof open>) {
  const form = open(...args);
  await screen.findByRole("heading", { name: /Project Settings/ });
  await settle();
  return form;
}

describe("parseCount", () => {
  it.each([
    ["16", 16],
    [" 16 ", 16],
    ["0x10", 16],
    ["1e3", 1000],
    ["0", 0],
    ["", NaN],
    ["  ", NaN],
    ["-1", NaN],
    ["2.5", NaN],
    ["abc", NaN],
  ])("%j is %s", (text, count) => {
    expect(parseCount(text)).toBe(count);
  });
});

describe("splitFlags and joinFlags", () => {
  it.each([
    [" -Wall   -O2 ", ["-Wall", "-O2"]],
    ["", []],
    ['"-DMSG=a b" -I"x"', ["-DMSG=a b", '-I"x"']],
    ['-DV="1.0" "a \\" \\b\\\\"', ['-DV="1.0"', 'a " \\b\\']],
    ['"" "unclosed  end', ["", "unclosed  end"]],
  ])("splits %j into %j", (text, flags) => {
    expect(splitFlags(text)).toEqual(flags);
  });

  it.each([
    [["-DMSG=a b", "-I/home/u/my libs"]],
    [["-Wall", '-DV="1.0"', "back\\slash"]],
    [['"starts quoted', 'tab\tinside', "", 'both \\ and "', "trailing\\"]],
    // Quotes at the start with no blank to give them away.
    [['"x', '"1"', '"\\', '-I"a"']],
  ])("gives back %j from its own text", (flags) => {
    expect(splitFlags(joinFlags(flags))).toEqual(flags);
  });

  it("shows flags without blanks as they are", () => {
    expect(joinFlags(["-Wall", "-DMSG=a b", '-DV="1"'])).toBe('-Wall "-DMSG=a b" -DV="1"');
  });
});

describe("ProjectForm", () => {
  it("sends nothing when opened, and puts the base text back when a change is undone", async () => {
    const text = fileText({ rcc: { use_hse: true, hse_value: 8000000 } });
    const { model, writes } = await opened(text);
    section("Clock Tree");
    await screen.findByText(/^Click the dots/);
    expect(writes()).toEqual([]);
    expect(model.getValue()).toBe(text);
    section("Build");
    type(/^Stack size/, "4096");
    await waitFor(() => expect(writes()).toHaveLength(1));
    await waitFor(() => expect(JSON.parse(model.getValue()).build.stackSize).toBe(4096));
    type(/^Stack size/, "2048");
    await waitFor(() => expect(model.getValue()).toBe(text));
    expect(writes()).toHaveLength(1);
  });

  it("leaves a partial rcc table alone until a clock value changes, then writes all its keys", async () => {
    const { writes } = await opened(fileText({ rcc: { use_hse: true, hse_value: 12000000 } }));
    type(/^Entry file/, " app.py ");
    await waitFor(() => expect(writes()).toHaveLength(1));
    expect(writes()[0]).toMatchObject({ chip: "STM32F103C8T6", entry: "app.py", rcc: null });
    section("Clock Tree");
    // The file's crystal is shown; the file runs from HSE alone.
    expect((document.querySelector('[data-node="hse"] input') as HTMLInputElement).value).toBe("12");
    fireEvent.change(document.querySelector('[data-node="ahb"] select')!, { target: { value: "2" } });
    await waitFor(() => expect(writes()).toHaveLength(2));
    const rcc = writes()[1].rcc as JsonObject;
    expect(Object.keys(rcc)).toHaveLength(15);
    expect(rcc).toMatchObject({ use_hse: true, hse_value: 12000000, hse_pll_enable: false, ahb_div: 2, pll_m: null });
  });

  it("blocks writing for clock problems only once the clocks changed", async () => {
    // An HSE of 30 MHz is above the F103's range.
    const { writes } = await opened(fileText({ rcc: { use_hse: true, hse_value: 30000000 } }));
    section("Build");
    type(/^Parallel compiles/, "4");
    await waitFor(() => expect(writes()).toHaveLength(1));
    expect(writes()[0].build.jobs).toBe(4);
    section("Clock Tree");
    expect(screen.getByText("HSE must be between 4 MHz and 16 MHz, it is 30 MHz").className).toBe("hint bad");
    fireEvent.change(document.querySelector('[data-node="apb1"] select')!, { target: { value: "2" } });
    expect(problems()).toEqual(["HSE must be between 4 MHz and 16 MHz, it is 30 MHz"]);
    expect(screen.getByText(/^Until these are fixed/)).toBeTruthy();
    fireEvent.change(document.querySelector('[data-node="hse"] input')!, { target: { value: "8" } });
    await waitFor(() => expect(writes()).toHaveLength(2));
    expect(writes()[1].rcc).toMatchObject({ hse_value: 8000000, apb1_div: 2 });
    expect(problems()).toEqual([]);
  });

  it.each([
    ["Parallel compiles", "8.5", "Parallel compiles must be a whole number of at least 0"],
    ["Parallel compiles", "-2", "Parallel compiles must be a whole number of at least 0"],
    ["Stack size", "1020", "Stack size must be a multiple of 8, at least 0"],
    ["Heap size", "", "Heap size must be a multiple of 8, at least 0"],
  ])("refuses %s %j", async (label, value, problem) => {
    const { writes } = await opened();
    section("Build");
    type(new RegExp(`^${label}`), value);
    expect(problems()).toEqual([problem]);
    await settle();
    expect(writes()).toEqual([]);
  });

  it("sends the counts and flags as the command wants them", async () => {
    const { writes } = await opened();
    section("Build");
    type(/^Parallel compiles/, "0x10");
    type(/^Extra C compiler flags/, " -Wall   -O2 ");
    fireEvent.click(field(/^Include debug info/));
    await waitFor(() => expect(writes().at(-1)?.build.debug).toBe(true));
    expect(writes().at(-1)?.build).toEqual({ ...build, jobs: 16, debug: true, cFlags: ["-Wall", "-O2"], ldFlags: [] });
  });

  it("sends flag lists holding blanks exactly as read when another field changes", async () => {
    const spaced = { ...build, cFlags: ["-DMSG=a b", "-I/home/u/my libs"], ldFlags: ["-Wl,--gc-sections", "-T my.ld"] };
    const { writes } = await opened(fileText({ build: spaced }));
    section("Build");
    expect(field(/^Extra C compiler flags/).value).toBe('"-DMSG=a b" "-I/home/u/my libs"');
    fireEvent.click(field(/^Include debug info/));
    await waitFor(() => expect(writes()).toHaveLength(1));
    expect(writes()[0].build).toEqual({ ...spaced, debug: true });
    // An edit of one list splits that list's text; the other stays as read.
    type(/^Extra C compiler flags/, '"-DMSG=a b" -Wall');
    await waitFor(() => expect(writes()).toHaveLength(2));
    expect(writes()[1].build).toEqual({ ...spaced, debug: true, cFlags: ["-DMSG=a b", "-Wall"] });
  });

  it("shows the command's refusal of a count too large for it", async () => {
    await opened();
    section("Build");
    type(/^Parallel compiles/, "4294967296");
    expect(await screen.findByText("settings.build.jobs: the number is too large")).toBeTruthy();
  });

  it("keeps an optimisation level it doesn't list until another is picked", async () => {
    const { writes } = await opened(fileText({ build: { ...build, optimize: "Ofast" } }));
    section("Build");
    const select = field(/^Optimization/) as unknown as HTMLSelectElement;
    expect([...select.options].map((option) => option.text)).toEqual([
      "Ofast",
      "Os — favor size (default)",
      "O0 — no optimization, easiest to step through",
      "Og — debug-friendly optimization",
      "O1",
      "O2 — favor speed",
      "O3 — fastest, larger code",
    ]);
    expect(select.value).toBe("Ofast");
    type(/^Stack size/, "1024");
    await waitFor(() => expect(writes().at(-1)?.build.optimize).toBe("Ofast"));
    fireEvent.change(select, { target: { value: "O2" } });
    await waitFor(() => expect(writes().at(-1)?.build.optimize).toBe("O2"));
    expect(select.options[0].text).toBe("Os — favor size (default)");
  });

  it("blocks every write while the entry is blank", async () => {
    const { writes } = await opened();
    type(/^Entry file/, "   ");
    expect(problems()).toEqual(["Enter the entry file"]);
    section("Build");
    type(/^Stack size/, "4096");
    await settle();
    expect(writes()).toEqual([]);
  });

  it("carries the clocks over to a chip of another tree, and keeps them for one without a tree", async () => {
    const { writes } = await opened(fileText({ rcc: { use_hse: true, hse_value: 12000000 } }));
    const pick = (query: string) => {
      const picker = document.querySelector(".chip-select") as HTMLInputElement;
      act(() => picker.focus());
      fireEvent.change(picker, { target: { value: query } });
      fireEvent.keyDown(picker, { key: "Enter" });
    };
    pick("F030");
    await waitFor(() => expect(writes().at(-1)).toMatchObject({ chip: "STM32F030F4Px", rcc: null }));
    section("Clock Tree");
    expect(
      screen.getByText("Studio has no clock tree for STM32F030F4Px; [rcc] can only be edited in the source."),
    ).toBeTruthy();
    section("Chip");
    pick("F407");
    section("Clock Tree");
    expect(screen.getByText(/^The new chip has another clock tree/).className).toBe("hint warn");
    await waitFor(() => expect(writes().at(-1)?.chip).toBe("STM32F407VGTx"));
    // The crystal the form shows and the notice keeps stays in the file, though nothing uses it now.
    expect(writes().at(-1)?.rcc).toMatchObject({
      use_hse: false,
      hse_value: 12000000,
      hse_pll_enable: false,
      pll_m: null,
    });
    expect((document.querySelector('[data-node="hse"] input') as HTMLInputElement).value).toBe("12");
  });

  it.each([
    ["keeps the crystal a file names", { hse_value: 25000000 }, 25000000],
    ["adds no crystal to a file without one", {}, null],
  ])("a chip change to another tree %s, as the form shows and the notice says", async (_, crystal, kept) => {
    const f4 = { use_hse: true, hse_pll_enable: true, pll_m: 25, pll_n: 336, pll_p: 2, pll_q: 7, ahb_div: 1 };
    const { writes } = await opened(
      fileText({ chip: "STM32F407VGTx", rcc: { ...f4, ...crystal, apb1_div: 4, apb2_div: 2 } }),
    );
    const picker = document.querySelector(".chip-select") as HTMLInputElement;
    act(() => picker.focus());
    fireEvent.change(picker, { target: { value: "STM32F103C8Tx" } });
    fireEvent.keyDown(picker, { key: "Enter" });
    await waitFor(() => expect(writes().at(-1)?.chip).toBe("STM32F103C8Tx"));
    expect(writes().at(-1)?.rcc).toMatchObject({ use_hse: false, hse_value: kept, pll_m: null, pll_n: null });
    section("Clock Tree");
    expect(screen.getByText(/the HSE crystal and the RTC clock are kept/)).toBeTruthy();
    expect((document.querySelector('[data-node="hse"] input') as HTMLInputElement).value).toBe(kept ? "25" : "8");
  });

  it("carries the clocks over to a chip typed while the catalog was loading, as if it had been there", async () => {
    const text = fileText({ rcc: { use_hse: true, hse_value: 12000000, hse_pll_enable: true, hse_pll_mul: 6 } });
    const present = await opened(text);
    const picker = document.querySelector(".chip-select") as HTMLInputElement;
    act(() => picker.focus());
    fireEvent.change(picker, { target: { value: "F407" } });
    fireEvent.keyDown(picker, { key: "Enter" });
    await waitFor(() => expect(present.writes().at(-1)?.chip).toBe("STM32F407VGTx"));
    const expected = present.writes().at(-1);
    cleanup();

    let arrive: (reply: NativeReply) => void = () => {};
    const late = await opened(text, { catalog: new Promise((done) => (arrive = done)) });
    fireEvent.change(document.querySelector(".chip-select")!, { target: { value: "STM32F407VGTx" } });
    await waitFor(() => expect(late.writes().at(-1)).toMatchObject({ chip: "STM32F407VGTx", rcc: null }));
    arrive({ ok: testCatalog });
    await waitFor(() => expect(late.writes().at(-1)).toEqual(expected));
    expect(problems()).toEqual([]);
    section("Clock Tree");
    expect(screen.getByText(/^The new chip has another clock tree/)).toBeTruthy();
    expect(document.querySelector('[data-node="SYSCLK"]')?.textContent).toContain("16 MHz");
  });

  it("shows a catalog failure where the chips and clocks would be", async () => {
    const { writes } = await opened(fileText(), { catalog: { error: "korvo could not list the chips" } });
    expect(screen.getByText("korvo could not list the chips").className).toBe("hint bad");
    section("Clock Tree");
    expect(screen.getByText("korvo could not list the chips").className).toBe("hint");
    section("Chip");
    fireEvent.change(document.querySelector(".chip-select")!, { target: { value: "STM32F103RB" } });
    await waitFor(() => expect(writes().at(-1)).toMatchObject({ chip: "STM32F103RB", rcc: null }));
  });

  it.each([
    ["a chip", "", "No chip set"],
    ["no chip", "STM32F030F4P6", "Studio has no clock tree for STM32F030F4P6; [rcc] can only be edited in the source."],
  ])("says why there is no clock tree for %s", async (_name, chip, text) => {
    await opened(fileText({ chip }));
    section("Clock Tree");
    expect(screen.getByText(text)).toBeTruthy();
  });
});

describe("ProjectForm renaming", () => {
  const renameButton = () => screen.getByRole("button", { name: "Rename" }) as HTMLButtonElement;
  const renameField = () => field(/^Project file/);

  it("allows only a valid new name, and hands it over trimmed", async () => {
    const { onRename } = await opened();
    expect(renameButton().disabled).toBe(true);
    fireEvent.change(renameField(), { target: { value: "blink" } });
    expect(screen.getByText("The project file must end in .kpj").className).toBe("hint bad");
    expect(renameButton().disabled).toBe(true);
    fireEvent.change(renameField(), { target: { value: " blink.kpj " } });
    expect(renameButton().disabled).toBe(true);
    expect(document.querySelector(".settings-body > label + .hint.bad")).toBeNull();
    fireEvent.change(renameField(), { target: { value: " led.kpj " } });
    fireEvent.click(renameButton());
    expect(onRename).toHaveBeenCalledWith("led.kpj");
    await settle();
    // The workbench opens the renamed file in a new form; this one stays busy.
    expect(renameButton().disabled).toBe(true);
  });

  it("shows a failed rename under the field and allows another try", async () => {
    const onRename = vi.fn(async () => {
      throw "/p/blink/led.kpj already exists";
    });
    await opened(fileText(), { onRename });
    fireEvent.change(renameField(), { target: { value: "led.kpj" } });
    fireEvent.click(renameButton());
    expect(await screen.findByText("/p/blink/led.kpj already exists")).toBeTruthy();
    expect(renameButton().disabled).toBe(false);
  });

  it("is closed during a build or flash", async () => {
    const blocked = "The project file can't be renamed during a build or flash";
    await opened(fileText(), { renameBlocked: blocked });
    expect(renameField().disabled).toBe(true);
    expect(renameField().title).toBe(blocked);
    expect(renameButton().disabled).toBe(true);
    expect(screen.getByText(blocked).className).toBe("hint");
  });
});
