import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Project } from "../commands";
import { loadEnglish } from "../test/english";
import type { ToolbarProps } from "./Toolbar";

// The flash modes' labels are looked up when the module loads, after the strings.
await loadEnglish();
const { Toolbar } = await import("./Toolbar");
afterEach(cleanup);

const project: Project = {
  dir: "/p",
  kpj: "blink.kpj",
  name: "blink",
  chip: "STM32F103C8Tx",
  entry: "main.py",
  buildPath: "build",
};

function toolbar(overrides: Partial<ToolbarProps> = {}) {
  const props: ToolbarProps = {
    project,
    running: null,
    flashOnly: false,
    onBuild: vi.fn(),
    onFlash: vi.fn(),
    onStop: vi.fn(),
    onProjectSettings: vi.fn(),
    onFlashOnly: vi.fn(),
    ...overrides,
  };
  const view = render(<Toolbar {...props} />);
  return {
    props,
    rerender: (next: Partial<ToolbarProps>) => view.rerender(<Toolbar {...props} {...next} />),
  };
}

const buttons = () =>
  [...document.querySelectorAll(".toolbar-actions button.tool-button")].map((button) => [
    button.getAttribute("title"),
    (button as HTMLButtonElement).disabled,
    button.querySelector(".tool-icon.spin") !== null,
  ]);

describe("Toolbar", () => {
  it("shows only the product name without a project, and 'No chip set' for a project without a chip", () => {
    const { rerender } = toolbar({ project: null });
    expect(document.querySelector(".toolbar")!.textContent).toBe("Korvo Studio");
    expect(document.querySelector(".toolbar-actions")).toBeNull();
    rerender({ project: { ...project, chip: "" } });
    expect(screen.getByText("No chip set").className).toBe("chip-badge clickable");
  });

  it.each([
    [
      "idle",
      null,
      false,
      [
        ["Project Settings", false, false],
        ["Save all and build (Ctrl+B)", false, false],
        ["Save all, build, then flash to the chip (Ctrl+U)", false, false],
        ["Choose how to flash", false, false],
      ],
    ],
    [
      "building",
      "build",
      false,
      [
        ["Project Settings", false, false],
        ["Stop", false, false],
        ["Building…", true, true],
        ["Save all, build, then flash to the chip (Ctrl+U)", true, false],
        ["Choose how to flash", true, false],
      ],
    ],
    [
      "a sequence ending in a flash, in flash-only mode",
      "flash",
      true,
      [
        ["Project Settings", false, false],
        ["Stop", false, false],
        ["Save all and build (Ctrl+B)", true, false],
        ["Flashing…", true, true],
        ["Choose how to flash", true, false],
      ],
    ],
  ] as const)("buttons while %s", (_name, running, flashOnly, expected) => {
    toolbar({ running, flashOnly });
    expect(buttons()).toEqual(expected);
  });

  it("reaches its handlers", () => {
    const { props } = toolbar({ running: "build" });
    fireEvent.click(screen.getByText("STM32F103C8Tx"));
    fireEvent.click(screen.getByRole("button", { name: "Project Settings" }));
    fireEvent.click(screen.getByTitle("Stop"));
    expect(
      [props.onProjectSettings, props.onStop].map(
        (handler) => vi.mocked(handler).mock.calls.length,
      ),
    ).toEqual([2, 1]);
  });
});

describe("FlashButton", () => {
  const menu = () => document.querySelector(".tool-menu");
  const items = () =>
    screen
      .getAllByRole("menuitemradio")
      .map((item) => [
        item.textContent,
        item.getAttribute("aria-checked"),
        item.querySelector(".tool-menu-check svg") !== null,
      ]);

  it("chooses the mode from its menu, which shows the choice", () => {
    const { props, rerender } = toolbar();
    fireEvent.click(screen.getByTitle("Choose how to flash"));
    expect(screen.getByRole("menu")).toBeTruthy();
    expect(items()).toEqual([
      ["Build and Flash", "true", true],
      ["Flash Only", "false", false],
    ]);
    fireEvent.click(screen.getByText("Flash Only"));
    expect(props.onFlashOnly).toHaveBeenCalledWith(true);
    expect(menu()).toBeNull();

    rerender({ flashOnly: true });
    expect(screen.getByTitle("Flash the last build (Ctrl+U)")).toBeTruthy();
    fireEvent.click(screen.getByTitle("Choose how to flash"));
    expect(items().map((item) => item[1])).toEqual(["false", "true"]);
    fireEvent.click(screen.getByTitle("Flash the last build (Ctrl+U)"));
    expect(props.onFlash).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["a press outside", () => fireEvent.mouseDown(document.body)],
    ["Escape", () => fireEvent.keyDown(window, { key: "Escape" })],
    [
      "a second press on the arrow",
      () => fireEvent.click(screen.getByTitle("Choose how to flash")),
    ],
  ])("closes its menu on %s", (_name, close) => {
    toolbar();
    fireEvent.click(screen.getByTitle("Choose how to flash"));
    fireEvent.mouseDown(screen.getByText("Flash Only"));
    expect(menu()).not.toBeNull();
    close();
    expect(menu()).toBeNull();
  });
});
