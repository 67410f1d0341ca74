// Reads a tab's text into form values once, and shows the form or why it can't be shown.

import { type ReactNode, useEffect, useState } from "react";
import { errText } from "../commands";
import type { TextModel } from "../editor/monaco";
import { localize } from "../i18n";

export interface FormLoaderProps<Values> {
  model: TextModel;
  /** The file name in the error message. */
  name: string;
  read: (text: string) => Promise<Values>;
  onShowSource: () => void;
  children: (base: string, values: Values) => ReactNode;
}

type Loaded<Values> = { model: TextModel } & ({ base: string; values: Values } | { error: string });

export function FormLoader<Values>({
  model,
  name,
  read,
  onShowSource,
  children,
}: FormLoaderProps<Values>) {
  const [loaded, setLoaded] = useState<Loaded<Values> | null>(null);

  useEffect(() => {
    let current = true;
    const base = model.getValue();
    read(base).then(
      (values) => current && setLoaded({ model, base, values }),
      (reason: unknown) => current && setLoaded({ model, error: errText(reason) }),
    );
    return () => {
      current = false;
    };
    // Read once per model: a new read function on each render must not reload the form.
  }, [model]);

  if (!loaded || loaded.model !== model) return <div className="settings-page" />;
  if ("error" in loaded) {
    return (
      <div className="settings-page">
        <div className="settings-body">
          <p className="hint bad">{localize("form.unreadable", { name, error: loaded.error })}</p>
          <div>
            <button onClick={onShowSource}>{localize("tab.viewSource")}</button>
          </div>
        </div>
      </div>
    );
  }
  return <>{children(loaded.base, loaded.values)}</>;
}
