// The program's start and memory against the floor of its stack: the bare GTK 3 + WebKitGTK 4.1
// page of ../shared/anchors/bare-webkit and, for the editor, the same editor in a bare page
// (../shared/anchors/bare-editor-terminal), both built here and run alternately with the program in
// one time window. Absolute figures swing by 2x from run to run on a shared machine, so each round gives
// ratios program/bare and the medians of those are the figures to read. Prints, no pass or fail.
//
// Per round:
//   - the program as users start it (no automation): exec -> the workbench's first render, PSS and
//     Pss_Anon of it and its descendants 4 s later;
//   - the bare page, the same figures, then its round trip (2001 sequential requests);
//   - the program started so again with a recent project, driven as a user through X events
//     (xdotool): exec -> the first file open and typable, that is the first save of a typed key;
//   - the bare editor page, typed into through X events: exec -> the key arrived in its editor;
//   - the program under WebDriver (the only way to run page code in it from outside): its round trip
//     as the bare page runs it.
// Other WebKit processes on the machine share library pages with ours and so lower our PSS; each
// round counts them.
//
// usage (under Xvfb): node bench/start_bench.mjs [build dir] [rounds]
//   GSETTINGS_BACKEND=memory xvfb-run -a -s "-screen 0 1920x1080x24" node bench/start_bench.mjs build 5

import { execFileSync, spawn } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { buildBarePage, buildEditorTerminalPage, repo } from './anchor.mjs';

const build = resolve(process.argv[2] ?? 'build');
const rounds = Math.max(1, Number(process.argv[3] ?? 5));
process.env.KORVO_STUDIO_BINARY = resolve(build, 'shell-harness');
const { startApp, startPlain, descendants, killTree, processStartMs, sleep, waitFor } = await import('../tests/e2e/harness.mjs');


const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
};
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

function memoryMB(pids) {
  let pss = 0;
  let anon = 0;
  for (const pid of pids) {
    try {
      const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      pss += Number(/^Pss:\s+(\d+)/m.exec(text)?.[1] ?? 0);
      anon += Number(/^Pss_Anon:\s+(\d+)/m.exec(text)?.[1] ?? 0);
    } catch {
      // gone meanwhile
    }
  }
  return { pss: pss / 1024, anon: anon / 1024 };
}

// WebKit processes on the machine that are not ours.
function otherWebKitProcesses(ours) {
  let count = 0;
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || ours.has(Number(entry))) continue;
    try {
      const comm = readFileSync(`/proc/${entry}/comm`, 'utf8').trim();
      if (/^WebKit(Web|Network)Proces/.test(comm)) ++count;
    } catch {
      // gone meanwhile
    }
  }
  return count;
}

// Figures of one start without automation, taken from the program's or the bare page's stdout.
async function plainStart(child, stop, afterMemory) {
  let output = '';
  child.stdout.on('data', (chunk) => {
    output += chunk;
  });
  try {
    const found = await waitFor(() => /first render: (\d+) ms/.exec(output), { timeout: 30000, what: 'the first render' });
    await sleep(4000);
    const pids = [child.pid, ...descendants(child.pid)];
    const result = { renderMs: Number(found[1]), ...memoryMB(pids), others: otherWebKitProcesses(new Set(pids)) };
    if (afterMemory) Object.assign(result, await afterMemory(() => output));
    return result;
  } finally {
    stop();
  }
}

// The pointer left on the window by the round before would count as a user at the page, who
// makes the page evaluate its editor; an untouched start is measured with it off the window.
function pointerAway() {
  try {
    const [width, height] = xdo('getdisplaygeometry').split(' ');
    xdo('mousemove', String(Number(width) - 1), String(Number(height) - 1));
  } catch {
    // no display to move on
  }
}

function programPlain() {
  pointerAway();
  const plain = startPlain({ stdio: ['ignore', 'pipe', 'ignore'] });
  return plainStart(plain.child, () => plain.stop());
}

