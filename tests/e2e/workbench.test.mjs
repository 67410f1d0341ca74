// The workbench in the real program: a project opened from the recent list, editing, saving,
// a new file, build and flash with the korvo stand-in and a probe-rs test script, output links,
// a link that leads out of the project, flash-only mode and the settings form.

import assert from 'node:assert/strict';
import {
  cpSync,
  existsSync,
  lstatSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { focusWindow, key, root, screenshot, startApp, typeText, waitFor, xdotool } from './harness.mjs';

const probeRs = join(root, 'tests', 'fixtures', 'probe-rs');

// A copy of the blink fixture in a temp folder, and the app with it as its only recent project.
async function startWithBlink(state = {}, settings = {}) {
  const work = mkdtempSync(join(tmpdir(), 'korvo-workbench-'));
  const dir = join(work, 'blink');
  cpSync(join(root, 'tests', 'fixtures', 'blink'), dir, { recursive: true });
  const kpj = join(dir, 'blink.kpj');
  const app = await startApp({
    files: {
      'settings.json': JSON.stringify({ probeRs, ...settings }),
      'state.json': JSON.stringify({ recent: [kpj], flashOnly: false, ...state }),
    },
  });
  const close = async () => {
    await app.close();
    rmSync(work, { recursive: true, force: true });
  };
  return { app, dir, kpj, close };
}

const click = (app, selector) =>
  app.execute(
    `const element = document.querySelector(arguments[0]);
     if (!element) throw new Error('nothing matches ' + arguments[0]);
     element.click();`,
    selector,
  );

// The lines on screen in their order (the editor reuses line elements out of order), spaces plain.
const editorText = (app) =>
  app.execute(
    `return [...document.querySelectorAll('.monaco-editor .view-line')]
       .sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top))
       .map((line) => line.textContent.replace(/\\u00a0/g, ' ')).join('\\n');`,
  );
const activeTab = (app) =>
  app.execute('return document.querySelector(".tab.active .tab-label")?.textContent ?? null;');
const activeMark = (app) =>
  app.execute('return document.querySelector(".tab.active .tab-close")?.textContent ?? null;');

// The settings tab by its shortcut, once its language list is in.
async function openSettingsForm(app) {
  focusWindow();
  key('ctrl+comma');
  await waitFor(async () => (await activeTab(app)) === 'Settings', { what: 'the settings tab' });
  await waitFor(
    () => app.execute('return [...document.querySelectorAll(".settings-body option")].some((o) => o.value === "es");'),
    { what: 'the language list' },
  );
}

// Spanish chosen in the settings form and saved; the restart question answered "Later" (Escape).
// Gives the settings file as saved.
async function saveSpanishAnsweringLater(app) {
  await app.execute(
    `const select = document.querySelector('.settings-body select');
     Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, 'es');
     select.dispatchEvent(new Event('change', { bubbles: true }));`,
  );
  await waitFor(async () => (await activeMark(app)) === '●', { what: 'the changed settings text' });
  focusWindow();
  key('ctrl+s');
  const dialog = xdotool('search', '--sync', '--onlyvisible', '--name', '^Restart Korvo Studio$').split('\n')[0];
  xdotool('windowfocus', '--sync', dialog);
  key('Escape');
  await waitFor(async () => (await activeMark(app)) === '×', { what: 'the saved settings' });
  return JSON.parse(readFileSync(join(app.configDir, 'settings.json'), 'utf8'));
}

// The output terminal's rows as text, and the colour class of the text on screen.
const outputLines = (app) =>
  app.execute(
    `return [...document.querySelectorAll('.panel-page:not([hidden]) .xterm-rows > div')]
       .map((row) => row.textContent.replace(/\\u00a0/g, ' ').trimEnd());`,
  );
const colourOf = (app, text) =>
  app.execute(
    `const span = [...document.querySelectorAll('.xterm-rows span')].find((s) => s.textContent.includes(arguments[0]));
     return span ? [...span.classList].filter((c) => /^xterm-(fg-\\d+|dim)$/.test(c)).sort() : null;`,
    text,
  );
const treeNames = (app) => app.execute('return [...document.querySelectorAll(".tree-name")].map((n) => n.textContent);');
const outputHas = (app, text) => async () => (await outputLines(app)).some((line) => line.includes(text));

async function openFromRecent(app) {
  await click(app, '.recent-row');
  await waitFor(async () => (await activeTab(app)) === 'main.py', { what: 'the entry file' });
}

describe('the workbench with a project', () => {
  let world;
  before(async () => {
    world = await startWithBlink();
  });
  after(() => world?.close());

  test('opens the project from the recent list with its entry file and names the window', async () => {
    const { app } = world;
    await openFromRecent(app);
    const titled = xdotool('search', '--sync', '--onlyvisible', '--name', '^blink — Korvo Studio$');
    assert.ok(titled.length > 0);
    // The tree and the badge come with their own replies, which may land after the entry's tab.
    await waitFor(async () => (await treeNames(app)).join() === 'blink.kpj,main.py', { what: 'the file tree' });
    await waitFor(
      async () => (await app.execute('return document.querySelector(".chip-badge")?.textContent;')) === 'STM32F103C8Tx',
      { what: 'the chip badge' },
    );
  });

  test('typing marks the tab, undoing clears the mark, and Ctrl+S writes the file', async () => {
    const { app, dir } = world;
    const savedFirst = readFileSync(join(dir, 'main.py'), 'utf8').split('\n')[0];
    const firstLine = async () => (await editorText(app)).split('\n')[0];
    focusWindow();
    typeText('xyz');
    await waitFor(async () => (await activeMark(app)) === '●', { what: 'the unsaved mark' });
    await waitFor(async () => (await firstLine()) === `xyz${savedFirst}`, { what: 'the typed text' });
    // Typing may be undone in one step or several; each step shows in the text before the next.
    // The text, not the mark, says whether one more is needed: the mark is drawn a render later.
    for (let i = 0; i < 3 && (await firstLine()) !== savedFirst; i++) {
      const before = await editorText(app);
      key('ctrl+z');
      await waitFor(async () => (await editorText(app)) !== before, { what: 'the undo' });
    }
    await waitFor(async () => (await activeMark(app)) === '×', { what: 'the mark to clear' });

    typeText('# saved');
    key('Return');
    await waitFor(async () => (await activeMark(app)) === '●', { what: 'the unsaved mark' });
    key('ctrl+s');
    await waitFor(() => readFileSync(join(dir, 'main.py'), 'utf8').startsWith('# saved\nimport korvo'), {
      what: 'the saved text on disk',
    });
    await waitFor(async () => (await activeMark(app)) === '×', { what: 'the mark to clear' });
  });

  test('the find box, opened a second time, still lets Tab reach Next Match', async () => {
    const { app } = world;
    const state = () =>
      app.execute(
        `const box = document.querySelector('.find-widget');
         const next = box?.querySelector('[aria-label^="Next Match"]');
         return { shown: !!box?.classList.contains('visible'), next: next?.getAttribute('tabindex') ?? null,
                  focused: document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.tagName };`,
      );
    focusWindow();
    key('ctrl+f');
    await waitFor(async () => (await state()).shown, { what: 'the find box to open' });
    typeText('korvo');
    await waitFor(async () => (await state()).next === '0', { what: 'Next Match to be enabled' });
    key('Escape');
    await waitFor(async () => !(await state()).shown, { what: 'the find box to close' });
    // Nothing typed this time: typing would set the buttons' tab indexes anew and hide the fault.
    key('ctrl+f');
    await waitFor(async () => (await state()).shown, { what: 'the find box to open again' });
    await waitFor(async () => (await state()).next === '0', { what: 'Next Match to be tabbable again' });
    let reached = false;
    for (let presses = 0; presses < 10 && !reached; presses++) {
      const before = (await state()).focused;
      key('Tab');
      await waitFor(async () => (await state()).focused !== before, { what: 'the focus to move on Tab' });
      reached = (await state()).focused.startsWith('Next Match');
    }
    assert.ok(reached, 'Tab reaches Next Match');
    key('Escape');
    await waitFor(async () => !(await state()).shown, { what: 'the find box to close' });
  });

  test('a file made with the tree is created, listed and opened', async () => {
    const { app, dir } = world;
    await click(app, '.sidebar-actions .icon-button[title="New File"]');
    await waitFor(() => app.execute('return document.activeElement?.classList.contains("tree-input");'), {
      what: 'the new-file field',
    });
    typeText('led.py');
    key('Return');
    await waitFor(async () => (await activeTab(app)) === 'led.py', { what: 'the new tab' });
    assert.ok(existsSync(join(dir, 'led.py')));
    await waitFor(async () => (await treeNames(app)).includes('led.py'), { what: 'led.py in the tree' });
  });

  test('Build and Flash succeeds with the green result line', async () => {
    const { app, dir } = world;
    await click(app, '.split-button > .tool-button:first-child');
    await waitFor(outputHas(app, '✔ Flash finished'), { what: 'the flash to finish', timeout: 30000 });
    const lines = await outputLines(app);
    assert.ok(lines.some((line) => line.includes('✔ Build finished')));
    assert.ok(lines.some((line) => line.includes('probe-rs download --chip STM32F103C8Tx')));
    assert.deepEqual(await colourOf(app, 'Flash finished'), ['xterm-fg-2']);
    assert.ok(existsSync(join(dir, 'build', 'blink.hex')));
    // Not while the sequence still runs: its buttons come back afterwards.
    await waitFor(() => app.execute('return !document.querySelector(".toolbar-actions button[disabled]");'), {
      what: 'the toolbar to be idle',
    });
    console.log(`# screenshot: ${await screenshot(app, 'workbench.png')}`);
  });

  test('a failing build shows the red line, flashes nothing, and its message opens the file at the line', async () => {
    const { app, dir } = world;
    // Closed first, so that the link reads the file anew.
    await app.execute(
      `[...document.querySelectorAll('.tab')].find((t) => t.textContent.startsWith('main.py'))
         .querySelector('.tab-close').click();`,
    );
    await waitFor(async () => (await activeTab(app)) === 'led.py', { what: 'main.py to close' });
    // Text of 3-byte characters before the error: the message counts bytes, the editor does not.
    writeFileSync(join(dir, 'main.py'), 'import korvo\n\ns = "日本"; a = b\n');
    await click(app, '.split-button > .tool-button:first-child');
    await waitFor(outputHas(app, 'Build failed, exit code 1'), { what: 'the failed build', timeout: 30000 });
    const lines = await outputLines(app);
    assert.ok(lines.some((line) => line.includes('✘ Build failed, exit code 1')));
    assert.ok(!lines.some((line) => line.includes('probe-rs')));
    assert.deepEqual(await colourOf(app, 'Build failed, exit code'), ['xterm-fg-1']);
    await waitFor(() => app.execute('return !document.querySelector(".toolbar-actions button[disabled]");'), {
      what: 'the toolbar to be idle',
    });

    // Where the reference stands on the screen.
    const box = await app.execute(
      `const target = 'main.py:3:19';
       for (const span of document.querySelectorAll('.xterm-rows span')) {
         const text = span.firstChild;
         const at = text?.textContent.indexOf(target) ?? -1;
         if (at < 0) continue;
         const range = document.createRange();
         range.setStart(text, at);
         range.setEnd(text, at + target.length);
         const r = range.getBoundingClientRect();
         return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
       }
       return null;`,
    );
    assert.ok(box, 'the compiler message main.py:3:19 is on screen');
    const move = (x) => ({ type: 'pointerMove', x, y: box.y, origin: 'viewport', duration: 0 });
    await app.session('POST', '/actions', {
      actions: [
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [move(box.x - 2), { type: 'pause', duration: 100 }, move(box.x), { type: 'pause', duration: 100 },
            { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }],
        },
      ],
    });
    await waitFor(async () => (await activeTab(app)) === 'main.py', { what: 'the linked file' });
    await waitFor(
      () => app.execute('return document.querySelector(".statusbar").textContent.includes("Ln 3, Col 15");'),
      { what: 'the cursor at the message' },
    );
  });
});

