// The shell: window, language, request checks, menu accelerators, dialogs, no open ports.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  descendants,
  focusWindow,
  freePort,
  isWebProcess,
  key,
  root,
  startApp,
  startPlain,
  waitFor,
  xdotool,
} from './harness.mjs';

const hasRenderNode = () => {
  try {
    return readdirSync('/dev/dri').some((name) => name.startsWith('renderD'));
  } catch {
    return false;
  }
};

const english = JSON.parse(readFileSync(join(root, 'locales', 'en.json'), 'utf8'));

describe('the window and its page', () => {
  let app;
  before(async () => {
    app = await startApp();
  });
  after(() => app?.close());

  test('opens "Korvo Studio" with the page rendered in English', async () => {
    assert.equal(await app.title(), 'Korvo Studio');
    const windows = xdotool('search', '--sync', '--onlyvisible', '--name', '^Korvo Studio$');
    assert.ok(windows.length > 0);
    assert.equal(await app.execute('return document.documentElement.lang;'), 'en');
    assert.ok(await app.execute('return document.body.innerText.includes(arguments[0]);', english['welcome.slogan']));
  });

  // Skia on Mesa's software GL crashed the web process in long sessions under automation.
  test('without a GPU the web process paints on the CPU', { skip: hasRenderNode() && 'this machine has a GPU' }, () => {
    const web = descendants(app.programPid()).filter(isWebProcess);
    assert.ok(web.length > 0);
    for (const pid of web) {
      const environment = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      assert.ok(environment.includes('WEBKIT_SKIA_ENABLE_CPU_RENDERING=1'), `web process ${pid}`);
    }
  });

  // A page streaming all day once grew by about 1 GB an hour of garbage that only a full collection
  // frees, once the collector had stopped doing them. Lines that live a while, as scrollback does,
  // outlive young collections and then die old: they must be reclaimed while the stream goes on.
  test('the web process reclaims old garbage while a stream keeps coming', async () => {
    const result = await app.executeAsync(
      `const done = arguments[0];
       const turn = () => new Promise((resolve) => setTimeout(resolve, 0));
       (async () => {
         const ring = new Array(100000);
         let at = 0;
         const line = () => {
           ring[at] = { at, text: 'line ' + at + ' '.repeat(40) };
           at = (at + 1) % ring.length;
         };
         for (let i = 0; i < ring.length; ++i) line();
         const first = new WeakRef(ring[0]);
         for (let round = 0; round < 2000; ++round) {
           for (let i = 0; i < 5000; ++i) line();
           await turn();
           if (first.deref() === undefined) return done('reclaimed');
         }
         done('still held after 10 million more lines');
       })();`,
    );
    assert.equal(result, 'reclaimed');
  });

  test('answers requests that carry the key and refuses the others before any work', async () => {
    const good = await app.ipcRaw('get_state');
    assert.equal(good.status, 200);
    assert.equal(good.result, 'ok');
    assert.deepEqual(JSON.parse(good.body), { recent: [], flashOnly: false });

    for (const key of [null, 'f'.repeat(64), '']) {
      // A refused write must leave no file behind.
      const refused = await app.ipcRaw('set_flash_only', { flashOnly: true }, { key });
      assert.equal(refused.status, 403, `key ${key}`);
      assert.equal(refused.result, 'error');
    }
    assert.deepEqual(await app.ipc('get_state'), { recent: [], flashOnly: false });
  });

  test('a request to another origin of the scheme never reaches a command', async () => {
    const foreign = await app.executeAsync(
      `const done = arguments[0];
       fetch('korvo-studio://elsewhere/ipc/set_flash_only', { method: 'POST',
         headers: { 'Korvo-Key': window.__KORVO_IPC__.key, 'Content-Type': 'application/json' },
         body: '{"flashOnly": true}' })
         .then((r) => done('answered ' + r.status)).catch(() => done('refused'));`,
    );
    assert.notEqual(foreign, 'answered 200');
    assert.deepEqual(await app.ipc('get_state'), { recent: [], flashOnly: false });
  });

  test('unknown commands get the framework text', async () => {
    await assert.rejects(app.ipc('LSP_SEND', {}), { message: 'Command LSP_SEND not found' });
    await assert.rejects(app.ipc('plugin:shell|open', {}), { message: 'Command plugin:shell|open not found' });
  });

  test('Ctrl+N from the keyboard reaches the page as the menu event "new_project"', async () => {
    focusWindow();
    key('ctrl+n');
    // The workbench answers "new_project" by opening the New-Project wizard, titled with new.title.
    await waitFor(
      () =>
        app.execute(
          `return [...document.querySelectorAll('body *')].some((e) =>
             [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() === arguments[0]));`,
          english['new.title'],
        ),
      { what: 'the wizard opened by the menu event' },
    );
  });

  test('a pre-answered dialog answers without showing', async () => {
    await app.ipc('plugin:automation|answer_dialog', { answer: '/tmp/blink/blink.kpj' });
    assert.equal(await app.ipc('plugin:dialog|open', { filters: [{ name: 'Project', extensions: ['kpj'] }] }),
      '/tmp/blink/blink.kpj');
  });

  test('a real message dialog is answered from the keyboard', async () => {
    await app.execute(
      `window.__dialogAnswer = undefined;
       fetch('korvo-studio://localhost/ipc/' + encodeURIComponent('plugin:dialog|message'), { method: 'POST',
         headers: { 'Korvo-Key': window.__KORVO_IPC__.key, 'Content-Type': 'application/json' },
         body: JSON.stringify({ message: 'Discard the changes?', title: 'Korvo check', okLabel: 'Discard',
                                cancelLabel: 'Keep' }) })
         .then((r) => r.text()).then((t) => { window.__dialogAnswer = JSON.parse(t); });`,
    );
    const dialog = xdotool('search', '--sync', '--onlyvisible', '--name', '^Korvo check$').split('\n')[0];
    xdotool('windowfocus', '--sync', dialog);
    xdotool('key', 'Return');
    await waitFor(() => app.execute('return window.__dialogAnswer === true;'), { what: 'the dialog answer' });
  });
});

