import { cleanup, render } from "@testing-library/react";
import { afterEach, beforeAll, expect, it } from "vitest";
import type { TextModel } from "../editor/monaco";
import { loadEnglish } from "../test/english";
import { FakeModel, FakeUri } from "../test/fakeMonaco";
import { StatusBar, type StatusBarProps } from "./StatusBar";

beforeAll(loadEnglish);
afterEach(cleanup);

const spaces = new FakeModel("", "python", FakeUri.file("/p/main.py")) as unknown as TextModel;
const tabs = new FakeModel("", "plaintext", FakeUri.file("/p/Makefile"));
tabs.options = { insertSpaces: false, tabSize: 8 };

const groups = (props: StatusBarProps) => {
  render(<StatusBar {...props} />);
  return [...document.querySelectorAll(".statusbar-group")].map((group) =>
    [...group.children].map((item) =>
      item.className ? `${item.textContent} .${item.className}` : item.textContent,
    ),
  );
};

it.each<[string, StatusBarProps, string[][]]>([
  [
    "nothing while the server is not ready and no file is shown",
    { problems: null, path: null, model: null, cursor: null },
    [[], []],
  ],
  [
    "the counts with a class only above 0, and the shown file's facts",
    {
      problems: { errors: 0, warnings: 3 },
      path: "main.py",
      model: spaces,
      cursor: { lineNumber: 12, column: 5 },
    },
    [
      ["Errors 0", "Warnings 3 .status-warn"],
      ["Ln 12, Col 5", "Spaces: 4", "UTF-8", "Python"],
    ],
  ],
  [
    "tab indentation and plain text, without a cursor",
    {
      problems: { errors: 2, warnings: 0 },
      path: "Makefile",
      model: tabs as unknown as TextModel,
      cursor: null,
    },
    [
      ["Errors 2 .status-error", "Warnings 0"],
      ["Tab Size: 8", "UTF-8", "Plain Text"],
    ],
  ],
  [
    "only the counts while a form is shown",
    {
      problems: { errors: 1, warnings: 1 },
      path: "blink.kpj",
      model: null,
      cursor: { lineNumber: 1, column: 1 },
    },
    [["Errors 1 .status-error", "Warnings 1 .status-warn"], []],
  ],
])("shows %s", (_name, props, expected) => {
  expect(groups(props)).toEqual(expected);
});
