// A frequency typed in MHz, reported in whole Hz.

import { useState } from "react";

export interface FrequencyInputProps {
  /** Hz, or NaN. */
  value: number;
  onChange: (hz: number) => void;
}

function textOf(hz: number): string {
  return Number.isFinite(hz) ? String(hz / 1000000) : "";
}

function hzOf(text: string): number {
  const trimmed = text.trim();
  const mhz = trimmed === "" ? NaN : Number(trimmed);
  return Number.isFinite(mhz) ? Math.round(mhz * 1000000) : NaN;
}

export function FrequencyInput({ value, onChange }: FrequencyInputProps) {
  const [text, setText] = useState(() => textOf(value));
  const [shown, setShown] = useState(value);
  if (!Object.is(shown, value)) {
    setShown(value);
    // What the user typed stays while it already means the new value (8.0 is not rewritten to 8,
    // and text that is no number stays while the value is NaN).
    if (text.trim() === "" || !Object.is(hzOf(text), value)) setText(textOf(value));
  }
  return (
    <input
      className="clock-input"
      value={text}
      onChange={(event) => {
        setText(event.target.value);
        onChange(hzOf(event.target.value));
      }}
    />
  );
}
