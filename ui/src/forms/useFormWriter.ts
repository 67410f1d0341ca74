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

  useEffect(() => {
    const { values: current, write: writeText } = latest.current;
    if (current === null) return;
    setError(null);
    if (json === starting.current) {
      replaceModelText(model, base);
      return;
    }
    // Only the answer to the latest change counts.
    let stale = false;
    writeText(base, current).then(
      (text) => {
        if (!stale) replaceModelText(model, text);
      },
      (reason: unknown) => {
        if (!stale) setError(errText(reason));
      },
    );
    return () => {
      stale = true;
    };
  }, [json, model, base]);

  return error;
}
