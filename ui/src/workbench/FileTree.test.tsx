import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, expect, it, vi } from "vitest";
import type { FileNode } from "../commands";
import { loadEnglish } from "../test/english";
import { FileTree, type FileTreeProps } from "./FileTree";

beforeAll(loadEnglish);
afterEach(cleanup);

const file = (path: string): FileNode => ({ name: path.split("/").at(-1)!, path, children: null });
const folder = (path: string, children: FileNode[]): FileNode => ({
  name: path.split("/").at(-1)!,
  path,
  children,
});
const nodes = [
  folder("src", [folder("src/drivers", [file("src/drivers/led.py")]), file("src/app.py")]),
  file("main.py"),
];

function tree(overrides: Partial<FileTreeProps> = {}) {
  const props: FileTreeProps = {
    width: 240,
    nodes,
    active: "src/app.py",
    dirty: new Set(["main.py"]),
    onOpen: vi.fn(),
    onNotOpenable: vi.fn(),
    onCreate: vi.fn(),
    onRefresh: vi.fn(),
    ...overrides,
  };
  const view = render(<FileTree {...props} />);
  return {
    props,
    rerender: (next: Partial<FileTreeProps>) => view.rerender(<FileTree {...props} {...next} />),
  };
}

const rows = () =>
  [...document.querySelectorAll(".tree-row")].map((row) => [
    (row as HTMLElement).style.paddingLeft,
    row.textContent,
    row.classList.contains("active"),
  ]);

it("lists the nodes depth first with their indent, twisty, active row and unsaved dot", () => {
  tree();
  expect((document.querySelector(".sidebar") as HTMLElement).style.width).toBe("240px");
  expect(rows()).toEqual([
    ["8px", "▾src", false],
    ["22px", "▾drivers", false],
    ["36px", "led.py", false],
    ["22px", "app.py", true],
    ["8px", "main.py●", false],
  ]);
  expect(screen.getByTitle("src/drivers/led.py")).toBeTruthy();
});

it("opens files, and keeps a closed folder closed across a refresh", () => {
  const { props, rerender } = tree();
  fireEvent.click(screen.getByText("app.py"));
  expect(props.onOpen).toHaveBeenCalledWith("src/app.py");
  fireEvent.click(screen.getByText("drivers"));
  expect(screen.queryByText("led.py")).toBeNull();
  expect(props.onOpen).toHaveBeenCalledTimes(1);

  fireEvent.click(screen.getByTitle("Refresh"));
  expect(props.onRefresh).toHaveBeenCalledTimes(1);
  rerender({ nodes: structuredClone(nodes) });
  expect(screen.getByText("drivers").previousSibling!.textContent).toBe("▸");
  expect(screen.queryByText("led.py")).toBeNull();
  fireEvent.click(screen.getByText("drivers"));
  expect(screen.getByText("led.py")).toBeTruthy();
});

it.each([
  ["Enter creates the trimmed path", "  led.py ", "Enter", ["led.py"]],
  ["spaces only create nothing", "   ", "Enter", []],
  ["Escape creates nothing", "led.py", "Escape", []],
])("the new-file field in an empty project: %s", (_name, text, key, created) => {
  const { props } = tree({ nodes: [] });
  expect(screen.getByText("Files")).toBeTruthy();
  fireEvent.click(screen.getByTitle("New File"));
  const input = screen.getByPlaceholderText("File path, such as led.py");
  expect(document.activeElement).toBe(input);
  fireEvent.change(input, { target: { value: text } });
  fireEvent.keyDown(input, { key });
  expect(screen.queryByPlaceholderText("File path, such as led.py")).toBeNull();
  expect((props.onCreate as ReturnType<typeof vi.fn>).mock.calls.map((call) => call[0])).toEqual(
    created,
  );
});

it("hides the new-file field when it loses the focus", () => {
  const { props } = tree();
  fireEvent.click(screen.getByTitle("New File"));
  fireEvent.blur(screen.getByPlaceholderText("File path, such as led.py"));
  expect(screen.queryByPlaceholderText("File path, such as led.py")).toBeNull();
  expect(props.onCreate).not.toHaveBeenCalled();
});

it("shows names that are not UTF-8 as not openable, each row its own, beside a real name that looks the same", () => {
  const errors = vi.spyOn(console, "error").mockImplementation(() => {});
  const lossy = (node: FileNode): FileNode => ({ ...node, notUtf8: true });
  const lookAlike = [
    lossy(folder("d\uFFFD", [lossy(file("d\uFFFD/x.py"))])),
    lossy(file("a\uFFFD.py")),
    lossy(file("a\uFFFD.py")),
    file("a\uFFFD.py"),
  ];
  const { props, rerender } = tree({ nodes: lookAlike, active: "a\uFFFD.py", dirty: new Set(["a\uFFFD.py"]) });
  const marked = () =>
    [...document.querySelectorAll(".tree-row")].map((row) => [
      row.textContent,
      row.classList.contains("not-utf8"),
      row.classList.contains("active"),
    ]);
  expect(marked()).toEqual([
    ["▾d\uFFFD", true, false],
    ["x.py", true, false],
    ["a\uFFFD.py", true, false],
    ["a\uFFFD.py", true, false],
    ["a\uFFFD.py●", false, true],
  ]);
  const row = (index: number) => document.querySelectorAll(".tree-row")[index] as HTMLElement;
  expect(row(2).title).toBe("a\uFFFD.py: the file name is not UTF-8 and can't be opened here");

  for (const index of [1, 2, 3]) fireEvent.click(row(index));
  expect(props.onNotOpenable).toHaveBeenNthCalledWith(1, "d\uFFFD/x.py");
  expect(props.onNotOpenable).toHaveBeenNthCalledWith(2, "a\uFFFD.py");
  expect(props.onNotOpenable).toHaveBeenNthCalledWith(3, "a\uFFFD.py");
  expect(props.onOpen).not.toHaveBeenCalled();
  fireEvent.click(row(4));
  expect(props.onOpen).toHaveBeenCalledWith("a\uFFFD.py");

  // One of the look-alikes goes: the other rows stay as they were.
  rerender({ nodes: [lookAlike[0], lookAlike[2], lookAlike[3]] });
  expect(marked()).toEqual([
    ["▾d\uFFFD", true, false],
    ["x.py", true, false],
    ["a\uFFFD.py", true, false],
    ["a\uFFFD.py●", false, true],
  ]);
  expect(errors).not.toHaveBeenCalled();
  errors.mockRestore();
});
