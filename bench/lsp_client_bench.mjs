// Language-server client figures, printed (no pass or fail): messages per second from a server
// through the bridge, the page's channel and JsonRpcConnection.receive, measured in the page.
// Two floods: notifications the client has no handler for (the bare path), and diagnostics for
// a file no tab shows (markers stored and problems counted at each one). Also the longest gap
// between two animation frames during each flood.
//
// The server is this file itself, run by the program as its korvo ("lsp --stdio NAME.kpj").
//
// usage (under Xvfb): node bench/lsp_client_bench.mjs [build dir]
//   GSETTINGS_BACKEND=memory xvfb-run -a -s "-screen 0 1920x1080x24" node bench/lsp_client_bench.mjs build

import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const ROUNDS = [
  { name: 'unhandled notifications', count: 20000, endErrors: 7 },
  { name: 'diagnostics', count: 5000, endErrors: 8 },
];

// --- The server -------------------------------------------------------------------------------

function frame(message) {
  const body = Buffer.from(JSON.stringify({ jsonrpc: '2.0', ...message }));
  return Buffer.concat([Buffer.from(`Content-Length: ${body.length}\r\n\r\n`), body]);
}

function diagnostics(uri, errors, warnings) {
  const list = [];
  for (let index = 0; index < errors + warnings; index += 1) {
    list.push({
      range: { start: { line: index, character: 0 }, end: { line: index, character: 1 } },
      severity: index < errors ? 1 : 2,
      message: 'bench',
    });
  }
  return frame({ method: 'textDocument/publishDiagnostics', params: { uri, diagnostics: list } });
}

function serve() {
  const uri = pathToFileURL(join(process.cwd(), 'bench.py')).href;
  let pending = Buffer.alloc(0);
  process.stdin.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    for (;;) {
      const end = pending.indexOf('\r\n\r\n');
      if (end < 0) return;
      const length = Number(/Content-Length: (\d+)/i.exec(pending.subarray(0, end).toString())[1]);
      if (pending.length < end + 4 + length) return;
      const message = JSON.parse(pending.subarray(end + 4, end + 4 + length).toString());
      pending = pending.subarray(end + 4 + length);
      if (message.method === 'initialize') process.stdout.write(frame({ id: message.id, result: { capabilities: {} } }));
      if (message.method === 'initialized') writeFileSync(process.env.KORVO_BENCH_PID, String(process.pid));
    }
  });
  process.stdin.on('end', () => process.exit(0));
  let next = 0;
  process.on('SIGUSR1', () => {
    const round = ROUNDS[next++];
    const parts = [];
    for (let index = 0; index < round.count; index += 1) {
      parts.push(
        round.name === 'diagnostics'
          ? diagnostics(uri, 0, 1 + (index % 2))
          : frame({ method: '$/korvo/bench', params: { index } }),
      );
    }
    parts.push(diagnostics(uri, round.endErrors, 0));
    process.stdout.write(Buffer.concat(parts));
  });
}

// --- The measurement --------------------------------------------------------------------------

// The flood starts with the first delivery after this is armed (the server is idle till then) and
// ends when the status bar shows the last message's count.
const WATCH = `
const [endErrors] = arguments;
const bench = (window.__lspBench = { start: 0, end: 0, maxGap: 0, last: performance.now() });
const deliver = window.__korvoDeliver;
Object.defineProperty(window, '__korvoDeliver', {
  configurable: true,
  value: (items) => {
    if (!bench.start) bench.start = performance.now();
    deliver(items);
  },
});
const bar = document.querySelector('.statusbar');
const observer = new MutationObserver(() => {
  if (!bench.end && new RegExp('Errors ' + endErrors + '(?!\\\\d)').test(bar.textContent)) {
    bench.end = performance.now();
    observer.disconnect();
    Object.defineProperty(window, '__korvoDeliver', { configurable: true, value: deliver });
  }
});
observer.observe(bar, { subtree: true, childList: true, characterData: true });
const tick = (now) => {
  bench.maxGap = Math.max(bench.maxGap, now - bench.last);
  bench.last = now;
  if (!bench.end) requestAnimationFrame(tick);
};
requestAnimationFrame(tick);`;

async function measure() {
  const build = resolve(process.argv[2] ?? 'build');
  process.env.KORVO_STUDIO_BINARY = resolve(build, 'korvo-studio');
  const { root, startApp, waitFor } = await import('../tests/e2e/harness.mjs');

  const dir = mkdtempSync(join(tmpdir(), 'korvo-lsp-bench-'));
  cpSync(join(root, 'tests/fixtures/blink'), dir, { recursive: true });
  const pidFile = join(dir, 'server.pid');
  const settings = {
    korvo: { program: process.execPath, args: [fileURLToPath(import.meta.url)], env: { KORVO_BENCH_PID: pidFile } },
  };
  const app = await startApp({
    files: {
      'settings.json': JSON.stringify(settings),
      'state.json': JSON.stringify({ recent: [join(dir, 'blink.kpj')], flashOnly: false }),
    },
  });
  try {
    await app.execute('document.querySelector(".recent-row").click();');
    await waitFor(() => existsSync(pidFile), { what: 'the server to be initialized' });
    const pid = Number(readFileSync(pidFile, 'utf8'));
    for (const round of ROUNDS) {
      await app.execute(WATCH, round.endErrors);
      process.kill(pid, 'SIGUSR1');
      const { start, end, maxGap } = await waitFor(
        async () => {
          const bench = await app.execute('return window.__lspBench;');
          return bench.end && bench;
        },
        { timeout: 120000, what: round.name },
      );
      const rate = round.count / ((end - start) / 1000);
      console.log(
        `lsp ${round.name}: ${Math.round(rate)} messages/s (${round.count} in ${Math.round(end - start)} ms), longest frame gap ${Math.round(maxGap)} ms`,
      );
    }
  } finally {
    await app.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

if (process.argv[2] === 'lsp') serve();
else await measure();
