// Soak figures, printed (no pass or fail): a long session as an embedded developer has it. The
// serial monitor is open on a board (a pseudo-terminal) sending numbered 64-byte text lines at
// 100 KB/s, with a 64 KiB binary burst every minute (every other one in the hex view); Build is
// pressed every 20 s, a few characters are typed into main.py (or taken out again) every 5 s and
// Ctrl+S is pressed every 30 s. Every 30 s it prints PSS and Pss_Anon of the program and its WebKit
// processes, their descriptors and threads, a command round trip from the page, and the serial
// lines the board sent against the last one the terminal shows. At the end: every line counted,
// the last 5000 shown contiguous, and the growth per hour after minute 3.
//
// usage (under Xvfb): node bench/soak_bench.mjs [minutes, 30] [build dir] [--only=serial,builds,edits] [--rate=KB/s]
//                     [--renderer=automation]
//   GSETTINGS_BACKEND=memory xvfb-run -a -s "-screen 0 1920x1080x24" node bench/soak_bench.mjs 30 build

import { spawn } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';

const flags = Object.fromEntries(
  process.argv.slice(2).filter((a) => a.startsWith('--')).map((a) => a.slice(2).split('=')),
);
const positional = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const minutes = Number(positional[0] ?? 30);
const build = resolve(positional[1] ?? 'build');
const only = new Set((flags.only ?? 'serial,builds,edits').split(','));
const rate = Number(flags.rate ?? 100) * 1000;
process.env.KORVO_STUDIO_BINARY = resolve(build, 'korvo-studio');
// The renderer a user's start picks. Automation alone would keep WebKit's DMA-BUF renderer, which
// paints with Skia on the CPU here and grows in a long session; `--renderer=automation` keeps it.
if (flags.renderer !== 'automation') process.env.WEBKIT_DISABLE_DMABUF_RENDERER ??= '1';
console.log(
  `renderer: ${process.env.WEBKIT_DISABLE_DMABUF_RENDERER === '1' ? "shared memory (a user's start)" : 'DMA-BUF (automation)'}`,
);
const { root, startApp, descendants, killTree, sleep, waitFor } = await import('../tests/e2e/harness.mjs');

const LINE = 64;
const BURST = 64 * 1024;
const KEEP = 5000;

// Lines "L00000042 " + filler + LF, paced by the clock. Commands on stdin, each answered on stdout:
// pause / resume the lines, burst (64 KiB of binary, ended by a line feed), stats.
const BOARD = `
import os, pty, random, select, sys, time
master, slave = pty.openpty()
print(os.ttyname(slave), flush=True)
rate, size = ${rate}, ${LINE}
filler = ("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ" * 2)[: size - 11]
allowed = bytes(b for b in range(256) if (b >= 0x20 and b != 0xC2) or b in (9, 10, 13))
sent_lines = sent_bytes = 0
paused = False
base, base_lines = time.monotonic(), 0
def write(data):
    global sent_bytes
    view = memoryview(data)
    while view:
        n = os.write(master, view)
        view = view[n:]
        sent_bytes += n
while True:
    ready, _, _ = select.select([sys.stdin], [], [], 0.005)
    if ready:
        word = sys.stdin.readline().strip()
        if word == "pause":
            paused = True
        elif word == "resume":
            paused = False
            base, base_lines = time.monotonic(), sent_lines
        elif word == "burst":
            write(bytes(random.choice(allowed) for _ in range(${BURST} - 1)) + b"\\n")
        elif word == "":
            break
        print(f"{sent_lines} {sent_bytes}", flush=True)
    if not paused:
        due = base_lines + int((time.monotonic() - base) * rate / size)
        if due > sent_lines:
            write(b"".join(b"L%08d %s\\n" % (n, filler.encode()) for n in range(sent_lines, due)))
            sent_lines = due
`;

const board = spawn('python3', ['-c', BOARD], { stdio: ['pipe', 'pipe', 'inherit'] });
const answers = [];
createInterface({ input: board.stdout }).on('line', (line) => answers.push(line));
const port = await waitFor(() => answers.shift(), { what: 'the pseudo-terminal' });
const ask = async (word) => {
  board.stdin.write(`${word}\n`);
  const [lines, bytes] = (await waitFor(() => answers.shift(), { what: `the board's answer to ${word}` })).split(' ');
  return { lines: Number(lines), bytes: Number(bytes) };
};

