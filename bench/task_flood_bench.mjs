// A build whose output floods the page, in the real program (figures printed, no pass or fail):
// "leftover" exits at once and leaves `yes` behind holding the terminal, which the runner ends
// half a second after the child; "child" is the build itself printing as fast as it can for 8 s.
// For each: the time from the child's exit to the result line on the page, the peak resident
// memory of the program and of its WebKit web process over their idle size, and the page's
// command round trip meanwhile (measured in the page, one call every 20 ms; 95th percentile and
// worst). Goals: result within 0.5 s of the exit, web process within +100 MB, program within
// +30 MB, round trip within 50 ms at the 95th percentile.
//
// usage (under Xvfb): node bench/task_flood_bench.mjs [korvo-studio binary]
//   GSETTINGS_BACKEND=memory xvfb-run -a -s "-screen 0 1920x1080x24" node bench/task_flood_bench.mjs

import { chmodSync, cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

if (process.argv[2]) process.env.KORVO_STUDIO_BINARY = resolve(process.argv[2]);
const { root, startApp, waitFor, descendants, isWebProcess, rssMb, sleep } = await import('../tests/e2e/harness.mjs');


async function run(label, flood) {
  const work = mkdtempSync(join(tmpdir(), 'korvo-flood-'));
  const dir = join(work, 'blink');
  cpSync(join(root, 'tests', 'fixtures', 'blink'), dir, { recursive: true });
  const script = join(work, 'korvo');
  const stamp = join(work, 'exited');
  const warm = join(work, 'warm-up');
  writeFileSync(warm, '');
  writeFileSync(
    script,
    // Only the build floods: the same program is asked for the language server and the chips.
    `#!/bin/sh\n[ "$1" = build ] || exit 0\nif [ -e '${warm}' ]; then rm '${warm}'; echo warm-up; exit 0; fi\n` +
      `trap '' HUP\n${flood}\ndate +%s%N > '${stamp}'\nexit 0\n`,
  );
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
    const build = () =>
      app.execute(
        `[...document.querySelectorAll('.toolbar-actions button')].find((b) => b.title.includes('and build')).click();`,
      );
    const rowsInclude = (text) =>
      app.execute(
        `return [...document.querySelectorAll('.panel-page:not([hidden]) .xterm-rows > div')]
           .some((row) => row.textContent.includes(arguments[0]));`,
        text,
      );
    const program = app.programPid();
    const peaks = { program: 0, web: 0 };
    const sample = () => {
      peaks.program = Math.max(peaks.program, rssMb(program));
      for (const pid of descendants(program))
        if (isWebProcess(pid)) peaks.web = Math.max(peaks.web, rssMb(pid));
    };
    sample();
    const opened = { ...peaks };
    // The output terminal is first shown by a build: one that prints a line, so that the idle
    // figures include the shown terminal.
    await build();
    await waitFor(() => rowsInclude('Build finished'), { timeout: 60000, what: 'the warm-up build' });
    await sleep(2000);
    Object.assign(peaks, { program: 0, web: 0 });
    sample();
    const before = { ...peaks };
    const sampler = setInterval(sample, 50);
    // The round trip as the page sees it: a busy page answers late even when the program is quick.
    // And how much output reached the page.
    await app.execute(`window.__rtt = { times: [], running: true, output: 0 };
      const deliver = window.__korvoDeliver;
      Object.defineProperty(window, '__korvoDeliver', { configurable: true, value: (items) => {
        for (const item of items) if (item.m?.kind === 'output') window.__rtt.output += item.m.data.length;
        deliver(items);
      } });
      (async () => {
        const key = window.__KORVO_IPC__.key;
        while (window.__rtt.running) {
          const start = performance.now();
          const r = await fetch('korvo-studio://localhost/ipc/get_language',
            { method: 'POST', headers: { 'Korvo-Key': key, 'Content-Type': 'application/json' }, body: '{}' });
          await r.text();
          window.__rtt.times.push(performance.now() - start);
          await new Promise((resolve) => setTimeout(resolve, 20));
        }
      })();`);
    await build();
    await waitFor(() => rowsInclude('flood'), { what: 'the flood' });
    await waitFor(() => rowsInclude('Build finished'), { timeout: 300000, interval: 20, what: 'the result line' });
    const shown = Date.now();
    const exited = Number(BigInt(readFileSync(stamp, 'utf8').trim()) / 1000000n);
    clearInterval(sampler);
    await sleep(3000);
    let settled = 0;
    for (const pid of descendants(program)) if (isWebProcess(pid)) settled = Math.max(settled, rssMb(pid));
    const { times: unsorted, output } = await app.execute('window.__rtt.running = false; return window.__rtt;');
    const times = unsorted.sort((a, b) => a - b);
    const p95 = times[Math.min(times.length - 1, Math.floor(times.length * 0.95))] ?? NaN;
    console.log(
      `${label}: result line ${shown - exited} ms after the child's exit; peak RSS program ` +
        `${peaks.program.toFixed(0)} MB (+${(peaks.program - before.program).toFixed(0)}), web process ` +
        `${peaks.web.toFixed(0)} MB (+${(peaks.web - before.web).toFixed(0)}; ` +
        `+${(peaks.web - opened.web).toFixed(0)} over the opened project before any build; ` +
        `+${(settled - before.web).toFixed(0)} 3 s after the result); round trip p95 ` +
        `${p95.toFixed(1)} ms, worst ${(times.at(-1) ?? NaN).toFixed(1)} ms over ${times.length} calls; ` +
        `${(output / 1e6).toFixed(1)} M characters of output shown`,
    );
  } finally {
    await app.close();
    rmSync(work, { recursive: true, force: true });
  }
}

await run('leftover floods after the child', 'yes flood &');
await run('child floods for 8 s', 'timeout 8 yes flood');
