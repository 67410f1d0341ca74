// Stand-in for the language-server client: the same surface, doing nothing yet. The workbench
// creates one, starts it per project and after settings saves, and disposes it.

export interface LspHost {
  onProblems(problems: { errors: number; warnings: number } | null): void;
  onMessage(text: string): void;
  openLocation(uri: string, line: number, column: number): void;
}

export class LspSession {
  constructor(readonly host: LspHost) {}

  /** (Re)connects to the server of the project in dir. */
  async start(_dir: string): Promise<void> {}

  async stop(): Promise<void> {}

  /** Tells the server that the file of this model URI was saved. */
  saved(_uri: string): void {}

  dispose(): void {}
}
