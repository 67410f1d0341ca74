// JSON-RPC 2.0 over a transport that carries one message text at a time (the language-server
// bridge frames each one).

export const METHOD_NOT_FOUND = -32601;

/** What the connection needs of the editor's cancellation tokens. */
export interface CancellationTokenLike {
  readonly isCancellationRequested: boolean;
  onCancellationRequested(listener: () => void): { dispose(): void };
}

export interface JsonRpcError {
  code: number;
  message: string;
  data?: unknown;
}

interface Waiting {
  resolve(result: unknown): void;
  reject(reason: Error): void;
}

type Message = { [key: string]: unknown };

/** The answer to a request from the server; throws a JSON-RPC error object for the rest. */
export function answerServerRequest(method: string, params: unknown): unknown {
  switch (method) {
    case "client/registerCapability":
    case "client/unregisterCapability":
    case "window/workDoneProgress/create":
      return null;
    case "workspace/configuration": {
      const items = (params as { items?: unknown } | null | undefined)?.items;
      return Array.isArray(items) ? items.map(() => null) : [];
    }
    default:
      throw { code: METHOD_NOT_FOUND, message: `Studio does not handle ${method}` } satisfies JsonRpcError;
  }
}

export class JsonRpcConnection {
  private nextId = 1;
  private readonly pending = new Map<number, Waiting>();
  private readonly notifications = new Map<string, (params: unknown) => void>();
  private sending: Promise<void> = Promise.resolve();
  private closed: Error | null = null;

  constructor(private readonly transport: (text: string) => Promise<unknown>) {}

  /** Handles one message text from the server. */
  receive(text: string): void {
    let message: unknown;
    try {
      message = JSON.parse(text);
    } catch {
      console.warn("korvo lsp: not JSON", text);
      return;
    }
    if (typeof message !== "object" || message === null || Array.isArray(message)) return;
    const { method } = message as Message;
    if (typeof method === "string") {
      if (!("id" in message)) this.notifications.get(method)?.((message as Message).params);
      else this.reply((message as Message).id, method, (message as Message).params);
      return;
    }
    const { id, error, result } = message as Message;
    const waiting = this.pending.get(id as number);
    if (!waiting) return;
    this.pending.delete(id as number);
    if (error !== undefined) waiting.reject(new Error(String((error as { message?: unknown } | null)?.message)));
    else waiting.resolve(result ?? null);
  }

  request<T = unknown>(method: string, params: unknown, token?: CancellationTokenLike): Promise<T> {
    if (this.closed) return Promise.reject(this.closed);
    const id = this.nextId;
    this.nextId += 1;
    const answer = new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (result: unknown) => void, reject });
    });
    this.write({ jsonrpc: "2.0", id, method, params });
    if (token) {
      const subscription = token.onCancellationRequested(() => {
        if (this.pending.has(id)) this.notify("$/cancelRequest", { id });
      });
      const end = () => subscription.dispose();
      answer.then(end, end);
    }
    return answer;
  }

  notify(method: string, params: unknown): void {
    if (this.closed) return;
    this.write({ jsonrpc: "2.0", method, params });
  }

  /** Sets the one handler of a notification method. */
  onNotification(method: string, handler: (params: unknown) => void): void {
    this.notifications.set(method, handler);
  }

  /** Fails every waiting request, and every later one, with this message. */
  close(message: string): void {
    this.closed = new Error(message);
    const waiting = [...this.pending.values()];
    this.pending.clear();
    for (const request of waiting) request.reject(this.closed);
  }

  private reply(id: unknown, method: string, params: unknown): void {
    try {
      this.write({ jsonrpc: "2.0", id, result: answerServerRequest(method, params) });
    } catch (error) {
      this.write({ jsonrpc: "2.0", id, error });
    }
  }

  // Each send waits for the one before it, so the server sees the messages in the order written.
  // Once closed, nothing still queued goes out: the transport may already reach the next server.
  private write(message: Message): void {
    const text = JSON.stringify(message);
    this.sending = this.sending
      .then(() => (this.closed ? undefined : this.transport(text)))
      .then(
        () => {},
        (reason: unknown) => console.warn("korvo lsp: send failed", reason),
      );
  }
}
