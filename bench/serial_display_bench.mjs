// Serial display figures, printed (no pass or fail): a burst of 1 MiB from a board (a
// pseudo-terminal, which delivers faster than any baud rate) through the serial reader, the page's
// decoder and the terminal, in text and in hex view. For each: MiB/s until the page has handled
// every byte (the RX counter), MiB/s until the terminal shows the last line, and the longest gap
// between two animation frames meanwhile (how long the page stalled at worst).
//
// usage (under Xvfb): node bench/serial_display_bench.mjs [build dir]
//   GSETTINGS_BACKEND=memory xvfb-run -a -s "-screen 0 1920x1080x24" node bench/serial_display_bench.mjs build

import { spawn } from 'node:child_process';
import { cpSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';

const build = resolve(process.argv[2] ?? 'build');
process.env.KORVO_STUDIO_BINARY = resolve(build, 'korvo-studio');
const { root, startApp, waitFor } = await import('../tests/e2e/harness.mjs');

const BURST = 1024 * 1024;
const MARKER = 'END-OF-THE-BURST';

const BOARD = `
import os, pty, sys
master, slave = pty.openpty()
print(os.ttyname(slave), flush=True)
for line in sys.stdin:
    word, _, rest = line.strip().partition(" ")
    if word == "burst":
        size, marker = rest.split(" ")
        line = b"The quick brown fox jumps over the lazy dog 0123456789 abcdefghi\\n"
        data = (line * (int(size) // len(line) + 1))[: int(size) - len(marker)] + marker.encode()
        os.write(master, data)
        print("sent", flush=True)
`;

// The page's text of the serial terminal's rows, and the frame-gap watch.
const PAGE_HELPERS = `
window.__serialBench = { maxGap: 0, last: performance.now(), running: true };
const frame = (now) => {
  const bench = window.__serialBench;
  bench.maxGap = Math.max(bench.maxGap, now - bench.last);
  bench.last = now;
  if (bench.running) requestAnimationFrame(frame);
};
requestAnimationFrame(frame);`;

const board = spawn('python3', ['-c', BOARD], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = [];
createInterface({ input: board.stdout }).on('line', (line) => lines.push(line));
const port = await waitFor(() => lines[0], { what: 'the pseudo-terminal' });

const dir = mkdtempSync(join(tmpdir(), 'korvo-serial-bench-'));
const dataHome = mkdtempSync(join(tmpdir(), 'korvo-serial-bench-data-'));
cpSync(join(root, 'tests/fixtures/blink'), dir, { recursive: true });
const app = await startApp({
  env: { XDG_DATA_HOME: dataHome, XDG_CACHE_HOME: dataHome },
  files: { 'state.json': JSON.stringify({ recent: [join(dir, 'blink.kpj')], flashOnly: false }) },
});

const openPanel = async () => {
  await app.execute('document.querySelector(".recent-row").click();');
  await waitFor(() => app.execute('return document.querySelector(".panel-tab") !== null;'), { what: 'the panel' });
  await app.execute('[...document.querySelectorAll(".panel-tab")].find((tab) => tab.textContent.includes("Serial")).click();');
  // The panel's terminals are made as its page is picked.
  await waitFor(() => app.execute('return [...document.querySelectorAll(".serial-bar button")].some((b) => b.textContent === "Open");'), {
    what: 'the serial monitor',
  });
};

const rxCount = async () => Number(/RX (\d+)/.exec(await app.execute('return document.querySelector(".serial-counts").textContent;'))[1]);
const rowsText = (count) =>
  app.execute(
    `const rows = document.querySelector('.serial .xterm-rows');
     return rows ? [...rows.children].slice(-arguments[0]).map((row) => row.textContent).join('\\n') : '';`,
    count,
  );

async function round(hex) {
  await app.execute(
    `localStorage.setItem('korvo-studio.serial', JSON.stringify({ port: arguments[0], baud: 921600, hex: arguments[1] }));
     location.reload();`,
    port,
    hex,
  );
  await waitFor(() => app.execute('return document.querySelector(".recent-row") !== null;'), { what: 'the reload' });
  await openPanel();
  await app.execute('[...document.querySelectorAll(".serial-bar button")].find((button) => button.textContent === "Open").click();');
  await waitFor(async () => (await rowsText(1000)).includes('Opened'), { what: 'the port to open' });
  await app.execute(PAGE_HELPERS);

  const markerShown = hex
    ? Buffer.from(MARKER).toString('hex').toUpperCase().match(/../g).join(' ')
    : MARKER;
  const start = performance.now();
  board.stdin.write(`burst ${BURST} ${MARKER}\n`);
  let handled = 0;
  await waitFor(
    async () => {
      if (!handled && (await rxCount()) >= BURST) handled = performance.now();
      return handled && (await rowsText(3)).includes(markerShown);
    },
    { timeout: 120000, interval: 10, what: 'the burst on screen' },
  );
  const shown = performance.now();
  const maxGap = await app.execute('window.__serialBench.running = false; return window.__serialBench.maxGap;');
  await app.execute('[...document.querySelectorAll(".serial-bar button")].find((button) => button.textContent === "Close").click();');
  const mib = BURST / (1024 * 1024);
  return {
    handled: mib / ((handled - start) / 1000),
    shown: mib / ((shown - start) / 1000),
    maxGap,
  };
}

try {
  for (const hex of [false, true]) {
    const { handled, shown, maxGap } = await round(hex);
    console.log(
      `serial ${hex ? 'hex ' : 'text'} 1 MiB burst: handled ${handled.toFixed(2)} MiB/s, on screen ${shown.toFixed(2)} MiB/s, longest frame gap ${maxGap.toFixed(0)} ms`,
    );
  }
  console.log('(for scale: 921600 baud, the fastest in the menu, carries 0.09 MiB/s)');
} finally {
  board.kill();
  await app.close();
  rmSync(dir, { recursive: true, force: true });
  rmSync(dataHome, { recursive: true, force: true });
}
