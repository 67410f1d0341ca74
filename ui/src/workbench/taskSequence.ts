// One step of the build-and-flash sequence: start the task, stream its output into the terminal
// and end with a coloured result line.

import { type TaskEvent, type TaskKind, errText, startTask } from "../commands";
import { localize } from "../i18n";
import type { TerminalHandle } from "../processes/OutputTerminal";

const ESC = "\u001b";
const coloured = (colour: string, text: string) => `${ESC}[${colour}m${text}${ESC}[0m`;

export const taskMessages: Readonly<
  Record<TaskKind, { done: string; failed: (code: number) => string; check: string }>
> = {
  build: {
    done: localize("task.buildDone"),
    failed: (code) => localize("task.buildFailed", { code }),
    check: localize("task.checkKorvo"),
  },
  flash: {
    done: localize("task.flashDone"),
    failed: (code) => localize("task.flashFailed", { code }),
    check: localize("task.checkProbeRs"),
  },
};

export type TaskExit = Extract<TaskEvent, { kind: "exit" }>;

export function resultLine(kind: TaskKind, exit: TaskExit): string {
  if (exit.success) return coloured("32", `✔ ${taskMessages[kind].done}`);
  if (exit.signal != null)
    return coloured("33", `■ ${localize("task.stopped", { signal: exit.signal })}`);
  return coloured("31", `✘ ${taskMessages[kind].failed(exit.code)}`);
}

/** Answers whether the task succeeded, once it is over. */
export async function runTaskStep(terminal: TerminalHandle, kind: TaskKind): Promise<boolean> {
  const { cols, rows } = terminal.size();
  let finish: (success: boolean) => void = () => {};
  const finished = new Promise<boolean>((resolve) => (finish = resolve));
  const handler = (event: TaskEvent, acknowledge: (amount: number) => void) => {
    if (event.kind === "output") {
      // The tool's pace is the terminal's: the native side reads on as the terminal catches up.
      terminal.write(event.data, () => acknowledge(event.data.length));
      return;
    }
    terminal.write(`\r\n${resultLine(kind, event)}\r\n`);
    finish(event.success);
  };
  try {
    await startTask(kind, cols, rows, handler);
  } catch (error) {
    terminal.write(
      `${coloured("31", errText(error))}\r\n${coloured("2", taskMessages[kind].check)}\r\n`,
    );
    return false;
  }
  return finished;
}
