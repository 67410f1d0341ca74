import { expect, it } from "vitest";
import { envToText, textToEnv } from "./env";

it.each([
  ["a mix of kept, trimmed, skipped and repeated lines", "A=1\nB = 2 \nC\n=x\nA=3", { A: "3", B: "2" }],
  ["a value holding equals signs", "OPTS=a=b=c", { OPTS: "a=b=c" }],
  ["an empty value", "EMPTY=", { EMPTY: "" }],
  ["Windows line ends", "A=1\r\nB=2\r", { A: "1", B: "2" }],
  [
    "a name that is an object's own property name",
    "__proto__=x\nconstructor=y",
    { ["__proto__"]: "x", constructor: "y" },
  ],
  ["nothing", "", {}],
])("textToEnv of %s", (_name, text, env) => {
  const parsed = textToEnv(text);
  expect(parsed).toEqual(env);
  expect(Object.keys(parsed)).toEqual(Object.keys(env));
});

it("envToText writes one line per entry in key order and round-trips", () => {
  const env = { A: "1", B: "x=y" };
  expect(envToText(env)).toBe("A=1\nB=x=y");
  expect(envToText({})).toBe("");
  expect(textToEnv(envToText(env))).toEqual(env);
});

it.each([
  ["integer-like names among others", '{"10":"a","9":"b","A":"c"}', "10=a\n9=b\nA=c"],
  ["names past the basic plane and just below it", '{"\uFFFD":"x","\uD83D\uDE00":"y","a":"z"}', "a=z\n\uFFFD=x\n\uD83D\uDE00=y"],
])("envToText keeps the native side's byte order for %s", (_name, json, text) => {
  expect(envToText(JSON.parse(json))).toBe(text);
});
