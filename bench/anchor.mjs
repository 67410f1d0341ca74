// The floors the benchmarks measure the program against, found beside the checkout (CI clones the
// repository with shared/ beside it; a git worktree finds it beside its main checkout) and built
// into the build folder once their sources change.

import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, rmSync, statSync, symlinkSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..');

export function findAnchor(name) {
  const beside = (checkout) => resolve(checkout, '..', 'shared', 'anchors', name);
  if (existsSync(beside(repo))) return beside(repo);
  try {
    const common = execFileSync('git', ['-C', repo, 'rev-parse', '--path-format=absolute', '--git-common-dir'], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
    }).trim();
    if (existsSync(beside(dirname(common)))) return beside(dirname(common));
  } catch {
    // not a git checkout
  }
  return beside(repo);
}

const newest = (dir) => {
  let latest = statSync(dir).mtimeMs;
  for (const entry of execFileSync('find', [dir, '-type', 'f'], { encoding: 'utf8' }).split('\n').filter(Boolean))
    latest = Math.max(latest, statSync(entry).mtimeMs);
  return latest;
};

function compile(source, out) {
  const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'webkit2gtk-4.1', 'gtk+-3.0'], { encoding: 'utf8' })
    .trim()
    .split(/\s+/);
  mkdirSync(dirname(out), { recursive: true });
  execFileSync('gcc', ['-O2', '-Wall', '-Wextra', '-o', out, source, ...flags], { stdio: 'inherit' });
}

/** The bare GTK + WebKitGTK page: the path of its program. */
export function buildBarePage(build) {
  const anchor = findAnchor('bare-webkit');
  const source = join(anchor, 'bare.c');
  if (!existsSync(source)) throw new Error(`no bare page at ${anchor}`);
  const out = join(build, 'bench', 'bare-webkit');
  if (!existsSync(out) || statSync(out).mtimeMs < statSync(source).mtimeMs) compile(source, out);
  return { program: out, from: anchor };
}

/**
 * The same editor and terminal in a bare page, bundled with the project's own editor entry and
 * packages (so a change to the editor's entry rebuilds it): {program, root, file, from}.
 */
export function buildEditorTerminalPage(build) {
  const anchor = findAnchor('bare-editor-terminal');
  if (!existsSync(join(anchor, 'anchor.c'))) throw new Error(`no bare editor page at ${anchor}`);
  const copy = join(build, 'bench', 'bare-editor-terminal');
  const program = join(copy, 'anchor');
  const stamp = Math.max(newest(anchor), newest(join(repo, 'ui', 'src', 'editor')));
  if (!existsSync(program) || statSync(program).mtimeMs < stamp) {
    rmSync(copy, { recursive: true, force: true });
    cpSync(anchor, copy, { recursive: true });
    symlinkSync(join(repo, 'ui', 'node_modules'), join(copy, 'web', 'node_modules'));
    execFileSync('npx', ['vite', 'build', '--logLevel', 'warn', '--config', join(copy, 'web', 'vite.config.mjs')], {
      cwd: join(repo, 'ui'),
      env: { ...process.env, ANCHOR: copy },
      stdio: 'inherit',
    });
    compile(join(copy, 'anchor.c'), program);
  }
  return { program, root: join(copy, 'dist'), file: join(copy, 'main30.py'), from: anchor };
}
