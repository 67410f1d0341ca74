// The chip catalog for one component: asked for once per mount (the native side caches it).

import { useEffect, useState } from "react";
import { type ChipCatalog, chipCatalog, errText } from "../commands";
import { localize } from "../i18n";

/** Nothing while the call is pending, else the catalog or the failure's text. */
export interface ChipCatalogState {
  catalog?: ChipCatalog;
  error?: string;
}

export function useChipCatalog(): ChipCatalogState {
  const [state, setState] = useState<ChipCatalogState>({});
  useEffect(() => {
    let mounted = true;
    chipCatalog().then(
      (catalog) => mounted && setState({ catalog }),
      (reason: unknown) => mounted && setState({ error: errText(reason) }),
    );
    return () => {
      mounted = false;
    };
  }, []);
  return state;
}

export function newerToolWarning(catalog: ChipCatalog | null | undefined): string | undefined {
  if (catalog?.newer !== true) return undefined;
  return localize("chip.newerKorvo", { version: catalog.version, max: catalog.maxKorvo });
}
