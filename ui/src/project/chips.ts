// Finding a project's chip in the korvo tool's catalog, and filtering the catalog by search text.

import type { ChipCatalog, ChipInfo, ClockLimits } from "../commands";

export type { ChipInfo };

/**
 * A full part number, upper case: the catalog's name is groups 1 and 2, an X for the temperature
 * range and the optional P of group 3; a tape-and-reel TR suffix is dropped.
 */
export const PART_NUMBER_PATTERN = /^(STM32[A-Z]\d[0-9A-Z]{2}[A-Z][0-9A-Z])([A-Z])[0-9X](P)?(?:TR)?$/;

export function findChip(catalog: ChipCatalog | null | undefined, text: string): ChipInfo | undefined {
  if (!catalog) return undefined;
  const wanted = text.trim().toUpperCase();
  const match = PART_NUMBER_PATTERN.exec(wanted);
  const key = match ? `${match[1]}${match[2]}X${match[3] ?? ""}` : wanted;
  return catalog.chips.find((chip) => chip.name.toUpperCase() === key);
}

/** The clock limits of a chip's line, when the catalog has them. */
export function chipLimits(catalog: ChipCatalog | null | undefined, chip: ChipInfo | undefined): ClockLimits | undefined {
  if (!catalog || !chip || !Object.hasOwn(catalog.clock, chip.line)) return undefined;
  return catalog.clock[chip.line];
}

export function searchTerms(text: string): string[] {
  return text.toUpperCase().split(/\s+/).filter((term) => term !== "");
}

/** Terms are plain substrings of the name, the package and the two sizes. */
export function chipMatches(chip: ChipInfo, terms: readonly string[]): boolean {
  const text = `${chip.name} ${chip.package} ${chip.flash_kb}kb ${chip.ram_kb}kb`.toUpperCase();
  return terms.every((term) => text.includes(term));
}
