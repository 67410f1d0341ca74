// The chip field: a search box over the catalog with a keyboard- and mouse-driven list, or a plain
// text box while there is no catalog.

import { type KeyboardEvent, useMemo, useRef, useState } from "react";
import type { ChipCatalog } from "../commands";
import { localize } from "../i18n";
import { chipMatches, findChip, searchTerms } from "./chips";

export interface ChipPickerProps {
  catalog: ChipCatalog | null | undefined;
  value: string;
  onChange: (name: string) => void;
}

export function ChipPicker({ catalog, value, onChange }: ChipPickerProps) {
  // Null while the list is closed.
  const [query, setQuery] = useState<string | null>(null);
  const [active, setActive] = useState(0);
  const list = useRef<HTMLUListElement>(null);

  const rows = useMemo(() => {
    if (!catalog || query === null) return [];
    const terms = searchTerms(query);
    return catalog.chips.filter((chip) => chipMatches(chip, terms));
  }, [catalog, query]);

  if (!catalog) {
    return <input className="chip-select" value={value} onChange={(event) => onChange(event.target.value)} />;
  }

  const current = findChip(catalog, value);

  const moveTo = (index: number) => {
    const clamped = Math.max(0, Math.min(index, rows.length - 1));
    setActive(clamped);
    list.current?.children[clamped]?.scrollIntoView?.({ block: "nearest" });
  };
  const pick = (name: string) => {
    onChange(name);
    setQuery(null);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    switch (event.key) {
      case "ArrowDown":
        event.preventDefault();
        moveTo(active + 1);
        break;
      case "ArrowUp":
        event.preventDefault();
        moveTo(active - 1);
        break;
      case "Enter":
        if (active < rows.length) {
          event.preventDefault();
          pick(rows[active].name);
        }
        break;
      case "Escape":
        event.preventDefault();
        event.currentTarget.blur();
        break;
    }
  };

  return (
    <div className="chip-combo">
      <input
        className="chip-select"
        value={query ?? value}
        placeholder={localize("chip.search")}
        onFocus={(event) => {
          setQuery("");
          setActive(0);
          event.target.select();
        }}
        onBlur={() => setQuery(null)}
        onChange={(event) => {
          setQuery(event.target.value);
          setActive(0);
        }}
        onKeyDown={onKeyDown}
      />
      {query !== null && (
        // A pressed button here must not take the focus, or the list would close before the click.
        <ul className="chip-list" role="listbox" ref={list} onMouseDown={(event) => event.preventDefault()}>
          {rows.length === 0 ? (
            <li className="chip-item none" role="option" aria-selected={false} aria-disabled>
              {localize("chip.noMatch")}
            </li>
          ) : (
            rows.map((chip, index) => (
              <li
                key={chip.name}
                role="option"
                aria-selected={index === active}
                className={
                  "chip-item" +
                  (index === active ? " active" : "") +
                  (chip.name === current?.name ? " current" : "")
                }
                onMouseEnter={() => setActive(index)}
                onClick={() => pick(chip.name)}
              >
                <span>{chip.name}</span>
                <span className="chip-detail">
                  {localize("chip.detail", { package: chip.package, flash: chip.flash_kb, ram: chip.ram_kb })}
                </span>
              </li>
            ))
          )}
        </ul>
      )}
      {query === null && !current && (
        <p className="hint">{localize("chip.notInTable", { chip: value || localize("chip.none") })}</p>
      )}
    </div>
  );
}