const work = mkdtempSync(join(tmpdir(), 'korvo-soak-'));
const dir = join(work, 'blink');
cpSync(join(root, 'tests/fixtures/blink'), dir, { recursive: true });
const app = await startApp({
  env: { XDG_DATA_HOME: work, XDG_CACHE_HOME: work },
  files: { 'state.json': JSON.stringify({ recent: [join(dir, 'blink.kpj')], flashOnly: false }) },
});
// A soak stopped early leaves no program, driver or board behind.
for (const signal of ['SIGINT', 'SIGTERM'])
  process.on(signal, () => {
    board.kill();
    killTree(app.driverProcess.pid);
    rmSync(work, { recursive: true, force: true });
    process.exit(130);
  });

// The serial monitor's terminal, found through the panel's React state (the page exposes none).
const FIND_TERMINAL = `
  const host = document.querySelector('.serial .terminal-host');
  const key = Object.keys(host).find((k) => k.startsWith('__reactFiber$'));
  let term = null;
  for (let fiber = host[key]; fiber && !term; fiber = fiber.return) {
    for (let hook = fiber.memoizedState; hook && typeof hook === 'object' && 'next' in hook; hook = hook.next) {
      const value = hook.memoizedState?.current;
      if (value && value.buffer && value.buffer.active) { term = value; break; }
    }
  }`;

const rxCount = async () =>
  Number(/RX (\d+)/.exec(await app.execute('return document.querySelector(".serial-counts").textContent;'))[1]);
// The numbers of the numbered lines in the serial terminal's buffer, last ones last.
const shownNumbers = () =>
  app.execute(`${FIND_TERMINAL}
    const buffer = term.buffer.active, out = [];
    for (let y = 0; y < buffer.length; ++y) {
      const match = /^L(\\d{8}) /.exec(buffer.getLine(y)?.translateToString(true) ?? '');
      if (match) out.push(Number(match[1]));
    }
    return out;`);
const click = (selector, text) =>
  app.execute(
    `const [selector, text] = arguments;
     const found = [...document.querySelectorAll(selector)].find((e) => text === null || e.textContent.includes(text));
     if (!found) throw new Error('nothing matches ' + selector + ' ' + text);
     found.click();`,
    selector,
    text ?? null,
  );
const showSerial = () => click('.panel-tab', 'Serial');
const keys = async (text) => {
  const element = await app.session('POST', '/element', { using: 'css selector', value: '.monaco-editor textarea' });
  await app.session('POST', `/element/${Object.values(element)[0]}/value`, { text });
};
// Milliseconds per command round trip: the mean over 20 calls (the page's clock is coarse), five
// times, and the median of those, so one collection pause does not make the sample.
const roundTrip = () =>
  app.executeAsync(`const done = arguments[0];
    const key = window.__KORVO_IPC__.key, calls = 20, means = [];
    (async () => {
      for (let round = 0; round < 5; ++round) {
        const start = performance.now();
        for (let i = 0; i < calls; ++i) {
          const r = await fetch('korvo-studio://localhost/ipc/get_language',
            { method: 'POST', headers: { 'Korvo-Key': key, 'Content-Type': 'application/json' }, body: '{}' });
          await r.text();
        }
        means.push((performance.now() - start) / calls);
      }
      done(means.sort((a, b) => a - b)[2]);
    })().catch((e) => done(-1));`);

