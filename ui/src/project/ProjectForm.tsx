// The project file's tab as a form: every valid change becomes a new text of the project file in
// the editor, written from the text the form was opened with.

import { useEffect, useRef, useState } from "react";
import {
  type ChipCatalog,
  type ClockLimits,
  type JsonObject,
  type KpjSettings,
  type ParsedKpjSettings,
  type Project,
  errText,
  parseKpj,
  writeKpj,
} from "../commands";
import type { TextModel } from "../editor/monaco";
import { FormLoader } from "../forms/FormLoader";
import { joinFlags, splitFlags } from "../forms/flags";
import { useFormWriter } from "../forms/useFormWriter";
import { localize, shortcutLabel } from "../i18n";
import { ChipPicker } from "./ChipPicker";
import { ClockPanel } from "./ClockPanel";
import { chipLimits, findChip } from "./chips";
import { carryOverValues, familyOf } from "./clockFamilies";
import { type ClockValues, evaluateClockTree } from "./clockModel";
import { validateKpjName } from "./kpjName";
import { newerToolWarning, useChipCatalog } from "./useChipCatalog";
import { useClock } from "./useClock";

export type FormSection = "chip" | "clocks" | "build";

export const FORM_SECTIONS: ReadonlyArray<{ key: FormSection; label: string }> = [
  { key: "chip", label: localize("common.chip") },
  { key: "clocks", label: localize("form.sectionClocks") },
  { key: "build", label: localize("form.sectionBuild") },
];

export const OPTIMIZE_OPTIONS: ReadonlyArray<{ value: string; label: string }> = [
  { value: "Os", label: localize("form.optOs") },
  { value: "O0", label: localize("form.optO0") },
  { value: "Og", label: localize("form.optOg") },
  { value: "O1", label: "O1" },
  { value: "O2", label: localize("form.optO2") },
  { value: "O3", label: localize("form.optO3") },
];

/** A whole number of at least 0, else NaN; "0x10" and "1e3" count. */
export function parseCount(text: string): number {
  const trimmed = text.trim();
  const number = trimmed === "" ? NaN : Number(trimmed);
  return Number.isInteger(number) && number >= 0 ? number : NaN;
}

export { joinFlags, splitFlags } from "../forms/flags";

export interface ProjectFormProps {
  project: Project;
  model: TextModel;
  /** Why renaming is not possible right now, or null. */
  renameBlocked: string | null;
  onRename: (kpj: string) => Promise<void>;
  onShowSource: () => void;
}

export function ProjectForm({ project, model, renameBlocked, onRename, onShowSource }: ProjectFormProps) {
  return (
    <FormLoader model={model} name={project.kpj} read={parseKpj} onShowSource={onShowSource}>
      {(base, parsed) => (
        <ProjectFormBody
          project={project}
          model={model}
          renameBlocked={renameBlocked}
          onRename={onRename}
          base={base}
          parsed={parsed}
        />
      )}
    </FormLoader>
  );
}

export interface ProjectFormBodyProps {
  project: Project;
  model: TextModel;
  renameBlocked: string | null;
  onRename: (kpj: string) => Promise<void>;
  /** The model's text when the form was opened. */
  base: string;
  parsed: ParsedKpjSettings;
}

interface Clocks {
  values: ClockValues;
  /** The limits the values were made for. */
  limits: ClockLimits;
  reset: boolean;
}

/** The clocks after a change to the named chip; unchanged when it has no clock tree. */
function clocksForChip(catalog: ChipCatalog | null | undefined, clocks: Clocks | null, name: string): Clocks | null {
  const limits = chipLimits(catalog, findChip(catalog, name));
  const family = familyOf(limits);
  if (!limits || !family) return clocks;
  return clocks
    ? { ...carryOverValues(clocks.values, clocks.limits, limits), limits }
    : { values: family.initial(limits), limits, reset: false };
}

/**
 * After a chip change that started the clocks over, the form shows the crystal it kept and says
 * so; an HSE the new clocks leave unused must not drop the file's hse_value (and its comment).
 */
function keepCrystal(rcc: JsonObject, clocks: Clocks | null, fileRcc: JsonObject | null): JsonObject {
  const hse = clocks?.values.hse;
  if (!clocks?.reset || rcc.hse_value !== null || fileRcc?.hse_value === undefined) return rcc;
  return typeof hse === "number" && Number.isFinite(hse) ? { ...rcc, hse_value: hse } : rcc;
}

