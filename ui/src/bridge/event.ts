// Native events ("menu"): the page picks each listener's id and the shell addresses every event
// to one listener.

import { raiseLater } from "./channel";
import { invoke } from "./invoke";

export interface EventItem {
  readonly e: string;
  readonly id: number;
  readonly p: unknown;
}

export interface EventMessage<T> {
  readonly event: string;
  readonly id: number;
  readonly payload: T;
}

export type UnlistenFn = () => void;

interface Listener {
  readonly event: string;
  readonly handler: (message: EventMessage<never>) => void;
}

const listeners = new Map<number, Listener>();
let lastListenerId = 0;

export async function listen<T>(
  event: string,
  handler: (message: EventMessage<T>) => void,
): Promise<UnlistenFn> {
  const id = ++lastListenerId;
  // In place before the shell knows of it, so an event sent right after registering is not lost.
  listeners.set(id, { event, handler });
  try {
    await invoke("plugin:event|listen", { event, handler: id });
  } catch (error) {
    listeners.delete(id);
    throw error;
  }
  return () => {
    if (!listeners.delete(id)) return;
    invoke("plugin:event|unlisten", { event, id }).catch((error: unknown) => {
      console.error(`Can't stop listening to ${event}:`, error);
    });
  };
}

export function deliverEventItem(item: EventItem): void {
  const listener = listeners.get(item.id);
  if (!listener || listener.event !== item.e) return;
  try {
    (listener.handler as (message: EventMessage<unknown>) => void)({
      event: item.e,
      id: item.id,
      payload: item.p,
    });
  } catch (error) {
    raiseLater(error);
  }
}
