// The language-server client with the korvo stand-in's server: markers and counts, completion,
// signature help, hover, go-to-definition into the API stub, and an edit that fixes an error.

import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { descendants, isWebProcess, root, startApp, waitFor } from './harness.mjs';

// WebDriver's key codes.
const CTRL = '\uE009';
const SHIFT = '\uE008';
const ESCAPE = '\uE00C';
const HOME = '\uE011';
const END = '\uE010';
const LEFT = '\uE012';
const DOWN = '\uE015';
const F12 = '\uE03C';

const PROGRAM = 'import korvo\n\nled = korvo.Pin("PC13", korvo.OUTPUT)\nundefined_name()\n';

describe('the language server in the editor', () => {
  let app;
  let dir;

  // Each call is one key sequence; modifiers are released at its end.
  const keys = async (text) => {
    const element = await app.session('POST', '/element', { using: 'css selector', value: '.monaco-editor textarea' });
    await app.session('POST', `/element/${Object.values(element)[0]}/value`, { text });
  };
  const statusText = () => app.execute('return document.querySelector(".statusbar").textContent;');
  const counts = async () => {
    const text = await statusText();
    const match = /Errors (\d+)\s*Warnings (\d+)/.exec(text);
    return match ? { errors: Number(match[1]), warnings: Number(match[2]) } : null;
  };
  const visibleText = (selector) =>
    app.execute(
      `const element = document.querySelector(arguments[0]);
       return element && element.getClientRects().length > 0 ? element.textContent : null;`,
      selector,
    );

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'korvo-lsp-e2e-'));
    cpSync(join(root, 'tests/fixtures/blink'), dir, { recursive: true });
    writeFileSync(join(dir, 'main.py'), PROGRAM);
    app = await startApp({
      files: { 'state.json': JSON.stringify({ recent: [join(dir, 'blink.kpj')], flashOnly: false }) },
    });
    await app.execute('document.querySelector(".recent-row").click();');
    await waitFor(() => app.execute('return document.querySelector(".monaco-editor textarea") !== null;'), {
      what: 'the editor',
    });
  });
  after(async () => {
    await app?.close();
    rmSync(dir, { recursive: true, force: true });
  });

  test('diagnostics appear as markers and the status bar counts them', async () => {
    await waitFor(async () => (await counts())?.errors === 1, { what: 'one error counted' });
    assert.deepEqual(await counts(), { errors: 1, warnings: 0 });
    await waitFor(() => app.execute('return document.querySelectorAll(".squiggly-error").length === 1;'), {
      what: 'the error marker',
    });
  });

  test('completion after "korvo." offers the API', async () => {
    await keys(`${CTRL}${END}`);
    await keys('korvo.');
    const labels = await app.suggestions();
    for (const label of ['delay_ms, Function', 'millis, Function', 'Pin, Class', 'OUTPUT, Constant']) {
      assert.ok(labels.includes(label), `${label} in ${labels}`);
    }
  });

  test('signature help inside a call shows the signature', async () => {
    await keys(`${ESCAPE}delay_ms(`);
    const hint = await waitFor(() => visibleText('.parameter-hints-widget'), { what: 'parameter hints' });
    assert.match(hint, /delay_ms\(ms: u32\) -> None/);
  });

  test('hover shows the documentation', async () => {
    await keys(ESCAPE);
    // The pointer rests on the name the last test typed.
    const { x, y } = await app.execute(
      `const text = [...document.querySelectorAll('.view-line span span')]
         .findLast((span) => span.textContent.endsWith('delay_ms')).firstChild;
       const name = document.createRange();
       name.setStart(text, text.length - 'delay_ms'.length);
       name.setEnd(text, text.length);
       const box = name.getBoundingClientRect();
       return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };`,
    );
    await app.session('POST', '/actions', {
      actions: [
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [
            { type: 'pointerMove', duration: 0, x: x - 3, y, origin: 'viewport' },
            { type: 'pointerMove', duration: 100, x, y, origin: 'viewport' },
          ],
        },
      ],
    });
    // The call's missing argument is marked too, so the hover can show that problem as well.
    const hover = await waitFor(
      async () => {
        const text = await visibleText('.monaco-hover');
        return text?.includes('milliseconds') && text;
      },
      { what: 'the hover' },
    );
    assert.match(hover, /delay_ms\(ms: u32\) -> None/);
  });

  test('go to definition on a korvo API name opens its stub read-only at the definition', async () => {
    // Into the name: "korvo.delay_m|s()".
    await keys(`${ESCAPE}${LEFT}${LEFT}`);
    await keys(F12);
    await waitFor(() => app.execute('return document.querySelector(".tab.active")?.textContent.includes("korvo.pyi");'), {
      what: 'the stub tab',
    });
    const stub = readFileSync(join(root, 'tools/korvo/korvo.pyi'), 'utf8').split('\n');
    const line = stub.findIndex((text) => text.startsWith('def delay_ms(')) + 1;
    const column = stub[line - 1].indexOf('delay_ms') + 1;
    await waitFor(async () => (await statusText()).includes(`Ln ${line}, Col ${column}`), {
      what: `the cursor at ${line}:${column}`,
    });
    assert.equal(await app.execute('return document.querySelector(".tab.active").classList.contains("outside");'), true);
    // Read-only: typing changes nothing, so the tab never shows the unsaved mark.
    await keys('x');
    assert.equal(await app.execute('return document.querySelector(".tab.active .tab-close").textContent;'), '×');
  });

  test('editing the file clears the error it fixes', async () => {
    await app.execute('[...document.querySelectorAll(".tab")].find((tab) => tab.textContent.includes("main.py")).click();');
    await waitFor(async () => (await statusText()).includes('Python'), { what: 'main.py again' });
    // Replace the last two lines with a valid call.
    await keys(`${CTRL}${HOME}`);
    await keys(`${DOWN}${DOWN}${DOWN}${HOME}`);
    await keys(`${CTRL}${SHIFT}${END}`);
    await keys('led.toggle(');
    await waitFor(async () => (await counts())?.errors === 0, { what: 'no error counted' });
    // The editor repaints its decorations on a later frame than the status bar's count.
    await waitFor(async () => (await app.execute('return document.querySelectorAll(".squiggly-error").length;')) === 0, {
      what: 'the squiggle to go',
    });
  });

  // The web engine's settings are the program's own; the tools it starts run as the user would.
  test('the language server gets the user\'s environment without the engine\'s settings', async () => {
    const environment = (pid) => readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
    const processes = descendants(app.programPid());
    const [web] = processes.filter(isWebProcess);
    const server = await waitFor(
      () =>
        descendants(app.programPid()).find((pid) => {
          try {
            return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').includes('lsp');
          } catch {
            return false;
          }
        }),
      { what: 'the language server' },
    );
    // What the program was started with (its own later changes do not show there).
    const given = environment(app.programPid());
    const engine = (entries) => entries.filter((entry) => /^(JSC_|WEBKIT_)/.test(entry));
    const added = engine(environment(web)).filter((entry) => !given.includes(entry));
    // Without a GPU render node the shell adds one of its own for the automation's renderer.
    let renderNode = false;
    try {
      renderNode = readdirSync('/dev/dri').some((name) => name.startsWith('renderD'));
    } catch {
      // no /dev/dri at all
    }
    if (!renderNode) assert.ok(added.includes('WEBKIT_SKIA_ENABLE_CPU_RENDERING=1'), `the web process has ${added}`);
    assert.deepEqual(engine(environment(server)).sort(), engine(given).sort());
    assert.ok(environment(server).includes('KORVO_STUDIO_AUTOMATION=1'), 'the environment the program was given');
  });
});
