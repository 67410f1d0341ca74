import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, expect, it, vi } from "vitest";
import { loadEnglish } from "../test/english";
import { WelcomeScreen } from "./WelcomeScreen";

beforeAll(loadEnglish);
afterEach(cleanup);

it("offers the three actions and the recent projects by name and folder", () => {
  const onOpen = vi.fn();
  const onNew = vi.fn();
  const onSettings = vi.fn();
  const recent = ["/home/u/blink/blink.kpj", "C:\\work\\uart\\uart.kpj"];
  render(<WelcomeScreen recent={recent} onOpen={onOpen} onNew={onNew} onSettings={onSettings} />);
  expect(screen.getByText("Python syntax, C semantics, running on STM32").className).toBe(
    "welcome-sub",
  );

  fireEvent.click(screen.getByText("New Project…"));
  fireEvent.click(screen.getByText("Open Project…"));
  fireEvent.click(screen.getByText("Settings"));
  expect([onNew.mock.calls, onOpen.mock.calls, onSettings.mock.calls]).toEqual([[[]], [[]], [[]]]);

  const rows = [...document.querySelectorAll(".recent-row")].map((row) => [
    row.getAttribute("title"),
    row.querySelector(".recent-name")!.textContent,
    row.querySelector(".recent-dir")!.textContent,
  ]);
  expect(rows).toEqual([
    ["/home/u/blink/blink.kpj", "blink", "/home/u/blink"],
    ["C:\\work\\uart\\uart.kpj", "uart", "C:\\work\\uart"],
  ]);
  fireEvent.click(screen.getByText("blink"));
  expect(onOpen).toHaveBeenLastCalledWith("/home/u/blink/blink.kpj");
});

it("shows no recent list without recent projects", () => {
  render(<WelcomeScreen recent={[]} onOpen={vi.fn()} onNew={vi.fn()} onSettings={vi.fn()} />);
  expect(screen.queryByText("Recent")).toBeNull();
});
