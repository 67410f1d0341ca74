// The program's terminals against the same terminal in a bare WebKitGTK page
// (../shared/anchors/bare-editor-terminal, built here), alternating in each round; prints figures
// and the medians of per-round ratios, no pass or fail.
//
// Per round, the bare page first, then the program:
//   - flood: 66-byte lines (20 MB) and 2-byte lines (`y`, 4 MB) into the output terminal. The bare
//     page writes a file it read before the clock starts as fast as the terminal's write callback
//     allows; the program runs a build whose compiler `cat`s the same file, timed from the child's
//     start to the result line on screen; with the web process's peak resident size over its size at
//     the start.
//   - serial: 64-byte numbered lines at 100 KB/s for 60 s into the serial monitor (the program: a
//     pseudo-terminal board), the collector's pauses in that minute summed from `JSC_logGC=1`;
//     then 1 MB/s for 20 s, the bytes lost and how long the page took to catch up after the end.
//
// usage (under Xvfb): node bench/terminal_bench.mjs [build dir] [rounds, 3] [--only=flood,serial] [--seconds=60]
//   GSETTINGS_BACKEND=memory xvfb-run -a -s "-screen 0 1920x1080x24" node bench/terminal_bench.mjs build 3

import { spawn } from 'node:child_process';
import { chmodSync, cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { buildEditorTerminalPage, repo } from './anchor.mjs';

const flags = Object.fromEntries(
  process.argv.slice(2).filter((a) => a.startsWith('--')).map((a) => a.slice(2).split('=')),
);
const positional = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const build = resolve(positional[0] ?? 'build');
const rounds = Math.max(1, Number(positional[1] ?? 3));
const only = new Set((flags.only ?? 'flood,serial').split(','));
process.env.KORVO_STUDIO_BINARY = resolve(build, 'korvo-studio');
// The renderer a user's start picks, as the bare page picks it.
process.env.WEBKIT_DISABLE_DMABUF_RENDERER ??= '1';
const { startApp, descendants, isWebProcess, killTree, rssMb, sleep, waitFor } = await import('../tests/e2e/harness.mjs');

const SERIAL_RATE = 100_000;
const SERIAL_SECONDS = Number(flags.seconds ?? 60);
const FAST_RATE = 1_000_000;
const FAST_SECONDS = Math.min(20, SERIAL_SECONDS);

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const fmt = (value, digits = 0) => (value === undefined || Number.isNaN(value) ? '-' : value.toFixed(digits));

/** The resident memory of the web processes below pid, in MB. */
const webRssMb = (pid) => descendants(pid).filter(isWebProcess).reduce((sum, child) => sum + rssMb(child), 0);

/** Samples the web processes below pid every 50 ms: stop() gives the size at the start and the peak over it. */
function sampleWeb(pid) {
  const idle = webRssMb(pid);
  let peak = idle;
  const timer = setInterval(() => (peak = Math.max(peak, webRssMb(pid))), 50);
  return () => {
    clearInterval(timer);
    return peak - idle;
  };
}

/** The collections JavaScriptCore logged in text: count, full ones, summed and longest pause. */
export function collectorPauses(text) {
  const result = { count: 0, full: 0, pauseMs: 0, maxMs: 0 };
  for (const match of text.matchAll(/START \w+ \d+kb => (\w+)Collection/g)) if (match[1] === 'Full') ++result.full;
  for (const match of text.matchAll(/=> \d+kb, p=([\d.]+)ms \(max [\d.]+\), cycle [\d.]+ms END\]/g)) {
    const pause = Number(match[1]);
    ++result.count;
    result.pauseMs += pause;
    result.maxMs = Math.max(result.maxMs, pause);
  }
  return result;
}

function floodFiles(work) {
  const line = 'abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ%%%\n';
  const long = join(work, 'lines66');
  writeFileSync(long, line.repeat(Math.ceil(20e6 / line.length)));
  const short = join(work, 'lines2');
  writeFileSync(short, 'y\n'.repeat(2e6));
  return [
    { label: '66-byte lines', file: long },
    { label: '2-byte lines', file: short },
  ];
}

