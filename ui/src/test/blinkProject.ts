import type { Project } from "../commands";

/** The blink example as the native side describes it once open. */
export const BLINK: Project = {
  dir: "/home/u/blink",
  kpj: "blink.kpj",
  name: "blink",
  chip: "STM32F103C8Tx",
  entry: "main.py",
  buildPath: "build",
};
