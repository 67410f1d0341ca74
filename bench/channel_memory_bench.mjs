// Memory while channels carry a long stream (printed, no pass or fail): the shell harness sends
// batches of 1 KB messages from a native thread, the page drops them, and every 10 s the PSS and
// anonymous PSS of the program and its web process are printed with the messages delivered so far.
// Flat figures mean delivery keeps nothing of what it carried, on either side.
//
// usage (under Xvfb): node bench/channel_memory_bench.mjs [build dir] [seconds]
//   GSETTINGS_BACKEND=memory xvfb-run -a -s "-screen 0 1920x1080x24" node bench/channel_memory_bench.mjs build 80

import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

const build = resolve(process.argv[2] ?? 'build');
const seconds = Number(process.argv[3] ?? 80);
process.env.KORVO_STUDIO_BINARY = resolve(build, 'shell-harness');
const { startApp, descendants, isWebProcess, sleep } = await import('../tests/e2e/harness.mjs');

function rollupMB(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? 0) / 1024;
    return { pss: field('Pss'), anon: field('Pss_Anon') };
  } catch {
    return { pss: 0, anon: 0 };
  }
}

const app = await startApp();
try {
  await app.execute(
    `Object.defineProperty(window, '__korvoDeliver', { configurable: true,
       value: (items) => { window.__delivered = (window.__delivered ?? 0) + items.length; } });`,
  );
  const start = Date.now();
  let printed = -Infinity;
  while (Date.now() - start < seconds * 1000) {
    await app.executeAsync(
      `const done = arguments[0];
       fetch('korvo-studio://localhost/ipc/bench_stream', { method: 'POST',
         headers: { 'Korvo-Key': window.__KORVO_IPC__.key, 'Content-Type': 'application/json' },
         body: JSON.stringify({ count: 20000, pad: 1000, events: '__CHANNEL__:4000000000' }) }).then(() => done(true));`,
    );
    await sleep(1000);
    if (Date.now() - printed >= 10000) {
      printed = Date.now();
      const figures = (m) => `PSS ${m.pss.toFixed(0)} MB (anon ${m.anon.toFixed(0)})`;
      const program = figures(rollupMB(app.programPid()));
      const web = descendants(app.driverProcess.pid).filter(isWebProcess).map(rollupMB).map(figures).join(', ');
      const delivered = await app.execute('return window.__delivered ?? 0;');
      console.log(`${((Date.now() - start) / 1000).toFixed(0).padStart(4)} s  program ${program}  web ${web}  delivered ${delivered}`);
    }
  }
} finally {
  await app.close();
}