// The bare page with one of its pages, run until the mark the script ends with.
async function runAnchor(anchor, { page, data, script, until, env = {} }) {
  const configHome = mkdtempSync(join(tmpdir(), 'korvo-anchor-'));
  const child = spawn(anchor.program, [], {
    env: { ...process.env, XDG_CONFIG_HOME: configHome, BARE_ROOT: anchor.root, BARE_PAGE: page, BARE_DATA: data,
      BARE_FILE: anchor.file, BARE_JS: script, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  let errors = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (errors += chunk));
  try {
    await waitFor(() => output.includes('"term-ready"'), { timeout: 30000, what: "the bare page's terminal" });
    const from = errors.length;
    const stopSampling = sampleWeb(child.pid);
    child.kill('SIGUSR2');
    const found = await waitFor(() => new RegExp(`^mark: \\d+ ms after exec (\\{"name":"${until}".*)$`, 'm').exec(output), {
      timeout: 300000,
      what: `the bare page's ${until}`,
    });
    return { ...JSON.parse(found[1]), log: errors.slice(from), webGrowthMb: stopSampling() };
  } finally {
    killTree(child.pid);
    rmSync(configHome, { recursive: true, force: true });
  }
}

const resultLineShown = (app) =>
  app.execute(
    `return [...document.querySelectorAll('.panel-page:not([hidden]) .xterm-rows > div')]
       .some((row) => row.textContent.includes('Build finished'));`,
  );

async function programFloods(work, floods) {
  const dir = join(work, 'blink');
  cpSync(join(repo, 'tests', 'fixtures', 'blink'), dir, { recursive: true, force: true });
  const script = join(work, 'korvo');
  const stamp = join(work, 'started');
  const which = join(work, 'which');
  writeFileSync(script, `#!/bin/sh\ndate +%s%N > '${stamp}'\ncat "$(cat '${which}')"\nexit 0\n`);
  chmodSync(script, 0o755);
  const app = await startApp({
    files: {
      'settings.json': JSON.stringify({ korvo: { program: script } }),
      'state.json': JSON.stringify({ recent: [join(dir, 'blink.kpj')], flashOnly: false }),
    },
  });
  const results = [];
  try {
    await app.execute('document.querySelector(".recent-row").click();');
    await waitFor(
      async () => (await app.execute('return document.querySelector(".tab.active .tab-label")?.textContent ?? null;')) === 'main.py',
      { what: 'the entry file' },
    );
    for (const flood of floods) {
      writeFileSync(which, flood.file);
      rmSync(stamp, { force: true });
      const stopSampling = sampleWeb(app.programPid());
      await app.execute(
        `[...document.querySelectorAll('.toolbar-actions button')].find((b) => b.title.includes('and build')).click();`,
      );
      // The result line of the build before is gone once the new one starts.
      await waitFor(async () => !(await resultLineShown(app)), { timeout: 30000, interval: 20, what: 'the build to start' });
      await waitFor(() => resultLineShown(app), { timeout: 600000, interval: 20, what: 'the result line' });
      const shown = Date.now();
      const started = Number(BigInt(readFileSync(stamp, 'utf8').trim()) / 1000000n);
      const bytes = readFileSync(flood.file).length;
      results.push({ mbps: bytes / 1e6 / ((shown - started) / 1000), webGrowthMb: stopSampling() });
    }
  } finally {
    await app.close();
  }
  return results;
}

async function anchorFloods(anchor, floods) {
  const results = [];
  for (const flood of floods) {
    const mark = await runAnchor(anchor, { page: 'term.html', data: flood.file, script: 'runFlood()', until: 'flood' });
    results.push({ mbps: mark.mbps, webGrowthMb: mark.webGrowthMb });
  }
  return results;
}

// Numbered 64-byte lines at a given rate, on command: "go RATE SECONDS" answers "done BYTES".
const BOARD = `
import os, pty, select, sys, time
master, slave = pty.openpty()
print(os.ttyname(slave), flush=True)
filler = ("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ" * 2)[:53]
number = 0
for command in sys.stdin:
    _, rate, seconds = command.split()
    rate, seconds = int(rate), float(seconds)
    start, sent = time.monotonic(), 0
    while time.monotonic() - start < seconds:
        due = int((time.monotonic() - start) * rate) // 64 * 64 - sent
        if due > 0:
            data = b"".join(b"L%08d %s\\n" % (n, filler.encode()) for n in range(number, number + due // 64))
            view = memoryview(data)
            while view:
                view = view[os.write(master, view):]
            number += due // 64
            sent += len(data)
        time.sleep(0.01)
    print(f"done {sent} {number - 1}", flush=True)
`;

function startBoard() {
  const board = spawn('python3', ['-c', BOARD], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  createInterface({ input: board.stdout }).on('line', (line) => lines.push(line));
  return {
    port: () => waitFor(() => lines[0], { what: 'the pseudo-terminal' }),
    async stream(rate, seconds) {
      const before = lines.length;
      board.stdin.write(`go ${rate} ${seconds}\n`);
      const line = await waitFor(() => lines.length > before && lines[lines.length - 1], {
        timeout: (seconds + 60) * 1000,
        what: 'the board to finish',
      });
      const [, sent, last] = line.split(' ').map(Number);
      return { sent, last };
    },
    stop: () => board.kill(),
  };
}

async function programSerial(work) {
  const board = startBoard();
  const port = await board.port();
  const dir = join(work, 'blink');
  cpSync(join(repo, 'tests', 'fixtures', 'blink'), dir, { recursive: true, force: true });
  const app = await startApp({
    env: { JSC_logGC: '1' },
    files: { 'state.json': JSON.stringify({ recent: [join(dir, 'blink.kpj')], flashOnly: false }) },
  });
  const rx = async () =>
    Number(/RX (\d+)/.exec(await app.execute('return document.querySelector(".serial-counts").textContent;'))[1]);
  const lastRow = () =>
    app.execute(
      `const rows = [...document.querySelectorAll('.serial .xterm-rows > div')].map((r) => r.textContent.trim()).filter(Boolean);
       return rows[rows.length - 1] ?? '';`,
    );
  try {
    await app.execute(
      `localStorage.setItem('korvo-studio.serial', JSON.stringify({ port: arguments[0], baud: 921600 }));
       location.reload();`,
      port,
    );
    // The monitor reads its preferences as it is made.
    await waitFor(() => app.execute('return document.querySelector(".recent-row") !== null;'), { what: 'the reload' });
    await app.execute('document.querySelector(".recent-row").click();');
    await waitFor(() => app.execute('return document.querySelector(".panel-tab") !== null;'), { what: 'the panel' });
    await app.execute('[...document.querySelectorAll(".panel-tab")].find((tab) => tab.textContent.includes("Serial")).click();');
    await waitFor(
      () => app.execute('const b = [...document.querySelectorAll(".serial-bar button")].find((b) => b.textContent === "Open"); b?.click(); return !!b;'),
      { what: 'the Open button' },
    );
    await waitFor(async () => (await lastRow()).includes('Opened'), { what: 'the port to open' }).catch(async (e) => {
      throw new Error(`${e.message}: ${await lastRow()}`);
    });
    // The project's opening (language server, tree) is over before the minute starts.
    await sleep(5000);
    const from = app.stderr().length;
    const slow = await board.stream(SERIAL_RATE, SERIAL_SECONDS);
    const pauses = collectorPauses(app.stderr().slice(from));
    await waitFor(async () => (await rx()) >= slow.sent, { timeout: 60000, what: 'the slow stream handled' });
    const fast = await board.stream(FAST_RATE, FAST_SECONDS);
    const end = Date.now();
    const expected = `L${String(fast.last).padStart(8, '0')}`;
    await waitFor(async () => (await lastRow()).startsWith(expected), {
      timeout: 120000,
      interval: 10,
      what: 'the fast stream on screen',
    });
    const lagMs = Date.now() - end;
    // The counter takes the count a few times a second.
    await waitFor(async () => (await rx()) >= slow.sent + fast.sent, { timeout: 5000, what: 'the count' }).catch(() => {});
    const lost = slow.sent + fast.sent - (await rx());
    return { pauses, lost, lagMs };
  } finally {
    board.stop();
    await app.close();
  }
}

async function anchorSerial(anchor, work) {
  const data = join(work, 'serial-lines');
  const filler = ('abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ'.repeat(2)).slice(0, 53);
  writeFileSync(data, Array.from({ length: 20000 }, (_, n) => `L${String(n).padStart(8, '0')} ${filler}\n`).join(''));
  const slow = await runAnchor(anchor, {
    page: 'term.html',
    data,
    script: `runPaced([[${SERIAL_RATE}, ${SERIAL_SECONDS}]])`,
    until: 'paced',
    env: { JSC_logGC: '1' },
  });
  const fast = await runAnchor(anchor, { page: 'term.html', data, script: `runPaced([[${FAST_RATE}, ${FAST_SECONDS}]])`, until: 'paced' });
  return { pauses: collectorPauses(slow.log), lost: fast.sent - fast.written, lagMs: fast.lagMs };
}

async function main() {
  const anchor = buildEditorTerminalPage(build);
  console.log(`bare page: ${anchor.program} (from ${anchor.from}); load average at start ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  const work = mkdtempSync(join(tmpdir(), 'korvo-terminal-bench-'));
  const floods = floodFiles(work);
  const rows = [];
  try {
    for (let round = 1; round <= rounds; ++round) {
      const row = {};
      if (only.has('flood')) {
        const bare = await anchorFloods(anchor, floods);
        const program = await programFloods(work, floods);
        row.flood = floods.map((flood, i) => ({ label: flood.label, program: program[i].mbps, bare: bare[i].mbps, ratio: program[i].mbps / bare[i].mbps,
          programGrowth: program[i].webGrowthMb, bareGrowth: bare[i].webGrowthMb }));
        for (const f of row.flood)
          console.log(`round ${round}: flood, ${f.label}: ${fmt(f.program, 2)}/${fmt(f.bare, 2)} MB/s = ${fmt(f.ratio, 2)}; ` +
            `web process peak over its size at the start +${fmt(f.programGrowth)}/+${fmt(f.bareGrowth)} MB`);
      }
      if (only.has('serial')) {
        const bare = await anchorSerial(anchor, work);
        const program = await programSerial(work);
        row.serial = { program, bare, ratio: program.pauses.pauseMs / bare.pauses.pauseMs };
        const p = (x) => `${fmt(x.pauses.pauseMs)} ms (${x.pauses.count} collections, ${x.pauses.full} full, longest ${fmt(x.pauses.maxMs, 1)} ms)`;
        console.log(`round ${round}: serial ${SERIAL_RATE / 1000} KB/s for ${SERIAL_SECONDS} s, collector pauses: ${p(program)} / ${p(bare)} = ${fmt(row.serial.ratio, 2)}`);
        console.log(`round ${round}: serial ${FAST_RATE / 1e6} MB/s for ${FAST_SECONDS} s: lost ${program.lost}/${bare.lost} bytes, caught up ${fmt(program.lagMs)}/${fmt(bare.lagMs)} ms after the end`);
      }
      console.log(`  load average ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
      rows.push(row);
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
  console.log(`medians over ${rounds} rounds (program/bare, from per-round ratios):`);
  if (only.has('flood'))
    for (const [i, flood] of floods.entries())
      console.log(`  flood, ${flood.label}, MB/s: ${fmt(median(rows.map((r) => r.flood[i].ratio)), 2)} ` +
        `(${fmt(median(rows.map((r) => r.flood[i].program)), 2)} / ${fmt(median(rows.map((r) => r.flood[i].bare)), 2)}); ` +
        `web process peak +${fmt(median(rows.map((r) => r.flood[i].programGrowth)))} / +${fmt(median(rows.map((r) => r.flood[i].bareGrowth)))} MB`);
  if (only.has('serial'))
    console.log(`  serial ${SERIAL_RATE / 1000} KB/s, collector pause time over ${SERIAL_SECONDS} s: ${fmt(median(rows.map((r) => r.serial.ratio)), 2)} ` +
      `(${fmt(median(rows.map((r) => r.serial.program.pauses.pauseMs)))} / ${fmt(median(rows.map((r) => r.serial.bare.pauses.pauseMs)))} ms)`);
}

await main();
