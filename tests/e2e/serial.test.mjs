// The serial monitor panel against a pseudo-terminal standing in for a board: the port menu,
// opening, text and hex views, sending a line, and the board going away.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';

import { descendants, isWebProcess, root, startApp, waitFor } from './harness.mjs';

// The board: the master side of a pseudo-terminal. It prints the slave's path, then "read HEX"
// for what it receives; it takes "write HEX" and "close" (the cable pulled) on its input.
const BOARD = `
import fcntl, os, pty, struct, sys, termios, threading, time
master, slave = pty.openpty()
print(os.ttyname(slave), flush=True)
def pump():
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:
            return
        if not data:
            return
        print("read", data.hex(), flush=True)
threading.Thread(target=pump, daemon=True).start()
for line in sys.stdin:
    word, _, rest = line.strip().partition(" ")
    if word == "write":
        os.write(master, bytes.fromhex(rest))
    elif word == "flood":
        block = bytes(range(256)) * 256
        for _ in range(int(rest) // len(block)):
            os.write(master, block)
        print("flooded", flush=True)
    elif word == "drain":
        # Until the port's reader has taken everything written to it.
        while struct.unpack("i", fcntl.ioctl(slave, termios.FIONREAD, bytes(4)))[0] > 0:
            time.sleep(0.005)
        print("drained", flush=True)
    elif word == "close":
        os.close(master)
        break
`;

