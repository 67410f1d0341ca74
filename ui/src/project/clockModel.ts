// The clock tree behind the clock editor: nodes on a canvas, the user's choices, what every node
// runs at, which nodes are in use and what is wrong with them, and the project file's rcc table.
// Pure computation on plain data; frequencies are in Hz and NaN stands for "unknown".

import type { ChipInfo, ClockLimits, JsonObject, JsonValue, Range } from "../commands";
import { localize } from "../i18n";

export type Point = [number, number];
/** x, y, width and height on the canvas, in pixels. */
export type Rect = [number, number, number, number];

/** Node id to Hz, NaN when unknown. */
export type FrequencyLookup = (id: string) => number;
export type Limit = number | ((lookup: FrequencyLookup) => number);

export interface ClockProblem {
  key: string;
  args: Record<string, string | number>;
}

export interface DividerChoice {
  param: string;
  options?: readonly number[];
  range?: Range;
}

interface NodeBase {
  id: string;
  label: string;
  out?: string;
  at: Rect;
  min?: Limit;
  max?: Limit;
  sink?: boolean;
  follows?: string;
  via?: Record<string, number>;
  route?: Record<string, Point[]>;
}

export interface SourceNode extends NodeBase {
  kind: "source";
  hz: number;
}
export interface InputNode extends NodeBase {
  kind: "input";
  param: string;
  range: Range;
}
export interface ScaleNode extends NodeBase {
  kind: "div" | "mul";
  from: string;
  by: number | DividerChoice;
  /** The result is kept as it is instead of being rounded down to whole Hz. */
  exact?: boolean;
}
export interface MuxNode extends NodeBase {
  kind: "mux";
  param: string;
  inputs: string[];
  /** Inputs that can't be chosen, with the reason. */
  off?: Record<string, ClockProblem>;
}
export interface ShowNode extends NodeBase {
  kind: "show";
  from: string;
}

export type ClockNode = SourceNode | InputNode | ScaleNode | MuxNode | ShowNode;

export interface ClockTree {
  width: number;
  height: number;
  /** In drawing and evaluation order. */
  nodes: ClockNode[];
}

/** Selector keys hold a node id, the others a number (NaN when left invalid). */
export type ClockValue = number | string | null | undefined;
export type ClockValues = Readonly<Record<string, ClockValue>>;

export interface ClockEvaluation {
  hz: Record<string, number>;
  used: Set<string>;
  /** Only used nodes with at least one problem, in tree order. */
  problems: Map<string, ClockProblem[]>;
}

export interface ClockFamily {
  tree(limits: ClockLimits, chip: ChipInfo): ClockTree;
  initial(limits: ClockLimits): ClockValues;
  fromRcc(rcc: JsonObject, limits: ClockLimits, chip: ChipInfo): ClockValues;
  toRcc(values: ClockValues, evaluation: ClockEvaluation, chip: ChipInfo): JsonObject;
  notes(evaluation: ClockEvaluation, limits: ClockLimits): ClockProblem[];
}

/** The keys the editor writes into the rcc table, in this order. */
export const RCC_KEYS = [
  "use_hse",
  "hse_value",
  "hse_pre_div",
  "hse_pll_enable",
  "hse_pll_mul",
  "pll2_pre_div",
  "pll2_mul",
  "pll_m",
  "pll_n",
  "pll_p",
  "pll_q",
  "ahb_div",
  "apb1_div",
  "apb2_div",
  "use_lse",
] as const;

export const DEFAULT_HSE_HZ = 8000000;

// --- Formatting ----------------------------------------------------------------------------------

function threeDecimals(value: number): string {
  return value.toFixed(3).replace(/\.?0+$/, "");
}

export function formatMHz(hz: number): string {
  return Number.isFinite(hz) ? `${threeDecimals(hz / 1000000)} MHz` : "—";
}

export function formatFrequency(hz: number): string {
  if (!Number.isFinite(hz)) return "—";
  return hz >= 1000000 ? formatMHz(hz) : `${threeDecimals(hz / 1000)} kHz`;
}

export function localizeProblem(problem: ClockProblem): string {
  return localize(problem.key, problem.args);
}

// --- Tree helpers --------------------------------------------------------------------------------

export function activeInputs(node: ClockNode, values: ClockValues): string[] {
  switch (node.kind) {
    case "source":
    case "input":
      return [];
    case "mux": {
      const chosen = String(values[node.param]);
      return node.inputs.includes(chosen) ? [chosen] : [];
    }
    default:
      return [node.from];
  }
}

export function divisorValue(by: DividerChoice, values: ClockValues): number {
  const value = values[by.param];
  if (typeof value !== "number" || !Number.isFinite(value)) return NaN;
  if (by.options) return by.options.includes(value) ? value : NaN;
  if (by.range) {
    const [low, high] = by.range;
    return Number.isInteger(value) && value >= low && value <= high ? value : NaN;
  }
  return value;
}

