// Stands in for the shell's end of the wire: the injected key, the POST requests and deliveries.

import { vi } from "vitest";
import type { DeliveryItem } from "../bridge";

export const KEY = "0123456789abcdef".repeat(4);
const PREFIX = "korvo-studio://localhost/ipc/";

export interface NativeCall {
  cmd: string;
  args: Record<string, unknown>;
  url: string;
  init: RequestInit;
}

export type NativeReply = { ok: unknown } | { error: unknown } | Response;
type Answer = NativeReply | Promise<NativeReply>;

function reply(result: "ok" | "error", value: unknown): Response {
  return new Response(JSON.stringify(value), {
    headers: { "Korvo-Result": result, "Content-Type": "application/json" },
  });
}

/** Installs the fake; `answer` decides each reply (default: null), at once or later. */
export function fakeNative(answer: (call: NativeCall) => Answer = () => ({ ok: null })) {
  const calls: NativeCall[] = [];
  // Calls whose reply the page has not read yet: a test waits for none rather than for some turns.
  let unread = 0;
  const counted = (response: Response) => {
    const text = response.text.bind(response);
    response.text = async () => {
      try {
        return await text();
      } finally {
        unread -= 1;
      }
    };
    return response;
  };
  vi.stubGlobal("__KORVO_IPC__", Object.freeze({ key: KEY, scheme: "korvo-studio" }));
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      const call = {
        cmd: decodeURIComponent(url.slice(PREFIX.length)),
        args: JSON.parse(String(init.body)) as Record<string, unknown>,
        url,
        init,
      };
      calls.push(call);
      unread += 1;
      const answered = await answer(call);
      if (answered instanceof Response) return counted(answered);
      return counted("ok" in answered ? reply("ok", answered.ok) : reply("error", answered.error));
    }),
  );
  return {
    calls,
    deliver: (items: DeliveryItem[]) => window.__korvoDeliver(items),
    /** How many calls still wait for their reply to be read. */
    unread: () => unread,
  };
}

/** The channel id that a "__CHANNEL__:<id>" argument names. */
export function channelId(value: unknown): number {
  const match = /^__CHANNEL__:(\d+)$/.exec(String(value));
  if (!match) throw new Error(`not a channel: ${String(value)}`);
  return Number(match[1]);
}
