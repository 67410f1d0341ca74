// Turns a form's values into the text of its tab. Every write starts from the text the form was
// opened with, so returning every field to its start gives back exactly that text.

import { useEffect, useRef, useState } from "react";
import { errText } from "../commands";
import type { TextModel } from "../editor/monaco";
import { replaceModelText } from "./replaceModelText";

export function useFormWriter<Values>(
  model: TextModel,
  base: string,
  values: Values | null,
  write: (base: string, values: Values) => Promise<string>,
): string | null {
  const [error, setError] = useState<string | null>(null);
  const json = JSON.stringify(values);
  const starting = useRef(json);
  const latest = useRef({ values, write });
  latest.current = { values, write };
  // Raised for each valid settings and when the form goes: an answer counts while its settings are
  // still the last valid ones, so an invalid edit after them does not drop it.
  const generation = useRef(0);

  useEffect(
    () => () => {
      generation.current += 1;
    },
    [model, base],
  );

  useEffect(() => {
    const { values: current, write: writeText } = latest.current;
    if (current === null) return;
    const ticket = (generation.current += 1);
    setError(null);
    if (json === starting.current) {
      replaceModelText(model, base);
      return;
    }
    writeText(base, current).then(
      (text) => {
        if (generation.current === ticket) replaceModelText(model, text);
      },
      (reason: unknown) => {
        if (generation.current === ticket) setError(errText(reason));
      },
    );
  }, [json, model, base]);

  return error;
}