describe('saving: the undo stop and a file changed by another program', () => {
  let world;
  before(async () => {
    world = await startWithBlink();
  });
  after(() => world?.close());

  test('one undo after a save returns to the saved text and clears the mark', async () => {
    const { app, dir } = world;
    await openFromRecent(app);
    focusWindow();
    typeText('#abc');
    key('ctrl+s');
    await waitFor(() => readFileSync(join(dir, 'main.py'), 'utf8').startsWith('#abcimport korvo'), {
      what: 'the saved text on disk',
    });
    await waitFor(async () => (await activeMark(app)) === '×', { what: 'the mark to clear' });
    typeText('d');
    await waitFor(async () => (await activeMark(app)) === '●', { what: 'the unsaved mark' });
    key('ctrl+z');
    await waitFor(async () => (await activeMark(app)) === '×', { what: 'the undo back to the saved text' });
    // The editor draws the undone text on its next frame, after the mark has changed.
    await waitFor(async () => (await editorText(app)).startsWith('#abcimport korvo'), { what: 'the saved text shown' });
  });

  test('a save over an outside change asks first: Cancel keeps both, Overwrite writes', async () => {
    const { app, dir } = world;
    const main = join(dir, 'main.py');
    writeFileSync(main, 'outside = 1\n');
    focusWindow();
    typeText('e');
    await waitFor(async () => (await activeMark(app)) === '●', { what: 'the unsaved mark' });
    const answer = (keyName) => {
      key('ctrl+s');
      const dialog = xdotool('search', '--sync', '--onlyvisible', '--name', '^File Changed on Disk$').split('\n')[0];
      xdotool('windowfocus', '--sync', dialog);
      key(keyName);
      return dialog;
    };
    const dialog = answer('Escape');
    await waitFor(
      () => {
        try {
          xdotool('getwindowname', dialog);
          return false;
        } catch {
          return true;
        }
      },
      { what: 'the question to close' },
    );
    // Asked once more below: had the Cancel written the tab, that save would not ask.
    assert.equal(readFileSync(main, 'utf8'), 'outside = 1\n');
    assert.equal(await activeMark(app), '●');

    answer('Return');
    await waitFor(() => readFileSync(main, 'utf8').startsWith('#abceimport korvo'), { what: 'the overwrite' });
    await waitFor(async () => (await activeMark(app)) === '×', { what: 'the mark to clear' });
  });
});

