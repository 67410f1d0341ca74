import { act, cleanup, renderHook, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { TextModel } from "../editor/monaco";
import { FakeModel, FakeUri } from "../test/fakeMonaco";
import { useFormWriter } from "./useFormWriter";

afterEach(cleanup);

interface Values {
  n: number;
}

/** A writer whose answers the test gives one by one, in any order. */
function heldWriter() {
  const pending: Array<{ values: Values; answer: (text: string) => void; fail: (why: string) => void }> = [];
  const write = (_base: string, values: Values) =>
    new Promise<string>((answer, fail) => pending.push({ values, answer, fail }));
  return { write, pending };
}

function mount(write: (base: string, values: Values) => Promise<string>) {
  const model = new FakeModel("base", "plaintext", FakeUri.file("/p/form.txt"));
  const hook = renderHook(
    ({ values }: { values: Values | null }) => useFormWriter(model as unknown as TextModel, "base", values, write),
    { initialProps: { values: { n: 0 } as Values | null } },
  );
  const edit = (values: Values | null) => hook.rerender({ values });
  return { model, hook, edit };
}

describe("useFormWriter", () => {
  it("applies the answer for the last valid values even after an invalid edit", async () => {
    const { write, pending } = heldWriter();
    const { model, edit } = mount(write);
    edit({ n: 1 });
    await waitFor(() => expect(pending).toHaveLength(1));
    edit(null);
    await act(async () => pending[0].answer("written 1"));
    expect(model.getValue()).toBe("written 1");
  });

  it("drops an answer once newer valid values were sent or the start came back", async () => {
    const { write, pending } = heldWriter();
    const { model, edit } = mount(write);
    edit({ n: 1 });
    edit(null);
    edit({ n: 2 });
    await waitFor(() => expect(pending).toHaveLength(2));
    await act(async () => pending[1].answer("written 2"));
    await act(async () => pending[0].answer("written 1"));
    expect(model.getValue()).toBe("written 2");

    edit({ n: 3 });
    await waitFor(() => expect(pending).toHaveLength(3));
    edit(null);
    edit({ n: 0 });
    expect(model.getValue()).toBe("base");
    await act(async () => pending[2].answer("written 3"));
    expect(model.getValue()).toBe("base");
  });

  it("reports a failure of the last valid values, and drops answers after unmounting", async () => {
    const { write, pending } = heldWriter();
    const { model, hook, edit } = mount(write);
    edit({ n: 1 });
    await waitFor(() => expect(pending).toHaveLength(1));
    edit(null);
    await act(async () => pending[0].fail("no table"));
    expect(hook.result.current).toBe("no table");

    edit({ n: 2 });
    await waitFor(() => expect(pending).toHaveLength(2));
    hook.unmount();
    await act(async () => pending[1].answer("written 2"));
    expect(model.getValue()).toBe("base");
  });
});