export function limitValue(limit: Limit, lookup: FrequencyLookup): number {
  return typeof limit === "number" ? limit : limit(lookup);
}

function choicesText(by: DividerChoice): string {
  if (by.options) return by.options.join(", ");
  if (by.range) return `${by.range[0]} – ${by.range[1]}`;
  return "";
}

export function evaluateClockTree(tree: ClockTree, values: ClockValues): ClockEvaluation {
  const byId = new Map(tree.nodes.map((node) => [node.id, node]));
  const memo = new Map<string, number>();

  const freq = (id: string, path: Set<string>): number => {
    const known = memo.get(id);
    if (known !== undefined) return known;
    const node = byId.get(id);
    // Unknown ids and cycles give NaN without entering the memo.
    if (!node || path.has(id)) return NaN;
    path.add(id);
    let hz: number;
    switch (node.kind) {
      case "source":
        hz = node.hz;
        break;
      case "input": {
        const value = values[node.param];
        hz = typeof value === "number" ? value : NaN;
        break;
      }
      case "div":
      case "mul": {
        const factor = typeof node.by === "number" ? node.by : divisorValue(node.by, values);
        const input = freq(node.from, path);
        const raw = node.kind === "div" ? input / factor : input * factor;
        // A result a hair below a whole Hz through rounding error still gives that whole Hz.
        hz = node.exact ? raw : Math.floor(raw + 0.000001);
        break;
      }
      case "mux": {
        const [chosen] = activeInputs(node, values);
        hz = chosen === undefined ? NaN : freq(chosen, path);
        break;
      }
      case "show":
        hz = freq(node.from, path);
        break;
    }
    memo.set(id, hz);
    return hz;
  };
  for (const node of tree.nodes) freq(node.id, new Set());

  const used = new Set<string>();
  const mark = (id: string) => {
    if (used.has(id)) return;
    used.add(id);
    const node = byId.get(id);
    if (node) for (const input of activeInputs(node, values)) mark(input);
  };
  for (const node of tree.nodes) if (node.sink) mark(node.id);
  for (let added = true; added; ) {
    added = false;
    for (const node of tree.nodes) {
      if (node.follows !== undefined && used.has(node.follows) && !used.has(node.id)) {
        mark(node.id);
        added = true;
      }
    }
  }

  const hz: Record<string, number> = {};
  for (const node of tree.nodes) hz[node.id] = memo.get(node.id) ?? NaN;
  const lookup: FrequencyLookup = (id) => memo.get(id) ?? NaN;

  const problems = new Map<string, ClockProblem[]>();
  for (const node of tree.nodes) {
    if (!used.has(node.id)) continue;
    const list: ClockProblem[] = [];
    if (node.kind === "input") {
      const value = values[node.param];
      const [low, high] = node.range;
      if (typeof value !== "number" || !Number.isFinite(value)) {
        list.push({ key: "clock.noValue", args: { name: node.label } });
      } else if (value < low || value > high) {
        list.push({
          key: "clock.between",
          args: {
            name: node.label,
            low: formatFrequency(low),
            high: formatFrequency(high),
            value: formatFrequency(value),
          },
        });
      }
    } else if ((node.kind === "div" || node.kind === "mul") && typeof node.by !== "number") {
      if (Number.isNaN(divisorValue(node.by, values))) {
        list.push({ key: "clock.pick", args: { name: node.label, choices: choicesText(node.by) } });
      }
    } else if (node.kind === "mux") {
      const chosen = String(values[node.param]);
      // A choice made for another tree would otherwise leave everything after it blank and unnoticed.
      if (!node.inputs.includes(chosen)) list.push({ key: "clock.noInput", args: { name: node.label, input: chosen } });
      else if (node.off && Object.hasOwn(node.off, chosen)) list.push(node.off[chosen]);
    }
    const value = hz[node.id];
    if (list.length === 0 && Number.isFinite(value)) {
      const name = node.out ?? node.label;
      const min = node.min === undefined ? NaN : limitValue(node.min, lookup);
      const max = node.max === undefined ? NaN : limitValue(node.max, lookup);
      if (value < min) {
        list.push({
          key: "clock.atLeast",
          args: { name, min: formatFrequency(min), value: formatFrequency(value) },
        });
      }
      if (value > max) {
        list.push({
          key: "clock.atMost",
          args: { name, max: formatFrequency(max), value: formatFrequency(value) },
        });
      }
    }
    if (list.length > 0) problems.set(node.id, list);
  }
  return { hz, used, problems };
}

export interface BusPositions {
  SYSCLK: Point;
  ahb: Point;
  apb1: Point;
  apb2: Point;
}