describe('a build that prints far more than the page takes at once', () => {
  let world;
  before(async () => {
    const work = mkdtempSync(join(tmpdir(), 'korvo-workbench-flood-'));
    const dir = join(work, 'blink');
    cpSync(join(root, 'tests', 'fixtures', 'blink'), dir, { recursive: true });
    // Ten times what the runner lets wait for the page: it goes on only as the page acknowledges.
    const korvo = join(work, 'korvo');
    writeFileSync(korvo, '#!/bin/sh\nseq 1 400000\n', { mode: 0o755 });
    const app = await startApp({
      files: {
        'settings.json': JSON.stringify({ korvo: { program: korvo } }),
        'state.json': JSON.stringify({ recent: [join(dir, 'blink.kpj')], flashOnly: false }),
      },
    });
    world = { app, close: async () => (await app.close(), rmSync(work, { recursive: true, force: true })) };
  });
  after(() => world?.close());

  test('shows all of it and the result line', async () => {
    const { app } = world;
    await openFromRecent(app);
    await click(app, '.toolbar-actions button[title*="and build"]');
    await waitFor(outputHas(app, '✔ Build finished'), { what: 'the build to finish', timeout: 60000 });
    const lines = await outputLines(app);
    assert.ok(lines.includes('400000'), 'the last line printed is on screen');
  });
});

