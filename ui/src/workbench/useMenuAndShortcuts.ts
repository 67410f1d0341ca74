// The native menu's commands and the window's shortcuts (Ctrl+B, Ctrl+U, Ctrl+S), both listened
// to once from mount; the workbench is ready once the menu's listener is in place.

import { type MutableRefObject, useEffect, useRef, useState } from "react";
import * as native from "../commands";
import { type MenuItemId, errText } from "../commands";

export interface MenuAndShortcutsInput {
  wizardOpenRef: MutableRefObject<boolean>;
  setWizardOpen: (open: boolean) => void;
  openSettingsTab: () => void;
  openProject: () => Promise<void>;
  build: () => void;
  flash: () => void;
  saveActive: () => void;
}

export function useMenuAndShortcuts({
  wizardOpenRef,
  setWizardOpen,
  openSettingsTab,
  openProject,
  build,
  flash,
  saveActive,
}: MenuAndShortcutsInput) {
  const [ready, setReady] = useState(false);
  const menuBusy = useRef(false);

  const menuCommand = (id: MenuItemId) => {
    if (menuBusy.current || wizardOpenRef.current) return;
    if (id === "new_project") setWizardOpen(true);
    else if (id === "settings") openSettingsTab();
    else {
      menuBusy.current = true;
      openProject().finally(() => {
        menuBusy.current = false;
      });
    }
  };

  // Listeners installed once reach the handlers of the latest render through this.
  const appCommands = useRef({ build, flash, saveActive, menuCommand });
  appCommands.current = { build, flash, saveActive, menuCommand };

  useEffect(() => {
    let mounted = true;
    let unlisten: (() => void) | undefined;
    native
      .onMenu((id) => appCommands.current.menuCommand(id))
      .then(
        (end) => {
          if (mounted) unlisten = end;
          else end();
        },
        (reason: unknown) => console.error(`Can't listen to the menu: ${errText(reason)}`),
      )
      .finally(() => mounted && setReady(true));

    const onKey = (event: KeyboardEvent) => {
      // The editor's own bindings have handled their keys already.
      if (event.defaultPrevented || !(event.ctrlKey || event.metaKey)) return;
      const commands = appCommands.current;
      const action =
        event.key === "b"
          ? commands.build
          : event.key === "u"
            ? commands.flash
            : event.key === "s"
              ? commands.saveActive
              : null;
      if (!action) return;
      event.preventDefault();
      action();
    };
    window.addEventListener("keydown", onKey);

    return () => {
      mounted = false;
      window.removeEventListener("keydown", onKey);
      unlisten?.();
    };
  }, []);

  return { ready };
}
