import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { Settings } from "../commands";
import type { TextModel } from "../editor/monaco";
import { loadEnglish } from "../test/english";
import { FakeModel, FakeUri } from "../test/fakeMonaco";
import { type NativeCall, fakeNative } from "../test/fakeNative";
import { SettingsForm } from "./SettingsForm";

vi.mock("../editor/monaco", () => import("../test/fakeMonaco"));

beforeAll(loadEnglish);
afterEach(cleanup);

// What the native side does with settings.json, reduced to what the form relies on.
function parse(text: string): Settings {
  const value = JSON.parse(text);
  const object = Array.isArray(value) ? Object.assign({}, ...value) : value;
  return {
    korvo: { program: "", args: [], env: {}, ...object.korvo },
    toolchain: object.toolchain ?? "",
    probeRs: object.probeRs ?? "",
    language: object.language ?? "en",
  };
}
function write(text: string, settings: Settings): string {
  if (!(JSON.parse(text) instanceof Object) || Array.isArray(JSON.parse(text))) {
    throw "settings.json must hold an object";
  }
  const { program, args, env } = settings.korvo;
  const korvo = {
    ...(program && { program }),
    ...(args.length && { args }),
    ...(Object.keys(env).length && { env }),
  };
  return JSON.stringify({ korvo, language: settings.language });
}

function native(delay: (call: NativeCall) => Promise<void> = async () => {}) {
  return fakeNative(async (call) => {
    await delay(call);
    try {
      switch (call.cmd) {
        case "parse_settings":
          return { ok: parse(call.args.text as string) };
        case "write_settings":
          return { ok: write(call.args.text as string, call.args.settings as Settings) };
        case "list_languages":
          return {
            ok: [
              { id: "en", name: "English" },
              { id: "es", name: "Español" },
            ],
          };
        case "bundled_tools":
          return { ok: { korvo: "/opt/studio/korvo", toolchain: null, probeRs: null } };
      }
      return { error: `unexpected ${call.cmd}` };
    } catch (error) {
      return { error: String(error) };
    }
  });
}

function open(text: string) {
  const model = new FakeModel(text, "json", FakeUri.file("/c/settings.json"));
  const onShowSource = vi.fn();
  render(<SettingsForm model={model as unknown as TextModel} onShowSource={onShowSource} />);
  return { model, onShowSource };
}

const field = (label: RegExp) => screen.getByLabelText(label) as HTMLInputElement;
const lastWrite = (calls: NativeCall[]) =>
  calls.filter((call) => call.cmd === "write_settings").at(-1)?.args.settings;