/** The system clock box and the three bus dividers that every family draws. */
export function busNodes(
  positions: BusPositions,
  limits: ClockLimits,
  maxApb1: Limit,
  maxApb2: Limit,
  maxSysclk: Limit,
): ClockNode[] {
  const place = ([x, y]: Point, width: number, height: number): Rect => [x, y, width, height];
  return [
    { id: "SYSCLK", kind: "show", from: "sysclk", label: "SYSCLK", at: place(positions.SYSCLK, 74, 44), max: maxSysclk },
    {
      id: "ahb",
      kind: "div",
      from: "SYSCLK",
      by: { param: "ahb", options: limits.ahb_div },
      label: "AHB",
      out: "HCLK",
      at: place(positions.ahb, 72, 54),
      sink: true,
    },
    {
      id: "apb1",
      kind: "div",
      from: "ahb",
      by: { param: "apb1", options: limits.apb_div },
      label: "APB1",
      out: "PCLK1",
      at: place(positions.apb1, 84, 54),
      max: maxApb1,
      sink: true,
    },
    {
      id: "apb2",
      kind: "div",
      from: "ahb",
      by: { param: "apb2", options: limits.apb_div },
      label: "APB2",
      out: "PCLK2",
      at: place(positions.apb2, 84, 54),
      max: maxApb2,
      sink: true,
    },
  ];
}

/** The two slow oscillators, the RTC selector and the RTC. */
export function rtcNodes(limits: ClockLimits, chip: ChipInfo, y: number, x: number): ClockNode[] {
  const off: Record<string, ClockProblem> = chip.lse
    ? {}
    : { lse: { key: "clock.lseNoPins", args: { chip: chip.name, pins: chip.pins } } };
  return [
    { id: "lsi", kind: "source", hz: limits.lsi_hz, label: "LSI", at: [0, y, 92, 40] },
    { id: "lse", kind: "source", hz: limits.lse_hz, label: "LSE", at: [0, y + 60, 92, 40] },
    { id: "rtcsrc", kind: "mux", param: "rtc", inputs: ["lsi", "lse"], label: "RTC", off, at: [x, y - 10, 20, 120] },
    { id: "rtc", kind: "show", from: "rtcsrc", label: "RTC", sink: true, at: [x + 40, y + 28, 74, 44] },
  ];
}

// --- rcc helpers ---------------------------------------------------------------------------------

export type RccObject = Readonly<Record<string, JsonValue | undefined>>;

/** A present key that holds no number gives NaN, so that it shows as a problem. */
export function rccNumber(rcc: RccObject, key: string, fallback: number): number {
  if (!Object.hasOwn(rcc, key) || rcc[key] === undefined) return fallback;
  const value = rcc[key];
  return typeof value === "number" ? value : NaN;
}

export function rccFlag(rcc: RccObject, key: string): boolean {
  return Object.hasOwn(rcc, key) && rcc[key] === true;
}

type RccEntries = Partial<Record<(typeof RCC_KEYS)[number], JsonValue | undefined>>;

/** Exactly the rcc keys, in order, null where unset: null removes a key from the file. */
export function completeRcc(object: RccEntries): JsonObject {
  const rcc: JsonObject = {};
  for (const key of RCC_KEYS) {
    const value = Object.hasOwn(object, key) ? object[key] : undefined;
    rcc[key] = value === undefined ? null : value;
  }
  return rcc;
}

function numberOf(value: ClockValue): number {
  return typeof value === "number" ? value : NaN;
}

export function busRcc(values: ClockValues): RccEntries {
  return {
    ahb_div: numberOf(values.ahb),
    apb1_div: numberOf(values.apb1),
    apb2_div: numberOf(values.apb2),
  };
}

export function lseRcc(values: ClockValues, chip: ChipInfo): RccEntries {
  return { use_lse: values.rtc === "lse" && chip.lse ? true : null };
}

export function autoApbDivider(choices: readonly number[], hclk: number, maximum: number): number {
  for (const choice of choices) if (Math.floor(hclk / choice) <= maximum) return choice;
  return choices[choices.length - 1];
}

/** The last step of every family's fromRcc: a file without APB dividers gets ones that fit. */
export function fillApbDividers(
  rcc: RccObject,
  values: ClockValues,
  tree: ClockTree,
  limits: ClockLimits,
): ClockValues {
  const filled: Record<string, ClockValue> = { ...values, apb1: NaN, apb2: NaN };
  const evaluation = evaluateClockTree(tree, filled);
  const hclk = evaluation.hz.ahb ?? NaN;
  const lookup: FrequencyLookup = (id) => evaluation.hz[id] ?? NaN;
  for (const [key, id] of [
    ["apb1_div", "apb1"],
    ["apb2_div", "apb2"],
  ] as const) {
    const node = tree.nodes.find((candidate) => candidate.id === id);
    const maximum = node?.max === undefined ? Infinity : limitValue(node.max, lookup);
    const fallback = Number.isFinite(hclk) ? autoApbDivider(limits.apb_div, hclk, maximum) : 1;
    filled[id] = rccNumber(rcc, key, fallback);
  }
  return filled;
}

export function flashLatencyIndex(hz: number, thresholds: readonly number[]): number {
  const index = thresholds.findIndex((threshold) => threshold >= hz);
  return index < 0 ? thresholds.length - 1 : index;
}