describe('languages', () => {
  test('a settings.json with "language": "ja" shows the Japanese locale', async () => {
    const app = await startApp({ files: { 'settings.json': '{"language": "ja"}' } });
    try {
      assert.equal(await app.execute('return document.documentElement.lang;'), 'ja');
      const japanese = JSON.parse(readFileSync(join(root, 'locales', 'ja.json'), 'utf8')).strings;
      assert.ok(await app.execute('return document.body.innerText.includes(arguments[0]);', japanese['welcome.slogan']));
      const language = await app.ipc('get_language');
      assert.equal(language.id, 'ja');
      assert.equal(language.monaco, 'ja');
      assert.notEqual(language.strings['menu.file'], 'File');
    } finally {
      await app.close();
    }
  });

  // Without a font for them, ideographs, kana and CJK punctuation all show as the same
  // missing-glyph box; every one of them drawn as wide as that box is one the set-up left out.
  for (const id of ['ja', 'zh-cn']) {
    test(`every CJK character of ${id}.json is drawn with a real glyph`, async () => {
      const locale = JSON.parse(readFileSync(join(root, 'locales', `${id}.json`), 'utf8'));
      const cjk = /[\u2e80-\u9fff\uf900-\ufaff\uff00-\uffef]/u;
      const characters = [...new Set([locale.name, ...Object.values(locale.strings)].join(''))].filter((c) =>
        cjk.test(c),
      );
      assert.ok(characters.length > 100, `${id}.json has CJK text`);
      const app = await startApp({ files: { 'settings.json': JSON.stringify({ language: id }) } });
      try {
        const { box, boxes } = await app.execute(
          `const span = document.createElement('span');
           span.style.whiteSpace = 'pre';
           document.getElementById('root').append(span);
           const width = (text) => { span.textContent = text; return span.getBoundingClientRect().width; };
           // A private-use character of the last plane: no font has a glyph for it.
           const box = width('\\u{10fffd}');
           const boxes = arguments[0].filter((c) => width(c) === box);
           span.remove();
           return { box, boxes };`,
          characters,
        );
        assert.ok(box > 0, 'the missing-glyph box has a width');
        assert.equal(boxes.join(''), '', `drawn as missing-glyph boxes (${box}px wide)`);
      } finally {
        await app.close();
      }
    });
  }
});

// Socket inodes in LISTEN state, from the kernel's tables.
function listeningInodes() {
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length > 9 && fields[3] === '0A') inodes.add(fields[9]);
    }
  }
  return inodes;
}

function socketInodes(pid) {
  const out = [];
  try {
    for (const fd of readdirSync(`/proc/${pid}/fd`)) {
      try {
        const target = readlinkSync(`/proc/${pid}/fd/${fd}`);
        const match = /^socket:\[(\d+)\]$/.exec(target);
        if (match) out.push(match[1]);
      } catch {
        // closed meanwhile
      }
    }
  } catch {
    // gone
  }
  return out;
}

