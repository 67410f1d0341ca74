// The settings tab as a form. It never writes the file: each change regenerates the tab's text,
// which the user saves like any other tab.

import { useEffect, useState } from "react";
import {
  type LanguageEntry,
  type Settings,
  type ShippedTools,
  bundledTools,
  listLanguages,
  parseSettings,
  writeSettings,
} from "../commands";
import type { TextModel } from "../editor/monaco";
import { FormLoader } from "../forms/FormLoader";
import { joinFlags, splitFlags } from "../forms/flags";
import { useFormWriter } from "../forms/useFormWriter";
import { localize, shortcutLabel } from "../i18n";
import { envToText, textToEnv } from "./env";

export interface SettingsFormProps {
  model: TextModel;
  onShowSource: () => void;
}

export function SettingsForm({ model, onShowSource }: SettingsFormProps) {
  return (
    <FormLoader model={model} name="settings.json" read={parseSettings} onShowSource={onShowSource}>
      {(base, initial) => <SettingsFormBody model={model} base={base} initial={initial} />}
    </FormLoader>
  );
}

interface SettingsFormBodyProps {
  model: TextModel;
  base: string;
  initial: Settings;
}

const noTools: ShippedTools = { korvo: null, toolchain: null, probeRs: null };

export function SettingsFormBody({ model, base, initial }: SettingsFormBodyProps) {
  // The texts the form made of what it read: a field still showing its text sends the value as read.
  const [shown] = useState(() => ({
    args: joinFlags(initial.korvo.args),
    env: envToText(initial.korvo.env),
  }));
  const [program, setProgram] = useState(initial.korvo.program);
  const [args, setArgs] = useState(shown.args);
  const [env, setEnv] = useState(shown.env);
  const [toolchain, setToolchain] = useState(initial.toolchain);
  const [probeRs, setProbeRs] = useState(initial.probeRs);
  const [language, setLanguage] = useState(initial.language);
  const [languages, setLanguages] = useState<LanguageEntry[]>([]);
  const [tools, setTools] = useState<ShippedTools>(noTools);

  useEffect(() => {
    let mounted = true;
    listLanguages().then(
      (rows) => mounted && setLanguages(rows),
      () => {},
    );
    bundledTools().then(
      (found) => mounted && setTools(found),
      () => {},
    );
    return () => {
      mounted = false;
    };
  }, []);

  const asRead = (text: string, read: string) => (text === read ? read : text.trim());
  const values: Settings = {
    korvo: {
      program: asRead(program, initial.korvo.program),
      args: args === shown.args ? initial.korvo.args : splitFlags(args),
      env: env === shown.env ? initial.korvo.env : textToEnv(env),
    },
    toolchain: asRead(toolchain, initial.toolchain),
    probeRs: asRead(probeRs, initial.probeRs),
    language,
  };
  const error = useFormWriter(model, base, values, writeSettings);

  return (
    <div className="settings-page">
      <div className="settings-body">
        <h2>{localize("common.settings")}</h2>
        <p className="hint">{localize("common.saveHint", { shortcut: shortcutLabel("S") })}</p>
        {error !== null && <p className="hint bad">{error}</p>}
        <label>
          {localize("settings.language")}
          <select value={language} onChange={(event) => setLanguage(event.target.value)}>
            {!languages.some((row) => row.id === language) && (
              <option value={language}>{language}</option>
            )}
            {languages.map((row) => (
              <option key={row.id} value={row.id}>
                {row.name}
              </option>
            ))}
          </select>
        </label>
        <label>
          {localize("settings.korvoProgram")}
          <input
            value={program}
            placeholder={tools.korvo ?? "korvo"}
            onChange={(event) => setProgram(event.target.value)}
          />
        </label>
        <label>
          {localize("settings.args")}
          <input
            value={args}
            placeholder="-m korvoc"
            onChange={(event) => setArgs(event.target.value)}
          />
        </label>
        <label>
          {localize("settings.env")}
          <textarea
            rows={3}
            value={env}
            placeholder="PYTHONPATH=/path/to/korvo"
            onChange={(event) => setEnv(event.target.value)}
          />
        </label>
        <label>
          {localize("settings.toolchain")}
          <input
            value={toolchain}
            placeholder={tools.toolchain ?? "PATH"}
            onChange={(event) => setToolchain(event.target.value)}
          />
        </label>
        <label>
          {localize("settings.probeRs")}
          <input
            value={probeRs}
            placeholder={tools.probeRs ?? "probe-rs"}
            onChange={(event) => setProbeRs(event.target.value)}
          />
        </label>
        <p className="hint">{localize("settings.devHint")}</p>
      </div>
    </div>
  );
}