function barePlain(bare) {
  const configHome = mkdtempSync(join(tmpdir(), 'korvo-bare-'));
  const child = spawn(bare, [], {
    env: { ...process.env, XDG_CONFIG_HOME: configHome, GSETTINGS_BACKEND: 'memory' },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const stop = () => {
    killTree(child.pid);
    rmSync(configHome, { recursive: true, force: true });
  };
  return plainStart(child, stop, async (output) => {
    child.kill('SIGUSR1');
    const found = await waitFor(() => /native gaps\): median ([\d.]+) ms, p99 ([\d.]+) ms/.exec(output()), {
      timeout: 60000,
      what: "the bare page's round trip",
    });
    return { tripMedian: Number(found[1]), tripP99: Number(found[2]) };
  });
}

// Sequential requests from the page, timed natively between arrivals as the bare page times them.
async function programRoundTrip(app) {
  await app.pingFromPage(200);
  await app.ipc('bench_report');
  await app.pingFromPage(2000);
  const gaps = await app.ipc('bench_report');
  return { tripMedian: percentile(gaps, 50) / 1000, tripP99: percentile(gaps, 99) / 1000 };
}

// A blink project in a temp folder, as the only recent project of a fresh configuration.
function blinkWorld() {
  const work = mkdtempSync(join(tmpdir(), 'korvo-start-bench-'));
  const dir = join(work, 'blink');
  cpSync(join(repo, 'tests', 'fixtures', 'blink'), dir, { recursive: true });
  const configHome = join(work, 'config');
  mkdirSync(join(configHome, 'dev.korvo.studio'), { recursive: true });
  const state = JSON.stringify({ recent: [join(dir, 'blink.kpj')], flashOnly: false });
  writeFileSync(join(configHome, 'dev.korvo.studio', 'state.json'), state);
  return { work, configHome, state, remove: () => rmSync(work, { recursive: true, force: true }) };
}

// Where the welcome screen's recent project sits in the page; the layout is fixed by the window's
// size, so one look under WebDriver serves every plain start. The page sits at the bottom of the
// window, under the menu bar and the title bar.
async function recentRowPoint() {
  const world = blinkWorld();
  const app = await startApp({ files: { 'state.json': world.state } });
  try {
    return await app.execute(
      `const box = document.querySelector('.recent-row').getBoundingClientRect();
       // Right of the side bar, so that clicks that land after the project opened hit the editor.
       const x = Math.min(box.right - 4, Math.max(box.left + 20, 280));
       return { x: Math.round(x), y: Math.round(box.top + box.height / 2),
                width: innerWidth, height: innerHeight };`,
    );
  } finally {
    await app.close();
    world.remove();
  }
}

// A window that is still being mapped makes xdotool print X errors; the callers retry.
const xdo = (...args) =>
  execFileSync('xdotool', args, { encoding: 'utf8', timeout: 20000, stdio: ['ignore', 'pipe', 'ignore'] }).trim();

// The program as users start it, then driven as a user: a click on the recent project as soon as
// the first render is there, then typing and Ctrl+S until a save holds the typed text. Exec -> that
// save is when the editor first took typing (an upper bound by one pass of the loop).
async function programUsable(point) {
  const world = blinkWorld();
  const mark = 'z';
  const plain = startPlain({ stdio: ['ignore', 'pipe', 'ignore'], env: { XDG_CONFIG_HOME: world.configHome, KORVO_BENCH_MARK: mark } });
  let output = '';
  plain.child.stdout.on('data', (chunk) => {
    output += chunk;
  });
  try {
    // The window is mapped before the page renders: ready it meanwhile.
    const window = await waitFor(
      () => {
        try {
          return xdo('search', '--onlyvisible', '--name', '^Korvo Studio$').split('\n')[0];
        } catch {
          return null;
        }
      },
      { interval: 10, timeout: 30000, what: 'the window' },
    );
    xdo('windowfocus', '--sync', window);
    const [, width, height] = /Geometry: (\d+)x(\d+)/.exec(xdo('getwindowgeometry', window)).map(Number);
    const x = point.x + Math.round((width - point.width) / 2);
    const y = point.y + height - point.height;
    xdo('mousemove', '--window', window, String(x), String(y));
    await waitFor(() => /first render: \d+ ms/.test(output), { timeout: 30000, interval: 5, what: 'the first render' });
    const end = Date.now() + 30000;
    while (!/project opened/.test(output)) {
      if (Date.now() > end) throw new Error('the click on the recent project never opened it');
      xdo('click', '1');
      await sleep(20);
    }
    let found;
    while (!(found = /marked save: (\d+) ms/.exec(output))) {
      if (Date.now() > end) throw new Error('typing never reached a save');
      // The bare editor page's figure is its first key's arrival; xdotool's default 12 ms between
      // keys would add two such waits to the program's.
      xdo('key', '--delay', '1', mark, 'ctrl+s');
      await sleep(5);
    }
    return { usableMs: Number(found[1]), openedMs: Number(/project opened: (\d+) ms/.exec(output)[1]) };
  } finally {
    plain.stop();
    world.remove();
  }
}

// The same editor in a bare page, typed into as the program is: exec -> the typed key arrived in
// its model (the page marks it), and exec -> its editor ready.
async function bareEditorUsable(editorPage) {
  const configHome = mkdtempSync(join(tmpdir(), 'korvo-bare-editor-'));
  const child = spawn(editorPage.program, [], {
    env: { ...process.env, XDG_CONFIG_HOME: configHome, GSETTINGS_BACKEND: 'memory', BARE_ROOT: editorPage.root,
      BARE_PAGE: 'editor.html', BARE_FILE: editorPage.file },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let output = '';
  child.stdout.on('data', (chunk) => {
    output += chunk;
  });
  try {
    const window = await waitFor(
      () => {
        try {
          return xdo('search', '--onlyvisible', '--pid', String(child.pid)).split('\n')[0];
        } catch {
          return null;
        }
      },
      { interval: 10, timeout: 30000, what: "the bare editor's window" },
    );
    xdo('windowfocus', '--sync', window);
    const end = Date.now() + 30000;
    let found;
    while (!(found = /^mark: (\d+) ms after exec \{"name":"typed"/m.exec(output))) {
      if (Date.now() > end) throw new Error('the bare editor never took typing');
      xdo('key', 'z');
      await sleep(5);
    }
    // Its ready mark is sent a frame after the editor took focus and may come after the key.
    const ready = await waitFor(() => /^mark: (\d+) ms after exec \{"name":"ready"/m.exec(output), {
      timeout: 10000,
      what: "the bare editor's ready mark",
    });
    return { typedMs: Number(found[1]), readyMs: Number(ready[1]) };
  } finally {
    killTree(child.pid);
    rmSync(configHome, { recursive: true, force: true });
  }
}

// The program's round trip needs page code run from outside, so it runs under WebDriver.
async function programDriven() {
  const app = await startApp();
  try {
    return await programRoundTrip(app);
  } finally {
    await app.close();
  }
}

const fmt = (value, digits = 0) => value.toFixed(digits);

async function main() {
  const { program: bare, from } = buildBarePage(build);
  const editorPage = buildEditorTerminalPage(build);
  console.log(`bare page: ${bare} (from ${from}); bare editor page: ${editorPage.program} (from ${editorPage.from})`);
  console.log(`load average at start: ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  console.log('Other WebKit processes on the machine (not ours) share library pages and lower the PSS of both; ' +
    'they are counted in each round as "others" (program/bare).');
  const point = await recentRowPoint();
  const rows = [];
  for (let round = 1; round <= rounds; ++round) {
    const program = await programPlain();
    const floor = await barePlain(bare);
    const driven = { ...(await programUsable(point)), ...(await programDriven()) };
    const bareEditor = await bareEditorUsable(editorPage);
    const row = {
      render: program.renderMs / floor.renderMs,
      pss: program.pss / floor.pss,
      anon: program.anon / floor.anon,
      trip: driven.tripMedian / floor.tripMedian,
      p99: driven.tripP99 / floor.tripP99,
      usable: driven.usableMs / floor.renderMs,
      usableBare: driven.usableMs / bareEditor.typedMs,
      bareEditor,
      program,
      floor,
      driven,
    };
    rows.push(row);
    console.log(
      `round ${round}: first render ${program.renderMs}/${floor.renderMs} ms = ${fmt(row.render, 2)}; ` +
        `PSS ${fmt(program.pss)}/${fmt(floor.pss)} MB = ${fmt(row.pss, 2)}; ` +
        `Pss_Anon ${fmt(program.anon)}/${fmt(floor.anon)} MB = ${fmt(row.anon, 2)}; ` +
        `round trip median ${fmt(driven.tripMedian, 3)}/${fmt(floor.tripMedian, 3)} ms = ${fmt(row.trip, 2)}, ` +
        `p99 ${fmt(driven.tripP99, 3)}/${fmt(floor.tripP99, 3)} ms = ${fmt(row.p99, 2)}; ` +
        `editor usable ${fmt(driven.usableMs)} ms (project opened at ${driven.openedMs}) = ${fmt(row.usable, 2)} x bare first render; ` +
        `bare editor typed ${fmt(bareEditor.typedMs)} ms (ready at ${fmt(bareEditor.readyMs)}): usable ${fmt(row.usableBare, 2)} x it; ` +
        `others ${program.others}/${floor.others}`,
    );
  }
  const m = (pick) => median(rows.map(pick));
  console.log(`medians over ${rounds} rounds (program/bare, from per-round ratios):`);
  console.log(`  exec -> first render: ${fmt(m((r) => r.render), 2)} (${fmt(m((r) => r.program.renderMs))} / ${fmt(m((r) => r.floor.renderMs))} ms)`);
  console.log(`  PSS 4 s after first render: ${fmt(m((r) => r.pss), 2)} (${fmt(m((r) => r.program.pss))} / ${fmt(m((r) => r.floor.pss))} MB)`);
  console.log(`  Pss_Anon 4 s after first render: ${fmt(m((r) => r.anon), 2)} (${fmt(m((r) => r.program.anon))} / ${fmt(m((r) => r.floor.anon))} MB)`);
  console.log(`  round trip median: ${fmt(m((r) => r.trip), 2)} (${fmt(m((r) => r.driven.tripMedian), 3)} / ${fmt(m((r) => r.floor.tripMedian), 3)} ms)`);
  console.log(`  round trip p99: ${fmt(m((r) => r.p99), 2)} (${fmt(m((r) => r.driven.tripP99), 3)} / ${fmt(m((r) => r.floor.tripP99), 3)} ms)`);
  console.log(`  editor usable (exec -> the first save of typed text) / bare first render: ${fmt(m((r) => r.usable), 2)} ` +
    `(${fmt(m((r) => r.driven.usableMs))} ms)`);
  console.log(`  editor usable (exec -> a keystroke taken) / the bare editor page's: ${fmt(m((r) => r.usableBare), 2)} ` +
    `(${fmt(m((r) => r.driven.usableMs))} / ${fmt(m((r) => r.bareEditor.typedMs))} ms)`);
  console.log(`  load average at the end: ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  console.log(`  other WebKit processes during the rounds: ${rows.map((r) => `${r.program.others}/${r.floor.others}`).join(', ')}`);
}

await main();
