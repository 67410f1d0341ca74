import { vi } from "vitest";

/**
 * Settles once `busy()` answers false after all work already queued has run (a timer set now has
 * fired, so every chain of promises started before it has finished), however many rounds of calls
 * and replies that takes. Tests wait for this instead of a fixed number of event-loop turns.
 */
export async function untilIdle(busy: () => boolean): Promise<void> {
  let queuedRan = false;
  setTimeout(() => {
    queuedRan = true;
  }, 0);
  await vi.waitFor(
    () => {
      if (!queuedRan || busy()) throw new Error("still busy");
    },
    { timeout: 5000, interval: 1 },
  );
}
