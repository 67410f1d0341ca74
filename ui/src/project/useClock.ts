// The clock state of a chip and its values: the tree, its evaluation, the texts to show and the
// rcc table to write.

import { useMemo } from "react";
import type { ChipCatalog, ChipInfo, ClockLimits, JsonObject } from "../commands";
import { chipLimits } from "./chips";
import { familyOf } from "./clockFamilies";
import {
  type ClockEvaluation,
  type ClockFamily,
  type ClockTree,
  type ClockValues,
  evaluateClockTree,
  localizeProblem,
} from "./clockModel";

export interface ClockState {
  family: ClockFamily;
  limits: ClockLimits;
  tree: ClockTree;
  evaluated: ClockEvaluation;
  /** Node after node in tree order. */
  problems: string[];
  notes: string[];
  /** Exactly the rcc keys. */
  rcc: JsonObject;
}

export function clockState(
  catalog: ChipCatalog | null | undefined,
  chip: ChipInfo | null | undefined,
  values: ClockValues | null | undefined,
): ClockState | undefined {
  if (!chip || !values) return undefined;
  const limits = chipLimits(catalog, chip);
  const family = familyOf(limits);
  if (!limits || !family) return undefined;
  const tree = family.tree(limits, chip);
  const evaluated = evaluateClockTree(tree, values);
  return {
    family,
    limits,
    tree,
    evaluated,
    problems: [...evaluated.problems.values()].flat().map(localizeProblem),
    notes: family.notes(evaluated, limits).map(localizeProblem),
    rcc: family.toRcc(values, evaluated, chip),
  };
}

/** Computed again only when one of the three changes, by identity. */
export function useClock(
  catalog: ChipCatalog | null | undefined,
  chip: ChipInfo | null | undefined,
  values: ClockValues | null | undefined,
): ClockState | undefined {
  return useMemo(() => clockState(catalog, chip, values), [catalog, chip, values]);
}
