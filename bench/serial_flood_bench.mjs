// A board that floods the serial monitor, in the real program (figures printed, no pass or fail).
// The board is a pseudo-terminal. First it sends at 100 KB/s and at 1 MB/s for 10 s each, where
// nothing may be dropped; then as fast as the pseudo-terminal goes for 20 s, where the native side
// keeps reading and lets go of the oldest bytes the page has not taken. For each: bytes sent,
// bytes the page received, bytes it was told were dropped (the RX counter counts both), and the
// resident memory of the program and the web process over their idle size, at the peak during the
// flood and 20 s after it.
//
// usage (under Xvfb): node bench/serial_flood_bench.mjs [korvo-studio binary]
//   GSETTINGS_BACKEND=memory xvfb-run -a -s "-screen 0 1920x1080x24" node bench/serial_flood_bench.mjs

import { spawn } from 'node:child_process';
import { cpSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';

if (process.argv[2]) process.env.KORVO_STUDIO_BINARY = resolve(process.argv[2]);
const { root, startApp, waitFor, descendants, isWebProcess, rssMb, sleep } = await import('../tests/e2e/harness.mjs');

// "send RATE SECONDS": RATE bytes a second (0: as fast as it goes) of numbered text lines.
const BOARD = `
import os, pty, sys, time
master, slave = pty.openpty()
print(os.ttyname(slave), flush=True)
block = b"".join(b"%063d\\n" % n for n in range(1024))
for line in sys.stdin:
    word, rate, seconds = line.split()
    rate, seconds = int(rate), float(seconds)
    sent, start = 0, time.monotonic()
    while time.monotonic() - start < seconds:
        if rate:
            due = int((time.monotonic() - start) * rate) - sent
            if due <= 0:
                time.sleep(0.002)
                continue
            sent += os.write(master, block[: min(due, len(block))])
        else:
            sent += os.write(master, block)
    print("sent", sent, flush=True)
`;


const board = spawn('python3', ['-c', BOARD], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = [];
createInterface({ input: board.stdout }).on('line', (line) => lines.push(line));
const port = await waitFor(() => lines[0], { what: 'the pseudo-terminal' });

const work = mkdtempSync(join(tmpdir(), 'korvo-serial-flood-'));
cpSync(join(root, 'tests/fixtures/blink'), join(work, 'blink'), { recursive: true });
const app = await startApp({
  files: { 'state.json': JSON.stringify({ recent: [join(work, 'blink', 'blink.kpj')], flashOnly: false }) },
});

const memory = () => {
  const program = app.programPid();
  let web = 0;
  for (const pid of descendants(program)) if (isWebProcess(pid)) web = Math.max(web, rssMb(pid));
  return { program: rssMb(program), web };
};
const rx = async () =>
  Number(/RX (\d+)/.exec(await app.execute('return document.querySelector(".serial-counts").textContent;'))[1]);

try {
  await app.execute(`localStorage.setItem('korvo-studio.serial', JSON.stringify({ port: arguments[0], baud: 921600 }));`, port);
  await app.execute('document.querySelector(".recent-row").click();');
  await waitFor(() => app.execute('return document.querySelector(".panel-tab") !== null;'), { what: 'the panel' });
  await app.execute('[...document.querySelectorAll(".panel-tab")].find((tab) => tab.textContent.includes("Serial")).click();');
  await waitFor(() => app.execute('return [...document.querySelectorAll(".serial-bar button")].some((b) => b.textContent === "Open");'), {
    what: 'the serial bar',
  });
  await app.execute('[...document.querySelectorAll(".serial-bar button")].find((button) => button.textContent === "Open").click();');
  await waitFor(() => app.execute('return [...document.querySelectorAll(".serial-bar button")].some((b) => b.textContent === "Close");'), {
    what: 'the port to open',
  });
  // What reaches the page: data bytes and the drops it is told of.
  await app.execute(`const deliver = window.__korvoDeliver;
    window.__flood = { data: 0, dropped: 0 };
    Object.defineProperty(window, '__korvoDeliver', { configurable: true, value: (items) => {
      for (const item of items) {
        if (item.m?.kind === 'data') window.__flood.data += item.m.bytes.length;
        if (item.m?.kind === 'dropped') window.__flood.dropped += item.m.count;
      }
      deliver(items);
    } });`);
  await sleep(2000);
  const idle = memory();

  for (const [label, rate, seconds] of [
    ['100 KB/s for 10 s', 100_000, 10],
    ['1 MB/s for 10 s', 1_000_000, 10],
    ['full speed for 20 s', 0, 20],
  ]) {
    const before = await app.execute('return { ...window.__flood };');
    const rxBefore = await rx();
    const peak = { ...idle };
    const sampler = setInterval(() => {
      const now = memory();
      peak.program = Math.max(peak.program, now.program);
      peak.web = Math.max(peak.web, now.web);
    }, 100);
    const answered = lines.length;
    const started = Date.now();
    board.stdin.write(`send ${rate} ${seconds}\n`);
    await waitFor(() => lines.length > answered, { timeout: (seconds + 60) * 1000, what: 'the board to finish' });
    const sent = Number(lines.at(-1).split(' ')[1]);
    // Until the page has counted every byte sent (received or dropped).
    let caughtUp = 'not';
    await waitFor(async () => (await rx()) - rxBefore >= sent, { timeout: 60000, interval: 100, what: 'the RX counter' }).then(
      () => (caughtUp = `${Date.now() - started - seconds * 1000} ms`),
      () => {},
    );
    clearInterval(sampler);
    const after = await app.execute('return { ...window.__flood };');
    await sleep(20000);
    const later = memory();
    console.log(
      `${label}: sent ${sent} bytes (${(sent / seconds / 1e6).toFixed(2)} MB/s), page received ` +
        `${after.data - before.data}, dropped ${after.dropped - before.dropped}, RX +${(await rx()) - rxBefore}; ` +
        `all counted ${caughtUp} after the board stopped | program ${idle.program.toFixed(0)} MB idle, ` +
        `peak +${(peak.program - idle.program).toFixed(0)}, 20 s after +${(later.program - idle.program).toFixed(0)} | ` +
        `web process ${idle.web.toFixed(0)} MB idle, peak +${(peak.web - idle.web).toFixed(0)}, ` +
        `20 s after +${(later.web - idle.web).toFixed(0)}`,
    );
  }
} finally {
  board.kill();
  await app.close();
  rmSync(work, { recursive: true, force: true });
}
