// Workbench figures, printed (no pass or fail): the output terminal's throughput end to end (a
// "build" whose program prints 16 MiB: from the press of Build until the page shows the result
// line, in MiB/s) and the time to open a 10,000-line file in a tab (from the click in the file tree
// until the editor shows its first line).
//
// usage (under Xvfb): node bench/workbench_bench.mjs [build dir]
//   GSETTINGS_BACKEND=memory xvfb-run -a -s "-screen 0 1920x1080x24" node bench/workbench_bench.mjs build

import { chmodSync, cpSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const build = resolve(process.argv[2] ?? 'build');
process.env.KORVO_STUDIO_BINARY = resolve(build, 'korvo-studio');
const { root, startApp, waitFor } = await import('../tests/e2e/harness.mjs');

const OUTPUT = 16 * 1024 * 1024;
const LINES = 10000;

const work = mkdtempSync(join(tmpdir(), 'korvo-workbench-bench-'));
const dir = join(work, 'blink');
cpSync(join(root, 'tests', 'fixtures', 'blink'), dir, { recursive: true });
// Stands in for korvo: a build that prints OUTPUT bytes in lines of 100 and succeeds.
const loud = join(work, 'loud-korvo');
writeFileSync(loud, `#!/bin/sh\nyes ${'x'.repeat(99)} | head -c ${OUTPUT}\n`);
chmodSync(loud, 0o755);
writeFileSync(join(dir, 'big.py'), Array.from({ length: LINES }, (_, i) => `value_${i} = ${i}  # line ${i}\n`).join(''));

const app = await startApp({
  files: {
    'settings.json': JSON.stringify({ korvo: { program: loud } }),
    'state.json': JSON.stringify({ recent: [join(dir, 'blink.kpj')], flashOnly: false }),
  },
});
try {
  await app.execute('document.querySelector(".recent-row").click();');
  await waitFor(() => app.execute('return document.querySelector(".tab.active") !== null;'), { what: 'the project' });

  const seconds = await app.executeAsync(`const done = arguments[0];
    const start = performance.now();
    document.querySelector('.toolbar-actions button[title^="Save all and build"]').click();
    const shown = () => [...document.querySelectorAll('.xterm-rows > div')].some((row) => row.textContent.includes('Build finished'));
    const poll = () => (shown() ? done((performance.now() - start) / 1000) : setTimeout(poll, 10));
    poll();`);
  console.log(`output terminal: ${OUTPUT / 1048576} MiB in ${seconds.toFixed(2)} s, ${(OUTPUT / 1048576 / seconds).toFixed(1)} MiB/s`);

  const ms = await app.executeAsync(`const done = arguments[0];
    const start = performance.now();
    [...document.querySelectorAll('.tree-name')].find((name) => name.textContent === 'big.py').click();
    const shown = () => document.querySelector('.tab.active')?.title === 'big.py' &&
      document.querySelector('.view-lines')?.textContent.includes('value_0');
    const poll = () => (shown() ? requestAnimationFrame(() => done(performance.now() - start)) : setTimeout(poll, 2));
    poll();`);
  console.log(`open a ${LINES}-line file in a tab: ${ms.toFixed(0)} ms`);
} finally {
  await app.close();
  rmSync(work, { recursive: true, force: true });
}