describe("SettingsForm", () => {
  it("shows the file's values and the placeholders, and leaves the text alone until a change", async () => {
    native();
    const text =
      '{"korvo": {"program": "", "args": ["-m", "korvoc"]}, "language": "fr", "recent": []}';
    const { model } = open(text);
    expect(await screen.findByRole("heading", { name: "Settings" })).toBeTruthy();
    expect(screen.getByText("Press Ctrl+S to save your changes.")).toBeTruthy();
    await screen.findByText("Español");
    expect(field(/^korvo program/).placeholder).toBe("/opt/studio/korvo");
    expect(field(/^Toolchain directory/).placeholder).toBe("PATH");
    expect(field(/^probe-rs program/).placeholder).toBe("probe-rs");
    expect(field(/^Arguments/).value).toBe("-m korvoc");
    // A language no locale file offers stays selectable under its id.
    const options = [...(field(/^Language/) as unknown as HTMLSelectElement).options];
    expect(options.map((option) => [option.value, option.text])).toEqual([
      ["fr", "fr"],
      ["en", "English"],
      ["es", "Español"],
    ]);
    expect(model.getValue()).toBe(text);
    expect(model.getAlternativeVersionId()).toBe(1);
  });

  it("sends trimmed, split values and gives back the exact text when the fields return", async () => {
    const { calls } = native();
    const text = '{"korvo": {"program": "korvo"}, "recent": ["/a.kpj"]}';
    const { model } = open(text);
    await screen.findByText("Español");

    fireEvent.change(field(/^Arguments/), { target: { value: "  -m   korvoc " } });
    fireEvent.change(field(/^Environment/), { target: { value: "A=1\nB = 2\nC\n=x\nA=3" } });
    fireEvent.change(field(/^korvo program/), { target: { value: "   " } });
    await vi.waitFor(() =>
      expect(lastWrite(calls)).toEqual({
        korvo: { program: "", args: ["-m", "korvoc"], env: { A: "3", B: "2" } },
        toolchain: "",
        probeRs: "",
        language: "en",
      }),
    );
    await vi.waitFor(() => expect(JSON.parse(model.getValue()).korvo.program).toBeUndefined());
    // Each regenerated text is one undo step of its own.
    expect(model.undoStops.length).toBeGreaterThanOrEqual(2);

    fireEvent.change(field(/^Arguments/), { target: { value: "" } });
    fireEvent.change(field(/^Environment/), { target: { value: "" } });
    fireEvent.change(field(/^korvo program/), { target: { value: "korvo" } });
    await vi.waitFor(() => expect(model.getValue()).toBe(text));
  });

  it("sends the fields a change did not touch exactly as read, and quotes an argument with a blank", async () => {
    const { calls } = native();
    const korvo = { program: " /opt/k ", args: ["--define=NAME=a b", "-v"], env: { GREETING: " hi " } };
    open(JSON.stringify({ korvo, toolchain: "/tc ", probeRs: " pr", language: "en" }));
    await screen.findByText("Español");
    expect(field(/^Arguments/).value).toBe('"--define=NAME=a b" -v');

    fireEvent.change(field(/^Language/), { target: { value: "es" } });
    await vi.waitFor(() =>
      expect(lastWrite(calls)).toEqual({ korvo, toolchain: "/tc ", probeRs: " pr", language: "es" }),
    );

    // An edited field is read anew from its text, and the quoted argument keeps its blank.
    fireEvent.change(field(/^Arguments/), { target: { value: '"--define=NAME=a b" -v -q' } });
    fireEvent.change(field(/^Environment/), { target: { value: "GREETING= hi \nB=2" } });
    await vi.waitFor(() =>
      expect(lastWrite(calls)).toMatchObject({
        korvo: { program: " /opt/k ", args: ["--define=NAME=a b", "-v", "-q"], env: { GREETING: "hi", B: "2" } },
      }),
    );
  });

  it("keeps only the answer to the latest change", async () => {
    const answers: Array<() => void> = [];
    native((call) =>
      call.cmd === "write_settings" ? new Promise((done) => answers.push(done)) : Promise.resolve(),
    );
    const { model } = open("{}");
    await screen.findByText("Español");
    fireEvent.change(field(/^Toolchain/), { target: { value: "/first" } });
    await vi.waitFor(() => expect(answers).toHaveLength(1));
    fireEvent.change(field(/^korvo program/), { target: { value: "second" } });
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    await act(async () => answers[1]());
    await vi.waitFor(() => expect(model.getValue()).toContain("second"));
    await act(async () => answers[0]());
    await new Promise((done) => setTimeout(done, 20));
    expect(model.getValue()).toContain("second");
  });

  it("shows write_settings' error for the array form, and recovers when the fields return", async () => {
    native();
    const text = '[{"language": "en"}]';
    const { model } = open(text);
    await screen.findByText("Español");
    fireEvent.change(field(/^korvo program/), { target: { value: "k" } });
    expect((await screen.findByText("settings.json must hold an object")).className).toBe(
      "hint bad",
    );
    expect(model.getValue()).toBe(text);
    fireEvent.change(field(/^korvo program/), { target: { value: "" } });
    await vi.waitFor(() =>
      expect(screen.queryByText("settings.json must hold an object")).toBeNull(),
    );
    expect(model.getValue()).toBe(text);
  });

  it("explains a text it can't read and offers the source", async () => {
    native();
    const { onShowSource, model } = open("{ not json");
    const hint = await screen.findByText(
      /^settings\.json has errors and can't be shown as a form: /,
    );
    expect(hint.className).toBe("hint bad");
    fireEvent.click(screen.getByRole("button", { name: "View Source" }));
    expect(onShowSource).toHaveBeenCalledTimes(1);
    expect(model.getValue()).toBe("{ not json");
  });
});