function processes() {
  const program = app.programPid();
  const list = [{ name: 'program', pid: program }];
  for (const pid of descendants(program)) {
    try {
      const comm = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      if (comm.startsWith('WebKitWebProces')) list.push({ name: 'web', pid });
      else if (comm.startsWith('WebKitNetworkPr')) list.push({ name: 'network', pid });
    } catch {
      // gone meanwhile
    }
  }
  return list;
}
function sample(pid) {
  try {
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const kib = (field) => Number(new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(rollup)?.[1] ?? 0);
    const threads = Number(/^Threads:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
    return { pss: kib('Pss') / 1024, anon: kib('Pss_Anon') / 1024, fds: readdirSync(`/proc/${pid}/fd`).length, threads };
  } catch {
    return null;
  }
}

const samples = [];
const firstPids = new Map();
async function report(elapsed) {
  const now = processes();
  const row = { minute: elapsed / 60000, total: 0, anon: 0 };
  const parts = [];
  for (const { name, pid } of now) {
    if (!firstPids.has(name)) firstPids.set(name, pid);
    if (firstPids.get(name) !== pid) parts.push(`${name} RESTARTED (pid ${firstPids.get(name)} -> ${pid})`);
    const s = sample(pid);
    if (!s) continue;
    row.total += s.pss;
    row.anon += s.anon;
    row[name] = s;
    parts.push(`${name} ${s.pss.toFixed(0)}/${s.anon.toFixed(0)} MB fd ${s.fds} thr ${s.threads}`);
  }
  for (const name of firstPids.keys()) if (!now.some((p) => p.name === name)) parts.push(`${name} GONE`);
  row.rtt = await roundTrip();
  let serial = '';
  if (only.has('serial')) {
    const shown = await shownNumbers();
    const { lines } = await ask('stats');
    row.lag = lines - 1 - (shown.at(-1) ?? -1);
    serial = ` | serial sent ${lines}, last shown ${shown.at(-1) ?? '-'} (${row.lag} behind)`;
  }
  samples.push(row);
  console.log(
    `${row.minute.toFixed(1).padStart(5)} min  PSS ${row.total.toFixed(0)} MB (anon ${row.anon.toFixed(0)}) | ${parts.join(', ')} | rtt ${row.rtt.toFixed(2)} ms${serial}`,
  );
}

// Least-squares slope in MB per hour of field over the samples after minute 3.
function perHour(field) {
  const points = samples.filter((s) => s.minute >= 3).map((s) => [s.minute / 60, field(s)]);
  if (points.length < 2) return NaN;
  const mx = points.reduce((a, [x]) => a + x, 0) / points.length;
  const my = points.reduce((a, [, y]) => a + y, 0) / points.length;
  const sxy = points.reduce((a, [x, y]) => a + (x - mx) * (y - my), 0);
  const sxx = points.reduce((a, [x]) => a + (x - mx) ** 2, 0);
  return sxy / sxx;
}

let failures = 0;
try {
  await app.execute('document.querySelector(".recent-row").click();');
  await waitFor(() => app.execute('return document.querySelector(".monaco-editor textarea") !== null;'), {
    what: 'the editor',
    timeout: 30000,
  });
  if (only.has('serial')) {
    await app.execute(
      `localStorage.setItem('korvo-studio.serial', JSON.stringify({ port: arguments[0], baud: 921600 }));`,
      port,
    );
    await app.execute('location.reload();');
    await waitFor(() => app.execute('return document.querySelector(".recent-row") !== null;'), { what: 'the reload' });
    await app.execute('document.querySelector(".recent-row").click();');
    await waitFor(() => app.execute('return document.querySelector(".monaco-editor textarea") !== null;'), {
      what: 'the editor',
      timeout: 30000,
    });
    await showSerial();
    // The panel's terminals are made as its page is picked.
    await waitFor(() => app.execute('return [...document.querySelectorAll(".serial-bar button")].some((b) => b.textContent === "Open");'), {
      what: 'the serial monitor',
    });
    await click('.serial-bar button', 'Open');
    await waitFor(() => app.execute('return document.querySelector(".serial-bar button")?.parentElement.textContent.includes("Close");'), {
      what: 'the port to open',
    });
    await ask('resume');
  }

  const start = Date.now();
  const end = start + minutes * 60000;
  const next = { report: 0, build: 20000, edit: 5000, save: 30000, burst: 60000 };
  let bursts = 0;
  let edits = 0;
  let building = false;
  while (Date.now() < end) {
    const t = Date.now() - start;
    if (t >= next.report) {
      next.report += 30000;
      await report(t);
    }
    if (only.has('builds') && t >= next.build) {
      next.build += 20000;
      const disabled = await app.execute(
        'return document.querySelector(".toolbar-actions button[title^=\\"Save all and build\\"]")?.disabled ?? true;',
      );
      if (!disabled) {
        await click('.toolbar-actions button[title^="Save all and build"]');
        building = true;
      }
    }
    if (building) {
      const idle = await app.execute('return !document.querySelector(".toolbar-actions button[disabled]");');
      if (idle) {
        building = false;
        if (only.has('serial')) await showSerial();
      }
    }
    if (only.has('edits') && t >= next.edit) {
      next.edit += 5000;
      // Typed at the start of the first line, then taken out again: the server sees errors come and go.
      await keys(edits++ % 2 === 0 ? '\uE011abc' : '\uE011\uE017\uE017\uE017');
    }
    if (only.has('edits') && t >= next.save) {
      next.save += 30000;
      await keys('\uE009s\uE009');
    }
    if (only.has('serial') && t >= next.burst) {
      next.burst += 60000;
      const hex = bursts++ % 2 === 1;
      if (hex) {
        const { bytes } = await ask('pause');
        await waitFor(async () => (await rxCount()) >= bytes, { timeout: 60000, what: 'the lines before the burst' });
        await click('.serial-bar label.check', 'Hex');
        const after = await ask('burst');
        await waitFor(async () => (await rxCount()) >= after.bytes, { timeout: 60000, what: 'the burst' });
        await click('.serial-bar label.check', 'Hex');
        await ask('resume');
      } else {
        await ask('burst');
      }
    }
    await sleep(200);
  }
  await report(Date.now() - start);

  if (only.has('serial')) {
    const { lines, bytes } = await ask('pause');
    let rx = 0;
    await waitFor(async () => (rx = await rxCount()) >= bytes, { timeout: 120000, what: 'every byte' }).catch(() => {});
    const shown = await waitFor(async () => {
      const numbers = await shownNumbers();
      return numbers.at(-1) === lines - 1 ? numbers : null;
    }, { timeout: 60000, what: 'the last line on screen' }).catch(() => null);
    const tail = (shown ?? []).slice(-KEEP);
    const contiguous = tail.length === KEEP && tail.every((n, i) => n === lines - KEEP + i);
    console.log(
      `serial: board sent ${lines} lines, ${bytes} bytes; page counted ${rx} bytes${rx === bytes ? '' : ' (MISSING)'}; ` +
        `last ${KEEP} shown ${contiguous ? 'contiguous' : 'NOT contiguous'}`,
    );
    if (rx !== bytes || !contiguous) failures++;
  }
  const at = (m) => samples.reduce((best, s) => (Math.abs(s.minute - m) < Math.abs(best.minute - m) ? s : best));
  const first = at(3);
  const last = samples.at(-1);
  console.log(
    `PSS minute ${first.minute.toFixed(1)} ${first.total.toFixed(0)} MB -> minute ${last.minute.toFixed(1)} ${last.total.toFixed(0)} MB ` +
      `(${(((last.total - first.total) / first.total) * 100).toFixed(1)} %); round trip ${first.rtt.toFixed(2)} -> ${last.rtt.toFixed(2)} ms`,
  );
  // Single samples swing with the machine's load; the minute around each end says more.
  const median = (list) => list.sort((a, b) => a - b)[Math.floor(list.length / 2)];
  const early = median(samples.filter((x) => x.minute >= 2.5 && x.minute <= 3.5).map((x) => x.rtt));
  const late = median(samples.filter((x) => x.minute >= last.minute - 1).map((x) => x.rtt));
  console.log(`round trip, median of the samples around minute 3 ${early.toFixed(2)} ms, of the last minute ${late.toFixed(2)} ms (${(late / early).toFixed(2)}x)`);
  console.log(
    `growth after minute 3: PSS ${perHour((s) => s.total).toFixed(0)} MB/h, Pss_Anon ${perHour((s) => s.anon).toFixed(0)} MB/h, ` +
      `web process Pss_Anon ${perHour((s) => s.web?.anon ?? 0).toFixed(0)} MB/h, program ${perHour((s) => s.program?.pss ?? 0).toFixed(0)} MB/h`,
  );
} finally {
  board.stdin.end();
  board.kill();
  await app.close();
  rmSync(work, { recursive: true, force: true });
}
process.exitCode = failures ? 1 : 0;
