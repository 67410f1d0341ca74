// Path strings as the native side hands them over. Both separators count and Windows paths are
// recognised, so the same rules serve a project on any platform.

export function lastSeparatorIndex(p: string): number {
  return Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\"));
}

/** A lone separator stays: it is the root, not a trailing separator. */
export function trimTrailingSeparators(p: string): string {
  if (p.length <= 1) return p;
  return p.replace(/[\\/]+$/, "");
}

export function toForwardSlashes(p: string): string {
  return p.replaceAll("\\", "/");
}

export function isWindowsPath(p: string): boolean {
  return /^[A-Za-z]:(?:[\\/]|$)/.test(p) || p.startsWith("\\\\");
}

export function basename(p: string): string {
  const trimmed = trimTrailingSeparators(p);
  return trimmed.slice(lastSeparatorIndex(trimmed) + 1);
}

export function dirname(p: string): string {
  const trimmed = trimTrailingSeparators(p);
  const index = lastSeparatorIndex(trimmed);
  return index <= 0 ? "" : trimmed.slice(0, index);
}

export function isAbsolute(p: string): boolean {
  return p.startsWith("/") || isWindowsPath(p);
}

export function joinPath(dir: string, rel: string): string {
  const base = dir.replace(/[\\/]+$/, "");
  if (isWindowsPath(dir)) return `${base}\\${rel.replaceAll("/", "\\")}`;
  return `${base}/${rel}`;
}

/** The path relative to dir when it lies inside it; the directory itself is not inside itself. */
export function relativeInside(dir: string, path: string): string | null {
  const prefix = `${toForwardSlashes(dir).replace(/\/+$/, "")}/`;
  const q = toForwardSlashes(path);
  if (q.length <= prefix.length) return null;
  const head = q.slice(0, prefix.length);
  const same = isWindowsPath(dir) ? head.toLowerCase() === prefix.toLowerCase() : head === prefix;
  return same ? q.slice(prefix.length) : null;
}

/** A relative path is taken as relative to the project already. */
export function projectRelative(dir: string, path: string): string | null {
  return isAbsolute(path) ? relativeInside(dir, path) : toForwardSlashes(path);
}

/**
 * A project-relative path with its "." segments and empty segments dropped and "name/.." folded,
 * so one file always gets one tab key; null when it climbs out of the project or names its folder.
 */
export function normalizeRelative(path: string): string | null {
  const parts: string[] = [];
  for (const part of path.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") {
      if (parts.length === 0) return null;
      parts.pop();
      continue;
    }
    parts.push(part);
  }
  return parts.length > 0 ? parts.join("/") : null;
}

/** "." and ".." folded in an absolute path, as written; ".." at the root stays at the root. */
function foldAbsolute(p: string): string {
  const parts: string[] = [];
  for (const [index, part] of toForwardSlashes(p).split("/").entries()) {
    if (index > 0 && (part === "" || part === ".")) continue;
    if (part === "..") {
      if (parts.length > 1) parts.pop();
      continue;
    }
    parts.push(part);
  }
  return parts.length === 1 ? `${parts[0]}/` : parts.join("/");
}

/**
 * The project-relative key of a path that may climb with "..", folded against the project
 * directory as "./" and doubled separators are: in /w/blink both ../blink/main.py and
 * /w/blink/../blink/main.py are main.py. Null when the path leads out of the directory.
 */
export function projectRelativeFolded(dir: string, path: string): string | null {
  const full = isAbsolute(path) ? path : `${trimTrailingSeparators(toForwardSlashes(dir))}/${path}`;
  const relative = relativeInside(foldAbsolute(dir), foldAbsolute(full));
  return relative === null ? null : normalizeRelative(relative);
}
