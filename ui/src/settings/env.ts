// The settings form shows korvo's extra environment as KEY=VALUE lines.

/** UTF-8 byte order, the order the native side keeps the names in: code point by code point. */
function byteOrder(a: string, b: string): number {
  const x = Array.from(a, (c) => c.codePointAt(0)!);
  const y = Array.from(b, (c) => c.codePointAt(0)!);
  for (let i = 0; i < x.length && i < y.length; i += 1) if (x[i] !== y[i]) return x[i] - y[i];
  return x.length - y.length;
}

export function envToText(env: Readonly<Record<string, string>>): string {
  // A JSON object on the page lists integer-like names first, whatever order the native side sent.
  return Object.entries(env)
    .sort(([a], [b]) => byteOrder(a, b))
    .map(([name, value]) => `${name}=${value}`)
    .join("\n");
}

/** Lines without a name before their first equals sign are skipped; a later name wins. */
export function textToEnv(text: string): Record<string, string> {
  // A map first, so that a name such as __proto__ becomes an entry like any other.
  const env = new Map<string, string>();
  for (const line of text.split("\n")) {
    const equals = line.indexOf("=");
    if (equals > 0) env.set(line.slice(0, equals).trim(), line.slice(equals + 1).trim());
  }
  return Object.fromEntries(env);
}