// The colour of one pixel of a window, from an xwd dump (a big-endian header, then 32-bit pixels).
function windowPixel(windowId, fx, fy) {
  const dump = execFileSync('xwd', ['-id', windowId, '-silent'], { maxBuffer: 64 << 20 });
  const field = (index) => dump.readUInt32BE(index * 4);
  const [headerSize, byteOrder, bitsPerPixel, bytesPerLine, colours] = [field(0), field(7), field(11), field(12), field(19)];
  const [width, height] = [field(20), field(21)];
  assert.equal(bitsPerPixel, 32);
  const at = headerSize + colours * 12 + Math.floor(height * fy) * bytesPerLine + Math.floor(width * fx) * 4;
  const pixel = byteOrder === 0 ? dump.readUInt32LE(at) : dump.readUInt32BE(at);
  return `#${(pixel & 0xffffff).toString(16).padStart(6, '0')}`;
}

describe('the code editor after the start', () => {
  // The editor's module loads only when a file is about to open, well after the first render.
  test('the first file opened takes typing and shows completion', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'korvo-start-e2e-'));
    cpSync(join(root, 'tests', 'fixtures', 'blink'), dir, { recursive: true });
    const app = await startApp({
      files: { 'state.json': JSON.stringify({ recent: [join(dir, 'blink.kpj')], flashOnly: false }) },
    });
    try {
      await app.execute('document.querySelector(".recent-row").click();');
      const textarea = await waitFor(
        async () => {
          const found = await app.execute(
            `const tab = document.querySelector('.tab.active .tab-label');
             return tab?.textContent === 'main.py' && document.querySelector('.monaco-editor textarea') !== null;`,
          );
          return found && (await app.session('POST', '/element', { using: 'css selector', value: '.monaco-editor textarea' }));
        },
        { what: 'the entry file in the editor' },
      );
      // The editor's style sheet applies, and every copy of it comes before the page's, so that the
      // page's rules win.
      const sheets = await app.execute(
        `const sheets = [...document.styleSheets];
         const at = (pattern) => sheets.findLastIndex((sheet) => pattern.test(sheet.href ?? ''));
         const editor = at(/\\/assets\\/editor-[^/]*\\.css$/);
         return { editor, page: at(/\\/assets\\/WorkbenchApp-[^/]*\\.css$/),
                  applies: editor >= 0 && !sheets[editor].disabled,
                  lines: getComputedStyle(document.querySelector('.monaco-editor .view-lines')).whiteSpace };`,
      );
      assert.ok(sheets.editor >= 0 && sheets.editor < sheets.page, JSON.stringify(sheets));
      assert.deepEqual([sheets.applies, sheets.lines], [true, 'nowrap']);
      // Completion asked before the server has the document answers nothing, and the editor does not
      // ask again: the status bar's counts show once the server is up and knows the open files.
      await waitFor(async () => /Errors \d+/.test(await app.execute('return document.querySelector(".statusbar").textContent;')), {
        timeout: 30000,
        what: 'the language server to know the file',
      });
      const keys = (text) => app.session('POST', `/element/${Object.values(textarea)[0]}/value`, { text });
      await keys('\uE009\uE010'); // Ctrl+End
      await keys('korvo.');
      const labels = await app.suggestions();
      assert.ok(labels.includes('Pin, Class'), `Pin in ${labels}`);
      const lines = await app.execute(
        `return [...document.querySelectorAll('.editor-host .view-line')].map((line) => line.textContent.replace(/\\u00a0/g, ' '));`,
      );
      assert.ok(lines.some((line) => line.trim() === 'korvo.'), `the typed text in ${JSON.stringify(lines)}`);
      assert.equal(await app.execute('return document.querySelector(".tab.active .tab-close")?.textContent;'), '●');
    } finally {
      await app.close();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('the welcome screen with a user at it', () => {
  let app;
  before(async () => {
    app = await startApp({ env: { JSC_logGC: '1' } });
  });
  after(() => app?.close());
  const pointerOverPage = () =>
    app.session('POST', '/actions', {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
        actions: [{ type: 'pointerMove', x: 200, y: 200, origin: 'viewport', duration: 0 }] }],
    });

  // A project picked from here finds the editor ready instead of evaluating it while it opens.
  test("evaluates the editor's module before anything is opened", async () => {
    await pointerOverPage();
    await waitFor(() => app.execute('return self.MonacoEnvironment !== undefined;'), { what: "the editor's module" });
    assert.ok(await app.execute('return document.querySelector(".welcome") !== null;'));
  });

  // Forced full collections paused the editor's evaluation and the serial stream every time; the
  // full ones a long session needs are kept by the view's settings (bench/soak_bench.mjs).
  test("the page's collector keeps its young collections", async () => {
    await pointerOverPage();
    await waitFor(() => /=> EdenCollection/.test(app.stderr()), { timeout: 30000, what: 'a young collection' });
  });
});

