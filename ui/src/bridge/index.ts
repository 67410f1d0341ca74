// The page's whole interface to the native shell. Importing this module installs the delivery
// function that the shell calls, so the entry bundle loads it before anything else.

import { type ChannelItem, deliverChannelItem } from "./channel";
import { type EventItem, deliverEventItem } from "./event";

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
