import { afterEach, describe, expect, it, vi } from "vitest";
import { KEY, fakeNative } from "../test/fakeNative";
import { EventChannel, invoke, listen, receiveDeliveries } from ".";

afterEach(() => {
  vi.useRealTimers();
});

describe("invoke", () => {
  it("posts the arguments with the key and resolves with the reply's value", async () => {
    const native = fakeNative(() => ({ ok: { recent: [], flashOnly: true } }));
    const events = new EventChannel<unknown>();

    await expect(invoke("plugin:event|listen", { text: "a\u00e9", events })).resolves.toEqual({
      recent: [],
      flashOnly: true,
    });

    const [call] = native.calls;
    expect(call.url).toBe("korvo-studio://localhost/ipc/plugin%3Aevent%7Clisten");
    expect(call.init.method).toBe("POST");
    expect(call.init.headers).toEqual({ "Korvo-Key": KEY, "Content-Type": "application/json" });
    expect(call.init.body).toBe(`{"text":"a\u00e9","events":"__CHANNEL__:${events.id}"}`);
  });

  it("sends an empty object when there are no arguments and resolves null for no value", async () => {
    const native = fakeNative();
    await expect(invoke("stop_task")).resolves.toBeNull();
    expect(native.calls[0].init.body).toBe("{}");
  });

  it("rejects with the native error text itself", async () => {
    fakeNative(() => ({ error: "No project is open" }));
    await expect(invoke("list_files")).rejects.toBe("No project is open");
  });

  it.each([
    ["the shell refuses the request", () => new Response("bad key", { status: 403 }), /HTTP 403: bad key/],
    [
      "the body is not JSON",
      () => new Response("{", { headers: { "Korvo-Result": "ok" } }),
      /list_files: the reply is not JSON/,
    ],
  ])("rejects with a text when %s", async (_name, answer, text) => {
    fakeNative(answer);
    const reason: unknown = await invoke("list_files").catch((error: unknown) => error);
    expect(reason).toEqual(expect.stringMatching(text));
  });

  it("rejects with a text when the request itself fails or there is no bridge", async () => {
    fakeNative();
    vi.stubGlobal("fetch", () => Promise.reject(new TypeError("Load failed")));
    await expect(invoke("get_state")).rejects.toBe("Can't call get_state: Load failed");

    vi.stubGlobal("__KORVO_IPC__", undefined);
    await expect(invoke("get_state")).rejects.toEqual(expect.stringMatching(/not available/));
  });
});

describe("EventChannel", () => {
  function recorded() {
    const channel = new EventChannel<string>();
    const received: string[] = [];
    channel.onmessage = (message) => received.push(message);
    return { channel, received };
  }

  it("hands messages over in index order, once each, and closes after the last one", () => {
    const { deliver } = fakeNative();
    const { channel, received } = recorded();
    const c = channel.id;

    deliver([
      { c, i: 2, m: "two" },
      { c, i: 0, m: "zero" },
    ]);
    expect(received).toEqual(["zero"]);

    // The close marker comes before the message it follows; a repeat is dropped.
    deliver([
      { c, i: 4, end: true },
      { c, i: 0, m: "zero again" },
      { c, i: 1, m: "one" },
    ]);
    expect(received).toEqual(["zero", "one", "two"]);

    deliver([{ c, i: 3, m: "three" }]);
    expect(received).toEqual(["zero", "one", "two", "three"]);

    // Closed: the channel is gone, later items for it are ignored.
    deliver([{ c, i: 5, m: "after the end" }]);
    expect(received).toEqual(["zero", "one", "two", "three"]);
  });

  it("keeps channels apart and serializes as the channel marker", () => {
    const { deliver } = fakeNative();
    const first = recorded();
    const second = recorded();
    expect(second.channel.id).not.toBe(first.channel.id);
    expect(JSON.stringify({ events: first.channel })).toBe(
      `{"events":"__CHANNEL__:${first.channel.id}"}`,
    );

    deliver([
      { c: second.channel.id, i: 0, m: "to second" },
      { c: first.channel.id, i: 0, m: "to first" },
    ]);
    expect(first.received).toEqual(["to first"]);
    expect(second.received).toEqual(["to second"]);
  });

  it("re-raises a handler's exception on its own and goes on delivering", () => {
    vi.useFakeTimers();
    const { deliver } = fakeNative();
    const channel = new EventChannel<number>();
    const received: number[] = [];
    channel.onmessage = (message) => {
      if (message === 0) throw new Error("boom");
      received.push(message);
    };

    deliver([
      { c: channel.id, i: 0, m: 0 },
      { c: channel.id, i: 1, m: 1 },
    ]);
    expect(received).toEqual([1]);
    expect(() => vi.runAllTimers()).toThrow("boom");
  });

  it("delivers in order when a handler causes a delivery itself", () => {
    const { deliver } = fakeNative();
    const channel = new EventChannel<number>();
    const received: number[] = [];
    channel.onmessage = (message) => {
      if (message === 0) deliver([{ c: channel.id, i: 2, m: 2 }]);
      received.push(message);
    };
    deliver([
      { c: channel.id, i: 0, m: 0 },
      { c: channel.id, i: 1, m: 1 },
    ]);
    expect(received).toEqual([0, 1, 2]);
  });

  it("finishes a handler before the next message when the handler causes that delivery", () => {
    const { deliver } = fakeNative();
    const channel = new EventChannel<number>();
    const steps: string[] = [];
    channel.onmessage = (message) => {
      steps.push(`start ${message}`);
      if (message === 0) deliver([{ c: channel.id, i: 1, m: 1 }]);
      steps.push(`end ${message}`);
    };
    deliver([{ c: channel.id, i: 0, m: 0 }]);
    expect(steps).toEqual(["start 0", "end 0", "start 1", "end 1"]);
  });
});

