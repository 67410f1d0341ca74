// The New-Project dialog: a directory, a project-file name and a chip, then that chip's clocks.

import { useEffect, useState } from "react";
import { type ClockLimits, createProject, errText, homeDir, openDialog } from "../commands";
import { localize } from "../i18n";
import { basename, dirname } from "../paths";
import { ChipPicker } from "./ChipPicker";
import { ClockPanel } from "./ClockPanel";
import { chipLimits, findChip } from "./chips";
import { carryOverValues, familyOf } from "./clockFamilies";
import type { ClockValues } from "./clockModel";
import { validateKpjName } from "./kpjName";
import { useChipCatalog, newerToolWarning } from "./useChipCatalog";
import { useClock } from "./useClock";

export const DEFAULT_CHIP = "STM32F103C8Tx";

export interface NewProjectWizardProps {
  /** The recent project files, newest first. */
  recent: string[];
  onCreated: (kpjPath: string) => void;
  onClose: () => void;
}

interface Clocks {
  values: ClockValues;
  /** The limits the values were made for. */
  limits: ClockLimits;
  reset: boolean;
}

export function NewProjectWizard({ recent, onCreated, onClose }: NewProjectWizardProps) {
  const [step, setStep] = useState<"project" | "clocks">("project");
  const [dirText, setDirText] = useState("");
  const [fileText, setFileText] = useState("");
  const [defaultDir, setDefaultDir] = useState("");
  const [chipName, setChipName] = useState("");
  const [clocks, setClocks] = useState<Clocks | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const { catalog, error: catalogError } = useChipCatalog();
  const chip = findChip(catalog, chipName);
  const limits = chipLimits(catalog, chip);
  const clock = useClock(catalog, chip, clocks?.values);
  const dir = dirText.trim();
  const kpj = fileText.trim();

  useEffect(() => {
    if (recent.length > 0) {
      setDefaultDir(dirname(dirname(recent[0])));
      return;
    }
    let mounted = true;
    homeDir().then(
      (home) => mounted && setDefaultDir(home),
      () => {},
    );
    return () => {
      mounted = false;
    };
    // The folder is chosen once, when the wizard opens.
  }, []);

  useEffect(() => {
    if (!catalog) return;
    setChipName((current) => current || (findChip(catalog, DEFAULT_CHIP) ?? catalog.chips[0])?.name || "");
  }, [catalog]);

  const blocking =
    dir === ""
      ? localize("project.pickDir")
      : (validateKpjName(kpj) ??
        (catalog ? (chip ? undefined : localize("chip.pick")) : (catalogError ?? localize("chip.loading"))));

  const browse = async () => {
    try {
      const picked = await openDialog({ directory: true, defaultPath: dir || defaultDir || undefined });
      if (typeof picked !== "string") return;
      setDirText(picked);
      const name = basename(picked);
      setFileText((current) => (current.trim() === "" && name !== "" ? `${name}.kpj` : current));
    } catch (reason) {
      setError(errText(reason));
    }
  };

  const next = () => {
    const family = familyOf(limits);
    if (family && limits) {
      setClocks(
        clocks
          ? { ...carryOverValues(clocks.values, clocks.limits, limits), limits }
          : { values: family.initial(limits), limits, reset: false },
      );
    }
    setStep("clocks");
  };

  const create = () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    createProject({ dir, kpj, chip: chipName, rcc: clock?.rcc ?? {} }).then(onCreated, (reason: unknown) => {
      setError(errText(reason));
      setBusy(false);
    });
  };

  const warning = newerToolWarning(catalog);

  return (
    <div className="modal-backdrop">
      <div className="modal wizard">
        <h2>
          {localize("new.title")}
          <span className="wizard-step">
            {localize(step === "project" ? "new.stepProject" : "new.stepClocks")}
          </span>
        </h2>
        {step === "project" ? (
          <>
            <label>
              {localize("new.dir")}
              <div className="row">
                <input value={dirText} onChange={(event) => setDirText(event.target.value)} />
                <button onClick={() => void browse()}>{localize("common.browse")}</button>
              </div>
            </label>
            <label>
              {localize("new.file")}
              <input
                value={fileText}
                placeholder={localize("new.filePlaceholder")}
                onChange={(event) => setFileText(event.target.value)}
              />
            </label>
            <label>
              {localize("common.chip")}
              <ChipPicker catalog={catalog} value={chipName} onChange={setChipName} />
            </label>
            {warning && <p className="hint warn">{warning}</p>}
            <p className="hint">
              {blocking ? <span className="bad">{blocking}</span> : localize("new.willWrite", { dir, kpj })}
            </p>
          </>
        ) : clock && clocks ? (
          <ClockPanel
            clock={clock}
            values={clocks.values}
            onChange={(values) => setClocks({ ...clocks, values })}
            reset={clocks.reset}
          />
        ) : (
          <p className="hint">{localize("clock.noTree", { chip: chipName })}</p>
        )}
        {error && <p className="hint bad">{error}</p>}
        <div className="modal-actions">
          <button onClick={onClose}>{localize("common.cancel")}</button>
          {step === "project" ? (
            <button className="primary" disabled={blocking !== undefined} onClick={next}>
              {localize("common.next")}
            </button>
          ) : (
            <>
              <button onClick={() => setStep("project")}>{localize("common.back")}</button>
              <button className="primary" disabled={busy || (clock?.problems.length ?? 0) > 0} onClick={create}>
                {localize("common.create")}
              </button>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