describe('a project with a link that leads out of it', () => {
  let world;
  let secret;
  before(async () => {
    world = await startWithBlink();
    // Made before the project opens, so the first listing holds the link.
    const outside = join(world.dir, '..', 'outside');
    mkdirSync(outside);
    secret = join(outside, 'secret.py');
    writeFileSync(secret, 'token = 1\n');
    symlinkSync(secret, join(world.dir, 'secret.py'));
  });
  after(() => world?.close());

  test('opens the linked file read-only, and Ctrl+S there writes nothing', async () => {
    const { app, dir } = world;
    await openFromRecent(app);
    await waitFor(async () => (await treeNames(app)).includes('secret.py'), { what: 'the link in the tree' });
    await click(app, '.tree-row[title="secret.py"]');
    await waitFor(async () => (await activeTab(app)) === 'secret.py', { what: 'the linked file' });
    assert.equal(
      await app.execute('return document.querySelector(".tab.active")?.className;'),
      'tab active outside',
    );
    assert.equal(
      await app.execute('return document.querySelector(".tab.active")?.title;'),
      'secret.py (outside the project, read-only)',
    );
    focusWindow();
    typeText('owned');
    key('ctrl+s');

    // A save of main.py requested after it has landed, so the one before it has been handled.
    await click(app, '.tree-row[title="main.py"]');
    await waitFor(async () => (await activeTab(app)) === 'main.py', { what: 'main.py' });
    focusWindow();
    typeText('# after');
    await waitFor(async () => (await activeMark(app)) === '●', { what: 'the unsaved mark on main.py' });
    key('ctrl+s');
    await waitFor(() => readFileSync(join(dir, 'main.py'), 'utf8').includes('# after'), {
      what: 'main.py saved',
    });
    assert.equal(readFileSync(secret, 'utf8'), 'token = 1\n');
    assert.ok(lstatSync(join(dir, 'secret.py')).isSymbolicLink());
    await click(app, '.tree-row[title="secret.py"]');
    await waitFor(async () => (await activeTab(app)) === 'secret.py', { what: 'the linked file again' });
    assert.equal(await activeMark(app), '×', 'typing changed nothing in the read-only tab');
    assert.equal(await app.execute('return document.querySelector(".notice")?.textContent ?? null;'), null);
  });
});

