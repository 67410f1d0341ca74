// The settings form shows korvo's extra environment as KEY=VALUE lines.

export function envToText(env: Readonly<Record<string, string>>): string {
  return Object.entries(env)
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