// Running: present and not ended (an ended process that is not reaped yet counts as gone).
const running = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !['Z', 'X'].includes(stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3));
  } catch {
    return false;
  }
};

describe('closing the window', () => {
  test('ends a build and the language server that ignore TERM, HUP and the end of their input', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'korvo-quit-e2e-'));
    cpSync(join(root, 'tests', 'fixtures', 'blink'), dir, { recursive: true });
    const korvo = join(dir, 'korvo-ignoring');
    writeFileSync(
      korvo,
      `#!/bin/sh
trap '' TERM HUP INT
case "$1" in
build) sh -c 'echo $$ > build-child.pid; while :; do sleep 1; done' & echo $$ > build.pid ;;
lsp) echo $$ > lsp.pid ;;
*) exit 1 ;;
esac
while :; do sleep 1; done
`,
      { mode: 0o755 },
    );
    const app = await startApp({
      files: {
        'settings.json': JSON.stringify({ korvo: { program: korvo } }),
        'state.json': JSON.stringify({ recent: [join(dir, 'blink.kpj')], flashOnly: false }),
      },
    });
    const pidOf = (name) => {
      try {
        return Number(readFileSync(join(dir, name), 'utf8')) || null;
      } catch {
        return null;
      }
    };
    const pids = [];
    try {
      await app.execute('document.querySelector(".recent-row").click();');
      await waitFor(() => pidOf('lsp.pid'), { what: 'the language server' });
      await waitFor(() => app.execute('return !!document.querySelector(".split-button > .tool-button:not([disabled])");'), {
        what: 'the build button',
      });
      await app.execute('document.querySelector(".split-button > .tool-button:first-child").click();');
      await waitFor(() => pidOf('build.pid') && pidOf('build-child.pid'), { what: 'the build and its child' });
      const program = app.programPid();
      pids.push(pidOf('build.pid'), pidOf('build-child.pid'), pidOf('lsp.pid'));
      assert.ok(program && pids.every(running), `${program} ${pids}`);

      await app.driver.request('DELETE', `/session/${app.sessionId}`);
      await waitFor(() => !running(program), { what: 'the program to end' });
      for (const [index, pid] of pids.entries()) {
        await waitFor(() => !running(pid), { timeout: 5000, what: `${['the build', "the build's child", 'the server'][index]} to end` });
      }
    } finally {
      for (const pid of pids) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // gone, as it should be
        }
      }
      await app.close();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

// The window of this start: one of an earlier start may still be closing under the same name.
const plainWindow = (pid) =>
  xdotool('search', '--sync', '--onlyvisible', '--all', '--pid', String(pid), '--name', '^Korvo Studio$').split('\n')[0];

describe('without automation', () => {
  // Users start it this way, with its own choice of renderer; the other journeys run under
  // automation, which keeps WebKit's default one.
  test('the window shows the painted workbench', async () => {
    const plain = startPlain();
    try {
      const window = plainWindow(plain.child.pid);
      // The page's background, low in the welcome screen where nothing else is drawn.
      await waitFor(() => windowPixel(window, 0.75, 0.75) === '#1e1e1e', { timeout: 20000, what: 'the painted page' });
    } finally {
      plain.stop();
    }
  });

  test('no process of the program listens on a TCP port, even when asked to by WebKit', async () => {
    const port = await freePort();
    const plain = startPlain({
      env: { WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}`, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}` },
    });
    const { child } = plain;
    try {
      const window = plainWindow(child.pid);
      // WebKit opens its servers when it starts, before the web process paints the page.
      await waitFor(() => windowPixel(window, 0.75, 0.75) === '#1e1e1e', { timeout: 20000, what: 'the painted page' });
      const listening = listeningInodes();
      for (const pid of [child.pid, ...descendants(child.pid)])
        for (const inode of socketInodes(pid)) assert.ok(!listening.has(inode), `process ${pid} listens`);
    } finally {
      plain.stop();
    }
  });
});
