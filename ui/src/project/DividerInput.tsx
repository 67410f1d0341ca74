// A divider or factor: a list of its choices, or a whole-number box for a range.

import { useState } from "react";
import type { ClockValue, DividerChoice } from "./clockModel";

export interface DividerInputProps {
  by: DividerChoice;
  /** "/" for a divider, "×" for a multiplier. */
  sign: string;
  value: ClockValue;
  onChange: (value: number) => void;
}

function wholeNumberOf(text: string): number {
  const trimmed = text.trim();
  const number = trimmed === "" ? NaN : Number(trimmed);
  return Number.isInteger(number) ? number : NaN;
}

function textOf(value: ClockValue): string {
  return typeof value === "number" && Number.isFinite(value) ? String(value) : "";
}

export function DividerInput({ by, sign, value, onChange }: DividerInputProps) {
  if (by.options) {
    const listed = typeof value === "number" && by.options.includes(value);
    return (
      <select
        value={listed ? String(value) : ""}
        onChange={(event) => {
          if (event.target.value !== "") onChange(Number(event.target.value));
        }}
      >
        {!listed && <option value="">—</option>}
        {by.options.map((option) => (
          <option key={option} value={option}>
            {sign}
            {option}
          </option>
        ))}
      </select>
    );
  }
  return <RangeInput by={by} sign={sign} value={value} onChange={onChange} />;
}

function RangeInput({ by, sign, value, onChange }: DividerInputProps) {
  const [text, setText] = useState(() => textOf(value));
  const [shown, setShown] = useState(value);
  if (!Object.is(shown, value)) {
    setShown(value);
    if (!Object.is(wholeNumberOf(text), typeof value === "number" ? value : NaN)) setText(textOf(value));
  }
  const [low, high] = by.range ?? [NaN, NaN];
  return (
    <span>
      {sign}
      <input
        className="clock-input"
        title={`${low} – ${high}`}
        value={text}
        onChange={(event) => {
          setText(event.target.value);
          onChange(wholeNumberOf(event.target.value));
        }}
      />
    </span>
  );
}
