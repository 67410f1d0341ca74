// The flash button and the menu beside it that chooses whether a flash builds first.

import { useEffect, useRef, useState } from "react";
import { localize, shortcutLabel } from "../i18n";
import { CheckIcon, ChevronIcon, DownloadIcon, SpinnerIcon } from "./icons";
import { ToolButton } from "./ToolButton";
import type { TaskKind } from "../commands";

export const FLASH_MODES: ReadonlyArray<{ flashOnly: boolean; label: string }> = [
  { flashOnly: false, label: localize("toolbar.buildAndFlash") },
  { flashOnly: true, label: localize("toolbar.flashOnly") },
];

export interface FlashButtonProps {
  running: TaskKind | null;
  flashOnly: boolean;
  onFlash: () => void;
  onFlashOnly: (flashOnly: boolean) => void;
}

export function FlashButton({ running, flashOnly, onFlash, onFlashOnly }: FlashButtonProps) {
  const [menuOpen, setMenuOpen] = useState(false);
  const split = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!menuOpen) return;
    const press = (event: MouseEvent) => {
      if (!split.current?.contains(event.target as Node)) setMenuOpen(false);
    };
    const key = (event: KeyboardEvent) => {
      if (event.key === "Escape") setMenuOpen(false);
    };
    // Capturing, so that a handler that stops the press can't keep the menu open.
    window.addEventListener("mousedown", press, true);
    window.addEventListener("keydown", key);
    return () => {
      window.removeEventListener("mousedown", press, true);
      window.removeEventListener("keydown", key);
    };
  }, [menuOpen]);

  const shortcut = shortcutLabel("U");
  const title =
    running === "flash"
      ? localize("toolbar.flashing")
      : localize(flashOnly ? "toolbar.flashLastTip" : "toolbar.flashTip", { shortcut });
  return (
    <div className="split-button" ref={split}>
      <ToolButton title={title} disabled={running !== null} onClick={onFlash}>
        {running === "flash" ? <SpinnerIcon /> : <DownloadIcon />}
      </ToolButton>
      <ToolButton
        title={localize("toolbar.flashMode")}
        className="split-arrow"
        disabled={running !== null}
        onClick={() => setMenuOpen((open) => !open)}
      >
        <ChevronIcon />
      </ToolButton>
      {menuOpen && (
        <div className="tool-menu" role="menu">
          {FLASH_MODES.map((mode) => (
            <button
              key={String(mode.flashOnly)}
              type="button"
              role="menuitemradio"
              aria-checked={mode.flashOnly === flashOnly}
              onClick={() => {
                onFlashOnly(mode.flashOnly);
                setMenuOpen(false);
              }}
            >
              <span className="tool-menu-check">
                {mode.flashOnly === flashOnly && <CheckIcon />}
              </span>
              {mode.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