// A notice comes and goes by itself; what the pointer is over must not move meanwhile.
describe('a notice over the workbench', () => {
  let world;
  before(async () => {
    world = await startWithBlink();
    writeFileSync(join(world.dir, 'latin1.py'), Buffer.from('caf\xe9 = 1\n', 'latin1'));
  });
  after(() => world?.close());

  test('shows and goes without moving the tree, the tabs or the editor', async () => {
    const { app } = world;
    await openFromRecent(app);
    await waitFor(async () => (await treeNames(app)).includes('latin1.py'), { what: 'the file tree' });
    const places = () =>
      app.execute(
        `return ['.tree-row', '.tab', '.editor-area', '.statusbar'].flatMap((selector) =>
           [...document.querySelectorAll(selector)].map((element) => {
             const { left, top, width, height } = element.getBoundingClientRect();
             return selector + ' ' + [left, top, width, height].join(',');
           }));`,
      );
    const before = await places();
    await click(app, '.tree-row[title="latin1.py"]');
    await waitFor(() => app.execute('return document.querySelector(".notice") !== null;'), { what: 'the notice' });
    assert.equal(
      await app.execute('return document.querySelector(".notice").textContent;'),
      'latin1.py is not a UTF-8 text file',
    );
    assert.deepEqual(await places(), before, 'while the notice shows');
    assert.ok(
      await app.execute(
        `const notice = document.querySelector('.notice');
         const box = notice.getBoundingClientRect();
         return notice.contains(document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2));`,
      ),
      'the notice is on top where it shows',
    );
    await click(app, '.notice');
    await waitFor(() => app.execute('return document.querySelector(".notice") === null;'), { what: 'no notice' });
    assert.deepEqual(await places(), before, 'after the notice');
  });
});

describe('flash-only mode and the settings form', () => {
  let world;
  before(async () => {
    world = await startWithBlink();
  });
  after(() => world?.close());

  test('Flash Only without a built image writes the red error and the dim hint', async () => {
    const { app } = world;
    await openFromRecent(app);
    await click(app, '.split-arrow');
    await click(app, '.tool-menu button[role="menuitemradio"]:nth-child(2)');
    assert.equal(
      await app.execute('return document.querySelector(".split-button > .tool-button:first-child").title;'),
      'Flash the last build (Ctrl+U)',
    );
    await waitFor(async () => (await app.ipc('get_state')).flashOnly === true, { what: 'the stored mode' });
    await click(app, '.split-button > .tool-button:first-child');
    await waitFor(outputHas(app, 'Check the probe-rs program in Settings'), { what: 'the hint' });
    const lines = await outputLines(app);
    assert.ok(lines.some((line) => line.includes('blink.hex') && line.includes('Build first.')));
    assert.deepEqual(await colourOf(app, 'Build first.'), ['xterm-fg-1']);
    assert.deepEqual(await colourOf(app, 'Check the probe-rs program'), ['xterm-dim']);
  });

  test('changing the language in the settings form and saving offers a restart', async () => {
    const { app } = world;
    await openSettingsForm(app);
    const settings = await saveSpanishAnsweringLater(app);
    assert.equal(settings.language, 'es');
    // "Later": the program goes on in its language.
    assert.equal(await app.execute('return document.documentElement.lang;'), 'en');
  });
});

