// Shell figures, printed (no pass or fail): request round trip from the page, channel delivery
// rate from a native thread to the page, time from exec to the first paint of the page's root, and
// the proportional memory of the program and its WebKit processes.
//
// usage (under Xvfb): node bench/shell_bench.mjs [build dir]
//   GSETTINGS_BACKEND=memory xvfb-run -a -s "-screen 0 1920x1080x24" node bench/shell_bench.mjs build

import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

const build = resolve(process.argv[2] ?? 'build');
process.env.KORVO_STUDIO_BINARY = resolve(build, 'shell-harness');
const { startApp, startPlain, descendants, processStartMs, sleep, waitFor } = await import('../tests/e2e/harness.mjs');

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];

function pssKiB(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    return Number(/^Pss:\s+(\d+)/m.exec(text)?.[1] ?? 0);
  } catch {
    return 0;
  }
}

// A start as users start it (no automation): the time from exec to the workbench's first render
// (the window title it asks for as that render is committed, which the harness prints), and the PSS of all its
// processes a few seconds later, once the code editor has loaded too.
async function startWithoutAutomation() {
  const plain = startPlain({ stdio: ['ignore', 'pipe', 'ignore'] });
  const { child } = plain;
  try {
    let output = '';
    child.stdout.on('data', (chunk) => {
      output += chunk;
    });
    const found = await waitFor(() => /first render: (\d+) ms/.exec(output), { timeout: 30000, what: 'the first render' });
    await sleep(4000);
    return {
      renderMs: Number(found[1]),
      pssMB: [child.pid, ...descendants(child.pid)].reduce((sum, p) => sum + pssKiB(p), 0) / 1024,
    };
  } finally {
    plain.stop();
  }
}

async function roundTrip(app, calls) {
  await app.pingFromPage(calls);
  const gaps = (await app.ipc('bench_report')).sort((a, b) => a - b);
  return { median: percentile(gaps, 50) / 1000, p99: percentile(gaps, 99) / 1000 };
}

async function channelRate(app, count) {
  return app.executeAsync(
    `const [count, done] = arguments;
     const key = window.__KORVO_IPC__.key;
     const original = window.__korvoDeliver;
     const id = 4000000000;
     let next = 0, outOfOrder = 0;
     const call = (name, args) => fetch('korvo-studio://localhost/ipc/' + name,
       { method: 'POST', headers: { 'Korvo-Key': key, 'Content-Type': 'application/json' }, body: JSON.stringify(args) })
       .then((r) => r.text()).then((t) => JSON.parse(t));
     Object.defineProperty(window, '__korvoDeliver', { configurable: true, value: (items) => {
       const rest = [];
       for (const item of items) {
         if (item.c !== id) { rest.push(item); continue; }
         if (!item.m) continue;
         if (item.m.n !== next) ++outOfOrder;
         if (++next === count)
           call('bench_stream_done', {}).then((us) => {
             Object.defineProperty(window, '__korvoDeliver', { configurable: true, value: original });
             done({ us, outOfOrder });
           });
       }
       if (rest.length) original(rest);
     } });
     call('bench_stream', { count, events: '__CHANNEL__:' + id });`,
    count,
  );
}

async function main() {
  const plain = [];
  for (let run = 0; run < 5; ++run) plain.push(await startWithoutAutomation());
  const renders = plain.map((p) => p.renderMs).sort((a, b) => a - b);
  const memory = plain.map((p) => p.pssMB).sort((a, b) => a - b);
  console.log(`start: exec to the workbench's first render, without automation, median ${percentile(renders, 50)} ms ` +
    `over 5 starts (all ${renders.join(', ')})`);
  console.log(`memory: PSS of the program and its WebKit processes, without automation, median ` +
    `${percentile(memory, 50).toFixed(0)} MB over 5 starts (all ${memory.map((m) => m.toFixed(0)).join(', ')})`);
  const starts = [];
  let app;
  for (let run = 0; run < 5; ++run) {
    app = await startApp();
    const pid = app.programPid();
    const paint = await app.execute(
      `const fcp = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
       const nav = performance.getEntriesByType('navigation')[0];
       return { origin: performance.timeOrigin, fcp: fcp ? fcp.startTime : null,
                dcl: nav ? nav.domContentLoadedEventEnd : null };`,
    );
    const rendered = paint.origin + (paint.fcp ?? paint.dcl);
    starts.push({ ms: rendered - processStartMs(pid), kind: paint.fcp !== null ? 'first paint' : 'DOMContentLoaded' });
    if (run < 4) await app.close();
  }
  const sortedStarts = starts.map((s) => s.ms).sort((a, b) => a - b);
  console.log(`start under WebDriver: exec to ${starts[0].kind} of the page, median ${percentile(sortedStarts, 50).toFixed(0)} ms ` +
    `over 5 starts (first ${starts[0].ms.toFixed(0)} ms, all ${sortedStarts.map((m) => m.toFixed(0)).join(', ')})`);

  try {
    await roundTrip(app, 200); // warm up
    const trip = await roundTrip(app, 2000);
    console.log(`round trip: median ${trip.median.toFixed(3)} ms, p99 ${trip.p99.toFixed(3)} ms over 2000 sequential calls`);
    await channelRate(app, 20000); // warm up
    const rate = await channelRate(app, 200000);
    console.log(`channel: ${Math.round(200000 / (rate.us / 1e6))} messages/s from a native thread, ${rate.outOfOrder} out of order`);
  } finally {
    await app.close();
  }
}

await main();
