// The clock section of the wizard and the project form: the drawing and the lines under it.

import { localize } from "../i18n";
import type { ClockValues } from "./clockModel";
import { ClockTreeView } from "./ClockTreeView";
import type { ClockState } from "./useClock";

export interface ClockPanelProps {
  clock: ClockState;
  values: ClockValues;
  onChange: (values: ClockValues) => void;
  /** The values were just started over by a chip change. */
  reset: boolean;
}

export function ClockPanel({ clock, values, onChange, reset }: ClockPanelProps) {
  return (
    <>
      <div className="clock-scroll">
        <ClockTreeView clock={clock} values={values} onChange={onChange} />
      </div>
      <p className="hint">{localize("clock.hint")}</p>
      {clock.notes.length > 0 && <p className="hint">{clock.notes.join(localize("clock.noteSeparator"))}</p>}
      {reset && <p className="hint warn">{localize("clock.reset")}</p>}
      {clock.problems.map((problem, index) => (
        <p key={index} className="hint bad">
          {problem}
        </p>
      ))}
    </>
  );
}
