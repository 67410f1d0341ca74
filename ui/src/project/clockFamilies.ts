// Which family draws a chip line's clock tree, and what a chip change does to the values.

import type { ClockLimits } from "../commands";
import type { ClockFamily, ClockValues } from "./clockModel";
import { f1ClockFamily } from "./f1ClockFamily";
import { f4ClockFamily } from "./f4ClockFamily";

export const clockFamilies: Readonly<Record<string, ClockFamily>> = {
  f1: f1ClockFamily,
  f1_connectivity: f1ClockFamily,
  f4: f4ClockFamily,
};

export function familyOf(limits: ClockLimits | null | undefined): ClockFamily | undefined {
  if (!limits || !Object.hasOwn(clockFamilies, limits.tree)) return undefined;
  return clockFamilies[limits.tree];
}

/**
 * The values for a new chip: kept as they are on the same tree, else started over with the
 * crystal and the RTC choice kept. f1 and f1_connectivity are different trees here.
 */
export function carryOverValues(
  values: ClockValues,
  oldLimits: ClockLimits,
  newLimits: ClockLimits,
): { values: ClockValues; reset: boolean } {
  const family = familyOf(newLimits);
  if (oldLimits.tree === newLimits.tree || !family) return { values, reset: false };
  const next: Record<string, ClockValues[string]> = { ...family.initial(newLimits) };
  for (const key of ["hse", "rtc"]) {
    const value = values[key];
    if (value !== null && value !== undefined) next[key] = value;
  }
  return { values: next, reset: true };
}
