// Page -> native requests: one POST per call on the app's private scheme, carrying the per-launch
// key that the shell injects at document start.

export interface IpcConfig {
  readonly key: string;
  readonly scheme: string;
}

declare global {
  interface Window {
    readonly __KORVO_IPC__?: IpcConfig;
  }
}

export type InvokeArgs = Readonly<Record<string, unknown>>;

function describe(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

async function request(cmd: string, args: InvokeArgs): Promise<unknown> {
  const ipc = window.__KORVO_IPC__;
  if (!ipc) throw `Can't call ${cmd}: the native bridge is not available`;

  let body: string;
  try {
    body = JSON.stringify(args);
  } catch (error) {
    throw `Can't call ${cmd}: the arguments are not JSON: ${describe(error)}`;
  }

  let response: Response;
  let text: string;
  try {
    response = await fetch(`${ipc.scheme}://localhost/ipc/${encodeURIComponent(cmd)}`, {
      method: "POST",
      headers: { "Korvo-Key": ipc.key, "Content-Type": "application/json" },
      body,
    });
    text = await response.text();
  } catch (error) {
    throw `Can't call ${cmd}: ${describe(error)}`;
  }

  const result = response.headers.get("Korvo-Result");
  if (result !== "ok" && result !== "error") {
    // The shell refused the request before any command saw it (a bad key, for instance).
    const detail = text === "" ? "" : `: ${text}`;
    throw `Can't call ${cmd}: the native side answered HTTP ${response.status}${detail}`;
  }

  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (error) {
    throw `Can't call ${cmd}: the reply is not JSON: ${describe(error)}`;
  }
  if (result === "error") throw typeof value === "string" ? value : JSON.stringify(value);
  return value;
}

/**
 * Sends one command to the native side. Resolves with the reply's JSON value; rejects with the
 * error string itself (not an Error), which is the text the user sees.
 */
export function invoke<T>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  return request(cmd, args) as Promise<T>;
}