export function ProjectFormBody({ project, model, renameBlocked, onRename, base, parsed }: ProjectFormBodyProps) {
  const [section, setSection] = useState<FormSection>("chip");
  const [renameText, setRenameText] = useState(project.kpj);
  const [renameError, setRenameError] = useState<string | null>(null);
  const [renaming, setRenaming] = useState(false);
  const [chip, setChip] = useState(parsed.chip);
  const [entry, setEntry] = useState(parsed.entry);
  const [clocks, setClocks] = useState<Clocks | null>(null);
  const [rccBaseline, setRccBaseline] = useState<string | null>(null);
  const [optimize, setOptimize] = useState(parsed.build.optimize);
  const [debug, setDebug] = useState(parsed.build.debug);
  const [jobs, setJobs] = useState(String(parsed.build.jobs));
  const [stackSize, setStackSize] = useState(String(parsed.build.stackSize));
  const [heapSize, setHeapSize] = useState(String(parsed.build.heapSize));
  const [initialFlags] = useState(() => ({ c: joinFlags(parsed.build.cFlags), ld: joinFlags(parsed.build.ldFlags) }));
  const [cFlags, setCFlags] = useState(initialFlags.c);
  const [ldFlags, setLdFlags] = useState(initialFlags.ld);
  // For the catalog's arrival, which must see a chip typed while it was loading.
  const chipRef = useRef(chip);
  chipRef.current = chip;

  const { catalog, error: catalogError } = useChipCatalog();
  const clock = useClock(catalog, findChip(catalog, chip), clocks?.values);

  // The baseline is what the form would write for the file's own clocks, so that opening the form
  // never rewrites an rcc table that is merely written differently.
  useEffect(() => {
    if (!catalog) return;
    let start: Clocks | null = null;
    const fileChip = findChip(catalog, parsed.chip);
    const limits = chipLimits(catalog, fileChip);
    const family = familyOf(limits);
    if (fileChip && limits && family) {
      const values = family.fromRcc(parsed.rcc ?? {}, limits, fileChip);
      const evaluation = evaluateClockTree(family.tree(limits, fileChip), values);
      start = { values, limits, reset: false };
      setRccBaseline(JSON.stringify(family.toRcc(values, evaluation, fileChip)));
    }
    // A chip typed while the catalog was loading is a chip change that had to wait for it.
    const chipNow = chipRef.current;
    setClocks(chipNow === parsed.chip ? start : clocksForChip(catalog, start, chipNow));
  }, [catalog]);

  const changeChip = (name: string) => {
    setChip(name);
    setClocks(clocksForChip(catalog, clocks, name));
  };

  const rccChanged = clock !== undefined && JSON.stringify(clock.rcc) !== rccBaseline;
  const counts = { jobs: parseCount(jobs), stackSize: parseCount(stackSize), heapSize: parseCount(heapSize) };
  const problems: string[] = [];
  if (entry.trim() === "") problems.push(localize("form.entryMissing"));
  if (rccChanged) problems.push(...clock.problems);
  if (Number.isNaN(counts.jobs)) problems.push(localize("form.jobsInvalid"));
  if (Number.isNaN(counts.stackSize) || counts.stackSize % 8 !== 0) problems.push(localize("form.stackInvalid"));
  if (Number.isNaN(counts.heapSize) || counts.heapSize % 8 !== 0) problems.push(localize("form.heapInvalid"));

  const settings: KpjSettings | null =
    problems.length > 0
      ? null
      : {
          chip,
          entry: entry.trim(),
          rcc: rccChanged ? keepCrystal(clock.rcc, clocks, parsed.rcc) : null,
          build: {
            optimize,
            debug,
            jobs: counts.jobs,
            stackSize: counts.stackSize,
            heapSize: counts.heapSize,
            // A list the user left alone goes back exactly as read.
            cFlags: cFlags === initialFlags.c ? parsed.build.cFlags : splitFlags(cFlags),
            ldFlags: ldFlags === initialFlags.ld ? parsed.build.ldFlags : splitFlags(ldFlags),
          },
        };
  const writeError = useFormWriter(model, base, settings, writeKpj);

  const newName = renameText.trim();
  const nameProblem = validateKpjName(newName);
  const canRename = renameBlocked === null && !renaming && nameProblem === undefined && newName !== project.kpj;
  const rename = async () => {
    setRenaming(true);
    setRenameError(null);
    try {
      // On success the workbench opens the renamed file in a new form.
      await onRename(newName);
    } catch (reason) {
      setRenameError(errText(reason));
      setRenaming(false);
    }
  };

  const warning = newerToolWarning(catalog);

  let body;
  switch (section) {
    case "chip":
      body = (
        <>
          <label>
            {localize("form.kpjFile")}
            <div className="row">
              <input
                value={renameText}
                disabled={renameBlocked !== null}
                title={renameBlocked ?? undefined}
                onChange={(event) => setRenameText(event.target.value)}
              />
              <button disabled={!canRename} onClick={() => void rename()}>
                {localize("form.rename")}
              </button>
            </div>
          </label>
          {newName !== project.kpj && nameProblem && <p className="hint bad">{nameProblem}</p>}
          {renameError && <p className="hint bad">{renameError}</p>}
          {renameBlocked && <p className="hint">{renameBlocked}</p>}
          <label>
            {localize("common.chip")}
            <ChipPicker catalog={catalog} value={chip} onChange={changeChip} />
          </label>
          {catalogError && <p className="hint bad">{catalogError}</p>}
          {warning && <p className="hint warn">{warning}</p>}
          <label>
            {localize("form.entry")}
            <input value={entry} placeholder="main.py" onChange={(event) => setEntry(event.target.value)} />
          </label>
          <p className="hint">{localize("form.chipHint")}</p>
        </>
      );
      break;
    case "clocks":
      body =
        clock && clocks ? (
          <ClockPanel
            clock={clock}
            values={clocks.values}
            onChange={(values) => setClocks({ ...clocks, values })}
            reset={clocks.reset}
          />
        ) : (
          <p className="hint">
            {catalog
              ? chip === ""
                ? localize("chip.noChip")
                : localize("clock.noTree", { chip })
              : (catalogError ?? localize("chip.loading"))}
          </p>
        );
      break;
    case "build":
      body = (
        <>
          <label>
            {localize("form.optimize")}
            <select value={optimize} onChange={(event) => setOptimize(event.target.value)}>
              {!OPTIMIZE_OPTIONS.some((option) => option.value === optimize) && (
                <option value={optimize}>{optimize}</option>
              )}
              {OPTIMIZE_OPTIONS.map((option) => (
                <option key={option.value} value={option.value}>
                  {option.label}
                </option>
              ))}
            </select>
          </label>
          <label className="check">
            <input type="checkbox" checked={debug} onChange={(event) => setDebug(event.target.checked)} />
            {localize("form.debug")}
          </label>
          <div className="form-row">
            <label>
              {localize("form.stackSize")}
              <input value={stackSize} onChange={(event) => setStackSize(event.target.value)} />
            </label>
            <label>
              {localize("form.heapSize")}
              <input value={heapSize} onChange={(event) => setHeapSize(event.target.value)} />
            </label>
            <label>
              {localize("form.jobs")}
              <input value={jobs} onChange={(event) => setJobs(event.target.value)} />
            </label>
          </div>
          <label>
            {localize("form.cFlags")}
            <input value={cFlags} placeholder="-Wall" onChange={(event) => setCFlags(event.target.value)} />
          </label>
          <label>
            {localize("form.ldFlags")}
            <input value={ldFlags} onChange={(event) => setLdFlags(event.target.value)} />
          </label>
        </>
      );
      break;
  }

  return (
    <div className="settings-page">
      <nav className="settings-nav">
        {FORM_SECTIONS.map(({ key, label }) => (
          <button key={key} className={key === section ? "active" : undefined} onClick={() => setSection(key)}>
            {label}
          </button>
        ))}
      </nav>
      <div className="settings-body">
        <h2>
          {localize("common.projectSettings")}
          <span className="wizard-step">{project.kpj}</span>
        </h2>
        <p className="hint">{localize("common.saveHint", { shortcut: shortcutLabel("S") })}</p>
        {problems.length > 0 && (
          <div className="settings-problems">
            <p className="hint bad">{localize("form.problems")}</p>
            {problems.map((problem, index) => (
              <p key={index} className="hint bad">
                {problem}
              </p>
            ))}
          </div>
        )}
        {writeError && <p className="hint bad">{writeError}</p>}
        {body}
      </div>
    </div>
  );
}