function startBoard() {
  const child = spawn('python3', ['-c', BOARD], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  createInterface({ input: child.stdout }).on('line', (line) => lines.push(line));
  return {
    child,
    received: () => lines.filter((line) => line.startsWith('read ')).map((line) => line.slice(5)).join(''),
    path: () => waitFor(() => lines[0], { what: 'the pseudo-terminal' }),
    write: (bytes) => child.stdin.write(`write ${Buffer.from(bytes).toString('hex')}\n`),
    // Writes count bytes as fast as the reader takes them; resolves once all are taken.
    flood: (count) => {
      child.stdin.write(`flood ${count}\n`);
      return waitFor(() => lines.includes('flooded'), { timeout: 120000, what: 'the flood' });
    },
    // Resolves once whoever has the port open has read all that was written to it.
    drained: () => {
      const before = lines.filter((line) => line === 'drained').length;
      child.stdin.write('drain\n');
      return waitFor(() => lines.filter((line) => line === 'drained').length > before, { what: 'the port drained' });
    },
    unplug: () => child.stdin.write('close\n'),
  };
}

describe('the serial monitor panel', () => {
  let app;
  let dir;
  let dataHome;
  let board;
  let port;

  const terminalText = () =>
    app.execute(
      `const rows = document.querySelector('.serial .xterm-rows');
       return rows ? [...rows.children].map((row) => row.textContent.trimEnd()).join('\\n') : '';`,
    );
  // A timeout says what the terminal showed instead.
  const waitForText = (text) =>
    waitFor(async () => {
      const shown = await terminalText();
      if (!shown.includes(text)) throw new Error(`the terminal shows ${JSON.stringify(shown.slice(-400))}`);
      return true;
    }, { what: `"${text}" in the serial terminal` });
  const counts = () => app.execute('return document.querySelector(".serial-counts").textContent;');
  const click = (selector, text) =>
    app.execute(
      `const [selector, text] = arguments;
       [...document.querySelectorAll(selector)].find((element) => element.textContent.trim() === text).click();`,
      selector,
      text,
    );

  before(async () => {
    board = startBoard();
    port = await board.path();
    dir = mkdtempSync(join(tmpdir(), 'korvo-serial-e2e-'));
    // The page's storage lives here, away from the user's.
    dataHome = mkdtempSync(join(tmpdir(), 'korvo-serial-data-'));
    cpSync(join(root, 'tests/fixtures/blink'), dir, { recursive: true });
    app = await startApp({
      env: { XDG_DATA_HOME: dataHome, XDG_CACHE_HOME: dataHome },
      files: { 'state.json': JSON.stringify({ recent: [join(dir, 'blink.kpj')], flashOnly: false }) },
    });
    await app.execute('document.querySelector(".recent-row").click();');
    await waitFor(() => app.execute('return document.querySelector(".panel-tab") !== null;'), { what: 'the panel' });
    await click('.panel-tab', 'Serial');
  });
  after(async () => {
    board?.child.kill();
    await app?.close();
    rmSync(dir, { recursive: true, force: true });
    rmSync(dataHome, { recursive: true, force: true });
  });

  test('the port menu lists the ports the machine has, or "No serial ports"', async () => {
    const ports = await app.ipc('serial_ports');
    const expected = ports.length === 0 ? ['No serial ports'] : ports.map((entry) =>
      entry.description ? `${entry.name} — ${entry.description}` : entry.name);
    const labels = await waitFor(async () => {
      const shown = await app.execute('return [...document.querySelector(".serial-bar select").options].map((option) => option.textContent);');
      return JSON.stringify(shown) === JSON.stringify(expected) && shown;
    }, { what: 'the port menu' });
    assert.deepEqual(labels, expected);
  });

  test('opens a port it can not list, shows text and hex, sends a line, and reports the loss', async () => {
    // A pseudo-terminal is no port the machine lists: it is chosen through the stored prefs.
    await app.execute(
      `localStorage.setItem('korvo-studio.serial', JSON.stringify({ port: arguments[0], baud: 921600 }));
       location.reload();`,
      port,
    );
    await waitFor(() => app.execute('return document.querySelector(".recent-row") !== null;'), { what: 'the reload' });
    await app.execute('document.querySelector(".recent-row").click();');
    await waitFor(() => app.execute('return document.querySelector(".panel-tab") !== null;'), { what: 'the panel' });
    await click('.panel-tab', 'Serial');
    await waitFor(
      () => app.execute('return document.querySelector(".serial-bar select").options[0].textContent;').then((label) => label === `${port} (not connected)`),
      { what: 'the stored port in the menu' },
    );

    await click('.serial-bar button', 'Open');
    await waitForText(`— Opened ${port}, 921600 —`);

    board.write(Buffer.from('hello from the board\n'));
    await waitForText('hello from the board');
    // The counter is the page's state and renders after the terminal shows the text.
    await waitFor(async () => (await counts()) === 'RX 21 · TX 0', { what: 'the RX counter' });

    const input = await app.session('POST', '/element', { using: 'css selector', value: '.serial-input input' });
    await app.session('POST', `/element/${Object.values(input)[0]}/value`, { text: 'ping\uE007' });
    await waitFor(() => board.received() === Buffer.from('ping\n').toString('hex'), { what: 'the line at the board' });
    await waitFor(async () => (await counts()) === 'RX 21 · TX 5', { what: 'the counters' });

    await app.execute('[...document.querySelectorAll(".serial-bar label")].find((label) => label.textContent === "Hex").click();');
    board.write([0x00, 0x7f, 0xff]);
    await waitForText('00 7F FF');

    board.unplug();
    await waitForText('Serial port disconnected:');
    await waitFor(() => app.execute('return [...document.querySelectorAll(".serial-bar button")].some((button) => button.textContent === "Open");'), {
      what: 'the Open button again',
    });
    await waitFor(() => app.execute('return document.querySelector(".serial-input input").disabled;'), {
      what: 'the input line to be disabled',
    });
  });
});

describe('channels across a reload of the page', () => {
  let app;
  let board;
  after(async () => {
    board?.child.kill();
    await app?.close();
  });

  // Channel numbers start again in every document, while an activity of the last one (here a
  // serial reader) may still be sending.
  test("messages of the last document's channels never reach the new one", async () => {
    board = startBoard();
    const port = await board.path();
    app = await startApp();
    const channel = '__CHANNEL__:7';
    await app.ipc('serial_open', { name: port, baud: 115200, events: channel });

    await app.execute('location.reload();');
    await waitFor(() => app.execute('return document.querySelector(\'[data-ready="true"]\') !== null;'), { what: 'the reload' });
    await app.execute(
      `window.__seen = [];
       const original = window.__korvoDeliver;
       Object.defineProperty(window, '__korvoDeliver', { configurable: true, value: (items) => {
         const rest = [];
         for (const item of items) (item.c === 7 ? window.__seen : rest).push(item);
         if (rest.length) original(rest);
       } });`,
    );
    board.write(Buffer.from('late'));
    // The old reader has taken the bytes; they must go nowhere.
    await board.drained();

    // The same number in the new document is a channel of its own, numbered from 0.
    await app.ipc('serial_open', { name: port, baud: 115200, events: channel });
    board.write(Buffer.from('fresh'));
    const seen = await waitFor(async () => {
      const items = await app.execute('return window.__seen;');
      const text = Buffer.from(items.flatMap((item) => item.m?.bytes ?? [])).toString();
      return text.includes('fresh') && { items, text };
    }, { what: 'the new channel\'s data' });
    assert.equal(seen.text, 'fresh');
    assert.equal(seen.items[0].i, 0);
  });
});

describe('a page that is gone', () => {
  let app;
  let board;
  after(async () => {
    board?.child.kill();
    await app?.close();
  });

  test('what an open port still sends after the web process died does not pile up in the program', async () => {
    board = startBoard();
    const port = await board.path();
    app = await startApp();
    await app.ipc('serial_open', { name: port, baud: 115200, events: '__CHANNEL__:7' });
    const program = app.programPid();
    const web = descendants(program).find(isWebProcess);
    const rssMB = () => Number(/^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${program}/status`, 'utf8'))[1]) / 1024;
    process.kill(web, 'SIGKILL');
    await waitFor(() => !descendants(program).includes(web), { what: 'the web process to be gone' });

    const before = rssMB();
    // 32 MiB would be about 120 MB of queued messages.
    await board.flood(32 << 20);
    const grown = rssMB() - before;
    assert.ok(grown < 40, `the program grew by ${grown.toFixed(0)} MB`);
  });
});
