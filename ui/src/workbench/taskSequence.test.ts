import { expect, it, vi } from "vitest";
import { loadEnglish } from "../test/english";
import { channelId, fakeNative } from "../test/fakeNative";

await loadEnglish();
const { runTaskStep } = await import("./taskSequence");

it("acknowledges each piece of output by its length only once the terminal has written it", async () => {
  const native = fakeNative();
  const written: string[] = [];
  const unwritten: (() => void)[] = [];
  const terminal = {
    write: (text: string, done?: () => void) => {
      written.push(text);
      if (done) unwritten.push(done);
    },
    clear: () => {},
    size: () => ({ cols: 80, rows: 24 }),
  };
  const finished = runTaskStep(terminal, "build");
  await vi.waitFor(() => expect(native.calls.map((call) => call.cmd)).toEqual(["start_task"]));
  const c = channelId(native.calls[0].args.events);
  const acks = () => native.calls.filter((call) => call.cmd === "plugin:channel|ack").map((call) => call.args);

  // A character beyond the BMP counts two, as the native side counts.
  native.deliver([
    { c, i: 0, m: { kind: "output", data: "compiling\r\n" } },
    { c, i: 1, m: { kind: "output", data: "\u{1F600} ok\r\n" } },
  ]);
  expect(written).toEqual(["compiling\r\n", "\u{1F600} ok\r\n"]);
  await new Promise((resolve) => setTimeout(resolve, 0));
  expect(acks()).toEqual([]);

  for (const done of unwritten.splice(0)) done();
  await vi.waitFor(() => expect(acks().at(-1)).toEqual({ channel: c, total: 11 + 7 }));

  native.deliver([{ c, i: 2, m: { kind: "exit", code: 0, signal: null, success: true } }]);
  await expect(finished).resolves.toBe(true);
  expect(written.at(-1)).toContain("Build finished");
});