describe('the settings form keeps what it did not change', () => {
  let world;
  const korvo = { program: '/opt/korvo/bin/korvo', args: ['--define=NAME=a b', '-v'], env: { GREETING: ' hi ' } };
  before(async () => {
    world = await startWithBlink({}, { korvo });
  });
  after(() => world?.close());

  test('a language-only change keeps an argument with a blank and a value with spaces', async () => {
    const { app } = world;
    await openSettingsForm(app);
    assert.equal(
      await app.execute('return document.querySelectorAll(".settings-body input")[1].value;'),
      '"--define=NAME=a b" -v',
    );
    const settings = await saveSpanishAnsweringLater(app);
    assert.equal(settings.language, 'es');
    assert.deepEqual(settings.korvo, korvo);
  });
});

describe('build output that tries to show one file and open another', () => {
  let world;
  let tools;
  before(async () => {
    world = await startWithBlink();
    // Made before the project opens, so the first listing holds them.
    writeFileSync(join(world.dir, 'x.py'), 'x = 1\n');
    writeFileSync(join(world.dir, 'lib.py'), 'a = 1\nb = 2\n');
    tools = mkdtempSync(join(tmpdir(), 'korvo-tools-'));
    const korvo = join(tools, 'korvo');
    // The override draws the reference reversed: a user would read main.py:3 where x.py:3 is.
    writeFileSync(
      korvo,
      "#!/bin/sh\nprintf 'LINKTEST \\342\\200\\256x.py:3 3:yp.niam\\342\\200\\254\\n../blink/lib.py:2:1: warning\\n'\nexit 1\n",
      { mode: 0o755 },
    );
    writeFileSync(join(world.app.configDir, 'settings.json'), JSON.stringify({ probeRs, korvo: { program: korvo } }));
  });
  after(async () => {
    await world?.close();
    if (tools) rmSync(tools, { recursive: true, force: true });
  });

  test('a click where the reversed reference is drawn opens nothing; a link with .. opens its file', async () => {
    const { app } = world;
    await openFromRecent(app);
    await click(app, '.split-button > .tool-button:first-child');
    await waitFor(outputHas(app, 'Build failed, exit code 1'), { what: 'the failed build', timeout: 30000 });
    assert.ok((await outputLines(app)).includes('LINKTEST \uFFFDx.py:3 3:yp.niam\uFFFD'));

    // Cells by their place on the screen, measured on the row's first letters.
    const cell = (text, index) =>
      app.execute(
        `const row = [...document.querySelectorAll('.xterm-rows > div')].find((r) => r.textContent.includes(arguments[0]));
         const first = row.querySelector('span')?.firstChild ?? row.firstChild;
         const range = document.createRange();
         range.setStart(first, 0);
         range.setEnd(first, 8);
         const letters = range.getBoundingClientRect();
         const width = letters.width / 8;
         return { x: Math.round(letters.left + (arguments[1] + 0.5) * width), y: Math.round(letters.top + letters.height / 2) };`,
        text,
        index,
      );
    const clickAt = ({ x, y }) => {
      const move = (at) => ({ type: 'pointerMove', x: at, y, origin: 'viewport', duration: 0 });
      return app.session('POST', '/actions', {
        actions: [
          {
            type: 'pointer',
            id: 'mouse',
            parameters: { pointerType: 'mouse' },
            actions: [move(x - 2), { type: 'pause', duration: 100 }, move(x), { type: 'pause', duration: 100 },
              { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }],
          },
        ],
      });
    };
    // Cell 12 is inside x.py:3 whether or not a placeholder stands before it.
    await clickAt(await cell('LINKTEST', 12));
    await clickAt(await cell('../blink/lib.py', 4));
    await waitFor(async () => (await activeTab(app)) === 'lib.py', { what: 'the file of the link with ..' });
    await waitFor(
      () => app.execute('return document.querySelector(".statusbar").textContent.includes("Ln 2, Col 1");'),
      { what: 'the cursor at the reference' },
    );
    const tabs = await app.execute('return [...document.querySelectorAll(".tab-label")].map((t) => t.textContent);');
    assert.deepEqual(tabs, ['main.py', 'lib.py']);
  });
});
