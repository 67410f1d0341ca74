// The page's whole interface to the native shell. Importing this module installs the delivery
// function and starts asking the shell for deliveries, so the entry bundle loads it before anything
// else.

import { type ChannelItem, deliverChannelItem, raiseLater } from "./channel";
import { type EventItem, deliverEventItem } from "./event";
import type { IpcConfig } from "./invoke";

export { EventChannel } from "./channel";
export { type EventMessage, type UnlistenFn, listen } from "./event";
export { type InvokeArgs, invoke } from "./invoke";

export type DeliveryItem = ChannelItem | EventItem;

declare global {
  interface Window {
    readonly __korvoDeliver: (items: readonly DeliveryItem[]) => void;
  }
}

function deliver(items: readonly DeliveryItem[]): void {
  for (const item of items) {
    if ("c" in item) deliverChannelItem(item);
    else if ("e" in item) deliverEventItem(item);
  }
}

Object.defineProperty(window, "__korvoDeliver", { value: deliver, configurable: true });

const RETRY_MS = 100;

/**
 * One request at a time for the next batch, for as long as the document lives: the shell answers
 * when it has something, and holds what comes meanwhile until the page asks again.
 */
export async function receiveDeliveries(ipc: IpcConfig, shouldStop: () => boolean = () => false): Promise<void> {
  while (!shouldStop()) {
    let items: unknown;
    try {
      const response = await fetch(`${ipc.scheme}://localhost/ipc/__deliver`, {
        method: "POST",
        headers: { "Korvo-Key": ipc.key },
      });
      items = response.headers.get("Korvo-Result") === "ok" ? await response.json() : undefined;
    } catch {
      items = undefined;
    }
    if (!Array.isArray(items)) {
      // Nothing the shell sent: ask again, without spinning.
      await new Promise((resolve) => setTimeout(resolve, RETRY_MS));
      continue;
    }
    try {
      window.__korvoDeliver(items as DeliveryItem[]);
    } catch (error) {
      raiseLater(error);
    }
  }
}

if (window.__KORVO_IPC__) void receiveDeliveries(window.__KORVO_IPC__);
