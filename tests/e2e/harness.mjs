// End-to-end harness: the real program under Xvfb, driven through WebKitWebDriver.
// Each app gets its own driver on a free loopback port and its own temporary configuration
// folder; close() always deletes the session and kills whatever is left by PID.

import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, readFileSync, readdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const root = resolve(here, '../..');
export const binary = process.env.KORVO_STUDIO_BINARY ?? join(root, 'build', 'korvo-studio');

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

export function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.unref();
    server.on('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

export async function waitFor(check, { timeout = 15000, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what}${last instanceof Error ? `: ${last.message}` : ''}`);
}

// Every process below pid, deepest first.
export function descendants(pid) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  const walk = (p) => {
    for (const child of children.get(p) ?? []) {
      walk(child);
      out.push(child);
    }
  };
  walk(pid);
  return out;
}

// Wall-clock start of a process, from the kernel (10 ms resolution). The start is counted on the
// boot-time clock, as /proc/uptime is; the boot time in /proc/stat is rounded to the second.
export function processStartMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const uptimeMs = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]) * 1000;
  return Date.now() - (uptimeMs - Number(fields[19]) * 10);
}

// Whether pid is a WebKit web process (the kernel keeps 15 characters of its name).
export function isWebProcess(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProces');
  } catch {
    return false;
  }
}

// A process's resident memory in MB (0 once it is gone).
export function rssMb(pid) {
  try {
    return Number(/^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0) / 1024;
  } catch {
    return 0;
  }
}

// A killed process may still finish a write into its folders until the kernel has ended it, so
// this returns once every one is gone or a zombie (bounded: a process stuck in the kernel is left).
export function killTree(pid) {
  const pids = [...descendants(pid), pid];
  for (const each of pids) {
    try {
      process.kill(each, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  const ended = (each) => {
    try {
      const stat = readFileSync(`/proc/${each}/stat`, 'utf8');
      return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
    } catch {
      return true;
    }
  };
  const end = Date.now() + 5000;
  while (!pids.every(ended) && Date.now() < end) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 10);
}

class WebDriver {
  constructor(port) {
    this.base = `http://127.0.0.1:${port}`;
  }
  async request(method, path, body) {
    const response = await fetch(this.base + path, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const data = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(data.value ?? data)}`);
    return data.value;
  }
}

/** The program as users start it: no automation and no driver, with a temporary configuration
 * folder; stop() kills it and whatever it started. */
export function startPlain({ env = {}, stdio = 'ignore' } = {}) {
  const configHome = mkdtempSync(join(tmpdir(), 'korvo-plain-'));
  const child = spawn(binary, [], {
    env: { ...process.env, XDG_CONFIG_HOME: configHome, GSETTINGS_BACKEND: 'memory', KORVO_STUDIO_AUTOMATION: '', ...env },
    stdio,
  });
  return {
    child,
    stop() {
      killTree(child.pid);
      rmSync(configHome, { recursive: true, force: true });
    },
  };
}

export class App {
  constructor(driver, driverProcess, sessionId, configHome) {
    this.driver = driver;
    this.driverProcess = driverProcess;
    this.sessionId = sessionId;
    this.configHome = configHome;
    this.configDir = join(configHome, 'dev.korvo.studio');
  }

  session(method, path, body) {
    return this.driver.request(method, `/session/${this.sessionId}${path}`, body);
  }
  execute(script, ...args) {
    return this.session('POST', '/execute/sync', { script, args });
  }
  // script receives the arguments and a final callback.
  executeAsync(script, ...args) {
    return this.session('POST', '/execute/async', { script, args });
  }
  title() {
    return this.session('GET', '/title');
  }
  async screenshot(file) {
    const data = await this.session('GET', '/screenshot');
    writeFileSync(file, Buffer.from(data, 'base64'));
  }

  // calls + 1 sequential requests of the bench shell's ping command from the page, as fast as
  // they go (the benchmarks time them natively).
  pingFromPage(calls) {
    return this.executeAsync(
      `const [calls, done] = arguments;
       const key = window.__KORVO_IPC__.key;
       (async () => {
         for (let i = 0; i <= calls; ++i) {
           const r = await fetch('korvo-studio://localhost/ipc/bench_ping',
             { method: 'POST', headers: { 'Korvo-Key': key, 'Content-Type': 'application/json' }, body: '{}' });
           await r.text();
         }
         done(true);
       })();`,
      calls,
    );
  }

  // The rows of the editor's completion list, once it shows some.
  suggestions() {
    return waitFor(
      async () => {
        const rows = await this.execute(
          'return [...document.querySelectorAll(".suggest-widget .monaco-list-row")].map((row) => row.getAttribute("aria-label"));',
        );
        return rows.length > 0 && rows;
      },
      { what: 'completion' },
    );
  }

  // A raw request on the page's IPC channel: {status, result, body}.
  ipcRaw(command, args = {}, { key = 'page', contentType = 'application/json' } = {}) {
    return this.executeAsync(
      `const [command, args, key, contentType, done] = arguments;
       const headers = { 'Content-Type': contentType };
       if (key === 'page') headers['Korvo-Key'] = window.__KORVO_IPC__.key;
       else if (key !== null) headers['Korvo-Key'] = key;
       fetch('korvo-studio://localhost/ipc/' + encodeURIComponent(command),
             { method: 'POST', headers, body: JSON.stringify(args) })
         .then(async (r) => done({ status: r.status, result: r.headers.get('Korvo-Result'), body: await r.text() }))
         .catch((e) => done({ status: -1, result: null, body: String(e) }));`,
      command,
      args,
      key,
      contentType,
    );
  }

  // Resolves with the command's value or throws its error text.
  async ipc(command, args = {}) {
    const { result, body } = await this.ipcRaw(command, args);
    const value = JSON.parse(body);
    if (result !== 'ok') throw new Error(value);
    return value;
  }

  // The program's own pid (the driver's child).
  programPid() {
    const children = descendants(this.driverProcess.pid);
    return children.find((pid) => {
      try {
        return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0] === binary;
      } catch {
        return false;
      }
    });
  }

  async close() {
    try {
      await this.driver.request('DELETE', `/session/${this.sessionId}`);
    } catch {
      // the session may already be gone
    }
    killTree(this.driverProcess.pid);
    rmSync(this.configHome, { recursive: true, force: true });
  }
}

// Starts the program with a fresh configuration folder. files: {name: text} written into the
// configuration folder first (settings.json, state.json).
export async function startApp({ files = {}, env = {} } = {}) {
  const configHome = mkdtempSync(join(tmpdir(), 'korvo-e2e-'));
  const configDir = join(configHome, 'dev.korvo.studio');
  mkdirSync(configDir, { recursive: true });
  for (const [name, text] of Object.entries(files)) writeFileSync(join(configDir, name), text);

  const port = await freePort();
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    env: {
      ...process.env,
      KORVO_STUDIO_AUTOMATION: '1',
      XDG_CONFIG_HOME: configHome,
      GSETTINGS_BACKEND: 'memory',
      ...env,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let driverErrors = '';
  driverProcess.stderr.on('data', (chunk) => {
    driverErrors += chunk;
  });
  const driver = new WebDriver(port);
  try {
    await waitFor(async () => (await driver.request('GET', '/status')).ready, { what: 'the WebDriver server' });
    const created = await driver.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } } },
    });
    const app = new App(driver, driverProcess, created.sessionId, configHome);
    // What the program and its web process wrote on stderr so far (benchmarks read the collector's log).
    app.stderr = () => driverErrors;
    await waitFor(() => app.execute('return document.querySelector("[data-ready=\\"true\\"]") !== null;'), {
      what: 'the page to be ready',
    });
    return app;
  } catch (error) {
    killTree(driverProcess.pid);
    rmSync(configHome, { recursive: true, force: true });
    throw new Error(`${error.message}\n${driverErrors}`);
  }
}

// Where journeys leave their screenshots.
export const artifacts = process.env.KORVO_E2E_ARTIFACTS ?? join(root, 'build', 'test-logs');

// The page as WebDriver takes it (it answers under Xvfb with the automation renderer), once the
// page has painted what it shows.
export async function screenshot(app, name) {
  await app.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));');
  mkdirSync(artifacts, { recursive: true });
  const file = join(artifacts, name);
  await app.screenshot(file);
  return file;
}

// Keyboard focus to the program's main window, so xdotool's keys reach it.
export function focusWindow() {
  const window = xdotool('search', '--sync', '--onlyvisible', '--name', 'Korvo Studio$').split('\n')[0];
  xdotool('windowfocus', '--sync', window);
}
// Typing and keys as the user's keyboard sends them, into the focused window.
export const typeText = (text) => xdotool('type', '--delay', '20', text);
export const key = (...keys) => xdotool('key', '--clearmodifiers', ...keys);

// xdotool against the Xvfb display the tests run in. A search can fail with an X error when
// another window goes away meanwhile, so a failed search is tried again.
export function xdotool(...args) {
  for (let attempt = 1; ; ++attempt) {
    try {
      return execFileSync('xdotool', args, { encoding: 'utf8', timeout: 20000 }).trim();
    } catch (error) {
      if (args[0] !== 'search' || attempt >= 20) throw error;
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 100);
    }
  }
}

