// A build whose output floods the page, in the real program (figures printed, no pass or fail):
// "leftover" exits at once and leaves `yes` behind holding the terminal, which the runner ends
// half a second after the child; "child" is the build itself running `yes` for 5 s. For each: the
// time from the child's exit to the result line on the page, and the peak resident memory of the
// program and of its WebKit web process while the page catches up.
//
// usage (under Xvfb): node bench/task_flood_bench.mjs [korvo-studio binary]
//   GSETTINGS_BACKEND=memory xvfb-run -a -s "-screen 0 1920x1080x24" node bench/task_flood_bench.mjs

import { chmodSync, cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

if (process.argv[2]) process.env.KORVO_STUDIO_BINARY = resolve(process.argv[2]);
const { root, startApp, waitFor, descendants, sleep } = await import('../tests/e2e/harness.mjs');

const rssMB = (pid) => {
  try {
    return Number(/^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0) / 1024;
  } catch {
    return 0;
  }
};
const nameOf = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};

async function run(label, flood) {
  const work = mkdtempSync(join(tmpdir(), 'korvo-flood-'));
  const dir = join(work, 'blink');
  cpSync(join(root, 'tests', 'fixtures', 'blink'), dir, { recursive: true });
  const script = join(work, 'korvo');
  const stamp = join(work, 'exited');
  writeFileSync(script, `#!/bin/sh\ntrap '' HUP\n${flood}\ndate +%s%N > '${stamp}'\nexit 0\n`);
  chmodSync(script, 0o755);
  const app = await startApp({
    files: {
      'settings.json': JSON.stringify({ korvo: { program: script } }),
      'state.json': JSON.stringify({ recent: [join(dir, 'blink.kpj')], flashOnly: false }),
    },
  });
  try {
    await app.execute('document.querySelector(".recent-row").click();');
    await waitFor(
      async () => (await app.execute('return document.querySelector(".tab.active .tab-label")?.textContent ?? null;')) === 'main.py',
      { what: 'the entry file' },
    );
    const program = app.programPid();
    const peaks = { program: 0, web: 0 };
    const sample = () => {
      peaks.program = Math.max(peaks.program, rssMB(program));
      for (const pid of descendants(program))
        if (nameOf(pid).startsWith('WebKitWebProces')) peaks.web = Math.max(peaks.web, rssMB(pid));
    };
    sample();
    const before = { ...peaks };
    const sampler = setInterval(sample, 50);
    await app.execute(
      `[...document.querySelectorAll('.toolbar-actions button')].find((b) => b.title.includes('and build')).click();`,
    );
    await waitFor(
      async () =>
        (await app.execute(
          `return [...document.querySelectorAll('.panel-page:not([hidden]) .xterm-rows > div')]
             .some((row) => row.textContent.includes('Build finished'));`,
        )),
      { timeout: 300000, interval: 20, what: 'the result line' },
    );
    const shown = Date.now();
    const exited = Number(BigInt(readFileSync(stamp, 'utf8').trim()) / 1000000n);
    await sleep(1000);
    clearInterval(sampler);
    console.log(
      `${label}: result line ${shown - exited} ms after the child's exit; peak RSS program ` +
        `${peaks.program.toFixed(0)} MB (from ${before.program.toFixed(0)}), web process ` +
        `${peaks.web.toFixed(0)} MB (from ${before.web.toFixed(0)})`,
    );
  } finally {
    await app.close();
    rmSync(work, { recursive: true, force: true });
  }
}

await run('leftover floods after the child', 'yes flood &');
await run('child floods for 5 s', 'timeout 5 yes flood');