describe("EventChannel acknowledgements", () => {
  it("reach the shell as running totals, one request at a time, and again after a failure", async () => {
    const answers: ((reply: { ok: null } | { error: string }) => void)[] = [];
    const native = fakeNative(() => new Promise((resolve) => answers.push(resolve)));
    const channel = new EventChannel<string>();
    const acks = () => native.calls.map((call) => [call.cmd, call.args]);
    const ack = (total: number) => ["plugin:channel|ack", { channel: channel.id, total }];

    channel.acknowledge(100);
    channel.acknowledge(0);
    channel.acknowledge(50); // while the first is on its way: both go in the next total
    channel.acknowledge(25);
    await vi.waitFor(() => expect(acks()).toEqual([ack(100)]));
    answers.shift()!({ ok: null });
    await vi.waitFor(() => expect(acks()).toEqual([ack(100), ack(175)]));
    answers.shift()!({ error: "the window is closing" });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(acks()).toHaveLength(2);

    channel.acknowledge(5);
    await vi.waitFor(() => expect(acks().at(-1)).toEqual(ack(180)));
  });
});

describe("listen", () => {
  it("registers, passes events to its own handler and unregisters", async () => {
    const native = fakeNative();
    const seen: unknown[] = [];
    const unlisten = await listen<string>("menu", (message) => seen.push(message));

    const listenCall = native.calls[0];
    expect(listenCall.cmd).toBe("plugin:event|listen");
    const id = listenCall.args.handler as number;
    expect(listenCall.args).toEqual({ event: "menu", handler: id });
    expect(id).toBeGreaterThan(0);

    native.deliver([
      { e: "menu", id, p: "settings" },
      { e: "menu", id: id + 1000, p: "not ours" },
      { e: "other", id, p: "not this event" },
    ]);
    expect(seen).toEqual([{ event: "menu", id, payload: "settings" }]);

    unlisten();
    unlisten();
    native.deliver([{ e: "menu", id, p: "after unlisten" }]);
    expect(seen).toHaveLength(1);
    expect(native.calls.slice(1).map((call) => [call.cmd, call.args])).toEqual([
      ["plugin:event|unlisten", { event: "menu", id }],
    ]);
  });

  it("rejects and drops the handler when the shell refuses to listen", async () => {
    const native = fakeNative(() => ({ error: "no such event" }));
    const handler = vi.fn();
    await expect(listen("menu", handler)).rejects.toBe("no such event");
    const id = native.calls[0].args.handler as number;
    native.deliver([{ e: "menu", id, p: "settings" }]);
    expect(handler).not.toHaveBeenCalled();
  });
});

describe("receiveDeliveries", () => {
  it("asks for one batch at a time, delivers each in order and asks again after a failed answer", async () => {
    const channel = new EventChannel<string>();
    const received: string[] = [];
    channel.onmessage = (message) => received.push(message);
    const c = channel.id;
    const ok = (value: unknown) =>
      new Response(JSON.stringify(value), { headers: { "Korvo-Result": "ok" } });
    const answers: (() => Promise<Response>)[] = [
      async () => ok([{ c, i: 0, m: "zero" }, { c, i: 1, m: "one" }]),
      async () => new Response("request refused", { status: 403 }),
      () => Promise.reject(new TypeError("Load failed")),
      async () => ok({ not: "a batch" }),
      async () => ok([{ c, i: 2, m: "two" }]),
    ];
    let open = 0;
    let mostOpen = 0;
    const requests: [string, RequestInit][] = [];
    vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
      requests.push([url, init]);
      mostOpen = Math.max(mostOpen, ++open);
      try {
        return await answers[requests.length - 1]();
      } finally {
        open -= 1;
      }
    });

    await receiveDeliveries({ key: KEY, scheme: "korvo-studio" }, () => requests.length === answers.length);

    expect(received).toEqual(["zero", "one", "two"]);
    expect(mostOpen).toBe(1);
    expect(requests[0]).toEqual([
      "korvo-studio://localhost/ipc/__deliver",
      { method: "POST", headers: { "Korvo-Key": KEY } },
    ]);
  });
});
