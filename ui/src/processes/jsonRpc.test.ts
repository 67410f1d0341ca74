import { describe, expect, it, vi } from "vitest";
import { JsonRpcConnection, METHOD_NOT_FOUND, answerServerRequest } from "./jsonRpc";

/** A transport that records each text and finishes a send only when told to. */
function slowTransport() {
  const started: string[] = [];
  const finish: Array<(failure?: Error) => void> = [];
  let unfinished = 0;
  let mostAtOnce = 0;
  const transport = (text: string) =>
    new Promise<void>((resolve, reject) => {
      started.push(text);
      mostAtOnce = Math.max(mostAtOnce, ++unfinished);
      finish.push((failure) => {
        unfinished -= 1;
        if (failure) reject(failure);
        else resolve();
      });
    });
  return {
    transport,
    started,
    finish,
    sent: () => started.map((text) => JSON.parse(text)),
    /** The most sends the connection had going at the same time. */
    mostAtOnce: () => mostAtOnce,
  };
}

function connection() {
  const sent: string[] = [];
  const rpc = new JsonRpcConnection(async (text) => {
    sent.push(text);
  });
  return { rpc, sent, messages: () => sent.map((text) => JSON.parse(text)) };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

function cancellable() {
  const listeners: Array<() => void> = [];
  let disposed = 0;
  return {
    token: {
      isCancellationRequested: false,
      onCancellationRequested(listener: () => void) {
        listeners.push(listener);
        return { dispose: () => (disposed += 1) };
      },
    },
    cancel() {
      this.token.isCancellationRequested = true;
      for (const listener of listeners) listener();
    },
    disposed: () => disposed,
  };
}

describe("JsonRpcConnection sending", () => {
  it("numbers requests from 1 and sends one message at a time in the order written", async () => {
    const wire = slowTransport();
    const rpc = new JsonRpcConnection(wire.transport);
    void rpc.request("a", { x: 1 });
    rpc.notify("b", {});
    void rpc.request("c", null);
    await vi.waitFor(() => expect(wire.started).toHaveLength(1));
    // A failed send is logged and the next one still goes.
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    wire.finish[0](new Error("pipe closed"));
    await vi.waitFor(() => expect(wire.started).toHaveLength(2));
    expect(warn).toHaveBeenCalledWith("korvo lsp: send failed", new Error("pipe closed"));
    wire.finish[1]();
    await vi.waitFor(() => expect(wire.started).toHaveLength(3));
    wire.finish[2]();
    // Each send began only after the one before it had finished.
    expect(wire.mostAtOnce()).toBe(1);
    expect(wire.sent()).toEqual([
      { jsonrpc: "2.0", id: 1, method: "a", params: { x: 1 } },
      { jsonrpc: "2.0", method: "b", params: {} },
      { jsonrpc: "2.0", id: 2, method: "c", params: null },
    ]);
  });
});

describe("JsonRpcConnection receiving", () => {
  it("settles each request by its id: result, null without one, or the error's message", async () => {
    const { rpc } = connection();
    const first = rpc.request("one", {});
    const second = rpc.request("two", {});
    const third = rpc.request("three", {});
    rpc.receive('{"jsonrpc":"2.0","id":2}');
    rpc.receive('{"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"broken"}}');
    rpc.receive('{"jsonrpc":"2.0","id":1,"result":{"ok":true}}');
    await expect(first).resolves.toEqual({ ok: true });
    await expect(second).resolves.toBeNull();
    await expect(third).rejects.toThrow("broken");
  });

  it("ignores what it can't use: an unknown id, a notification nobody handles, text that is not JSON", () => {
    const { rpc, sent } = connection();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(() => {
      rpc.receive('{"jsonrpc":"2.0","id":99,"result":1}');
      rpc.receive('{"jsonrpc":"2.0","method":"nobody/listens","params":{}}');
      rpc.receive("Content-Length: 3");
      rpc.receive("null");
    }).not.toThrow();
    expect(warn).toHaveBeenCalledWith("korvo lsp: not JSON", "Content-Length: 3");
    expect(sent).toEqual([]);
  });

  it("gives a notification's params to the handler registered last for its method", () => {
    const { rpc } = connection();
    const first = vi.fn();
    const second = vi.fn();
    rpc.onNotification("window/showMessage", first);
    rpc.onNotification("window/showMessage", second);
    rpc.receive('{"jsonrpc":"2.0","method":"window/showMessage","params":{"message":"hi"}}');
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledWith({ message: "hi" });
  });

  it("answers the server's requests while open, and none once closed", async () => {
    const { rpc, messages } = connection();
    rpc.receive('{"jsonrpc":"2.0","id":"a","method":"workspace/configuration","params":{"items":[{},{},{}]}}');
    rpc.receive('{"jsonrpc":"2.0","id":7,"method":"window/showMessageRequest","params":{}}');
    await flush();
    rpc.close("gone");
    rpc.receive('{"jsonrpc":"2.0","id":8,"method":"workspace/configuration","params":{"items":[{}]}}');
    await flush();
    expect(messages()).toEqual([
      { jsonrpc: "2.0", id: "a", result: [null, null, null] },
      { jsonrpc: "2.0", id: 7, error: { code: METHOD_NOT_FOUND, message: "Studio does not handle window/showMessageRequest" } },
    ]);
  });
});

describe("answerServerRequest", () => {
  it.each([
    ["client/registerCapability", {}, null],
    ["client/unregisterCapability", {}, null],
    ["window/workDoneProgress/create", { token: 1 }, null],
    ["workspace/configuration", { items: [{ section: "korvo" }] }, [null]],
    ["workspace/configuration", {}, []],
    ["workspace/configuration", undefined, []],
  ])("%s with %j answers %j", (method, params, result) => {
    expect(answerServerRequest(method, params)).toEqual(result);
  });
});

describe("JsonRpcConnection closing and cancelling", () => {
  it("fails waiting and later requests with the closing message and sends nothing more", async () => {
    const { rpc, sent } = connection();
    const waiting = rpc.request("slow", {});
    await flush();
    rpc.close("The language server has stopped");
    await expect(waiting).rejects.toThrow("The language server has stopped");
    await expect(rpc.request("late", {})).rejects.toThrow("The language server has stopped");
    rpc.notify("late", {});
    await flush();
    expect(sent.map((text) => JSON.parse(text).method)).toEqual(["slow"]);
  });

  it("lets nothing queued before the close reach the transport, whatever kind it is", async () => {
    const wire = slowTransport();
    const rpc = new JsonRpcConnection(wire.transport);
    void rpc.request("first", {}).catch(() => {});
    rpc.notify("textDocument/didChange", { version: 2 });
    void rpc.request("hover", {}).catch(() => {});
    rpc.receive('{"jsonrpc":"2.0","id":1,"method":"workspace/configuration","params":{"items":[{}]}}');
    await flush();
    rpc.close("The language server has stopped");
    wire.finish[0]();
    await flush();
    expect(wire.sent().map((message) => message.method)).toEqual(["first"]);
  });

  it("sends $/cancelRequest only while the request waits, and lets go of the token when it settles", async () => {
    const { rpc, messages } = connection();
    const early = cancellable();
    const waiting = rpc.request("textDocument/hover", {}, early.token);
    early.cancel();
    rpc.receive('{"jsonrpc":"2.0","id":1,"result":null}');
    await waiting;
    expect(early.disposed()).toBe(1);

    const late = cancellable();
    const answered = rpc.request("textDocument/hover", {}, late.token);
    rpc.receive('{"jsonrpc":"2.0","id":2,"result":null}');
    await answered;
    late.cancel();
    await flush();
    expect(messages().map((message) => [message.method, message.params])).toEqual([
      ["textDocument/hover", {}],
      ["$/cancelRequest", { id: 1 }],
      ["textDocument/hover", {}],
    ]);
  });
});
