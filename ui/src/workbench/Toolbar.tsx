import type { Project, TaskKind } from "../commands";
import { localize, shortcutLabel } from "../i18n";
import { FlashButton } from "./FlashButton";
import { GearIcon, HammerIcon, SpinnerIcon, StopIcon } from "./icons";
import { ToolButton } from "./ToolButton";

export interface ToolbarProps {
  project: Project | null;
  running: TaskKind | null;
  flashOnly: boolean;
  onBuild: () => void;
  onFlash: () => void;
  onStop: () => void;
  onProjectSettings: () => void;
  onFlashOnly: (flashOnly: boolean) => void;
}

export function Toolbar(props: ToolbarProps) {
  const { project, running } = props;
  return (
    <header className="toolbar">
      <div />
      <div className="toolbar-title">
        {project ? (
          <>
            <span className="project-name">{project.name}</span>
            <span
              className="chip-badge clickable"
              title={localize("common.projectSettings")}
              onClick={props.onProjectSettings}
            >
              {project.chip || localize("chip.noChip")}
            </span>
          </>
        ) : (
          <span className="project-name">Korvo Studio</span>
        )}
      </div>
      {project ? (
        <div className="toolbar-actions">
          <ToolButton title={localize("common.projectSettings")} onClick={props.onProjectSettings}>
            <GearIcon />
          </ToolButton>
          {running !== null && (
            <ToolButton title={localize("toolbar.stop")} onClick={props.onStop}>
              <StopIcon />
            </ToolButton>
          )}
          <ToolButton
            title={
              running === "build"
                ? localize("toolbar.building")
                : localize("toolbar.buildTip", { shortcut: shortcutLabel("B") })
            }
            disabled={running !== null}
            onClick={props.onBuild}
          >
            {running === "build" ? <SpinnerIcon /> : <HammerIcon />}
          </ToolButton>
          <FlashButton
            running={running}
            flashOnly={props.flashOnly}
            onFlash={props.onFlash}
            onFlashOnly={props.onFlashOnly}
          />
        </div>
      ) : (
        <div />
      )}
    </header>
  );
}
