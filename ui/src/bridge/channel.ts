// Native -> page streams. The shell numbers every item of a channel from 0 and may hand them over
// in any grouping; the page puts them back in order and hands each message over exactly once.
// A consumer that has taken a message in (its terminal has written it) acknowledges its amount,
// and the sender keeps to that pace.

import { invoke } from "./invoke";

export type ChannelItem =
  | { readonly c: number; readonly i: number; readonly m: unknown }
  | { readonly c: number; readonly i: number; readonly end: true };

interface ChannelState {
  readonly channel: EventChannel<never>;
  next: number;
  readonly held: Map<number, ChannelItem>;
  delivering: boolean;
}

const channels = new Map<number, ChannelState>();
let lastChannelId = 0;

/** Re-raises outside the delivery, so that one failing handler doesn't stop the later messages. */
export function raiseLater(error: unknown): void {
  setTimeout(() => {
    throw error;
  }, 0);
}

export class EventChannel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};
  private taken = 0;
  private reported = 0;
  private reporting = false;

  /**
   * The consumer has taken in `amount` more of what came (a text's length, a count of bytes). The
   * totals reach the shell one request at a time, so a fast consumer sends few, larger ones.
   */
  acknowledge(amount: number): void {
    if (!(amount > 0)) return;
    this.taken += amount;
    if (!this.reporting) void this.report();
  }

  private async report(): Promise<void> {
    this.reporting = true;
    try {
      while (this.reported < this.taken) {
        const total = this.taken;
        await invoke("plugin:channel|ack", { channel: this.id, total });
        this.reported = total;
      }
    } catch {
      // The shell is gone or going; the next acknowledgement tries again.
    } finally {
      this.reporting = false;
    }
  }

  constructor() {
    this.id = ++lastChannelId;
    channels.set(this.id, {
      channel: this as EventChannel<never>,
      next: 0,
      held: new Map(),
      delivering: false,
    });
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

function drain(state: ChannelState): void {
  state.delivering = true;
  try {
    for (let item = state.held.get(state.next); item; item = state.held.get(state.next)) {
      state.held.delete(state.next);
      state.next += 1;
      if ("end" in item) {
        channels.delete(item.c);
        state.held.clear();
        return;
      }
      try {
        (state.channel.onmessage as (message: unknown) => void)(item.m);
      } catch (error) {
        raiseLater(error);
      }
    }
  } finally {
    state.delivering = false;
  }
}

export function deliverChannelItem(item: ChannelItem): void {
  const state = channels.get(item.c);
  // A closed channel, or an index that was already handed over: nothing to do.
  if (!state || !Number.isInteger(item.i) || item.i < state.next || state.held.has(item.i)) return;
  state.held.set(item.i, item);
  // A handler that causes a delivery of its own leaves the draining to the loop already running.
  if (!state.delivering) drain(state);
}
