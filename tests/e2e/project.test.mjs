// Projects in the real program with the korvo stand-in's chip catalog: the New-Project wizard from
// the folder dialog to Create, then the project form: another chip, its clocks, a stack size,
// saving the project file, and renaming it; and a hand-written project file that the form must
// leave as it was apart from the one box the user ticked.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { focusWindow, key, screenshot, startApp, typeText, waitFor, xdotool } from './harness.mjs';

const text = (app, selector) =>
  app.execute('return document.querySelector(arguments[0])?.textContent ?? null;', selector);
const texts = (app, selector) =>
  app.execute('return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent);', selector);
const exists = (app, selector) => app.execute('return document.querySelector(arguments[0]) !== null;', selector);

// A click as React sees it; SVG elements have no click() of their own.
const click = (app, selector) =>
  app.execute(
    `const element = document.querySelector(arguments[0]);
     if (!element) throw new Error('nothing matches ' + arguments[0]);
     element.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));`,
    selector,
  );
const clickButton = (app, label) =>
  app.execute(
    `const button = [...document.querySelectorAll('button')].find((b) => b.textContent === arguments[0]);
     if (!button) throw new Error('no button ' + arguments[0]);
     if (button.disabled) throw new Error('the button ' + arguments[0] + ' is disabled');
     button.click();`,
    label,
  );
// Sets a field or a list the way the browser does when the user changes it.
const setValue = (app, selector, value) =>
  app.execute(
    `const element = document.querySelector(arguments[0]);
     if (!element) throw new Error('nothing matches ' + arguments[0]);
     const prototype = element instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
     Object.getOwnPropertyDescriptor(prototype, 'value').set.call(element, arguments[1]);
     element.dispatchEvent(new Event(element instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));`,
    selector,
    value,
  );
const valueOf = (app, selector) => app.execute('return document.querySelector(arguments[0])?.value ?? null;', selector);

// Types into the chip search as a user does and takes the highlighted row.
async function pickChip(app, search, name) {
  await app.execute('document.querySelector(".chip-select").focus();');
  focusWindow();
  await app.execute('document.querySelector(".chip-select").focus();');
  typeText(search);
  await waitFor(async () => (await texts(app, '.chip-item.active > span:first-child'))[0] === name, {
    what: `${name} highlighted`,
  });
  // The list hangs right under the field, as wide as the picker, its rows flush with its border.
  const box = await app.execute(
    `const box = (selector) => document.querySelector(selector).getBoundingClientRect();
     const [combo, field, list, row] = ['.chip-combo', '.chip-select', '.chip-list', '.chip-item'].map(box);
     return { gap: list.top - field.bottom, left: list.left - combo.left, width: list.width - combo.width,
              rowLeft: row.left - list.left, rowTop: row.top - list.top };`,
  );
  assert.deepEqual(box, { gap: 0, left: 0, width: 0, rowLeft: 1, rowTop: 1 });
  key('Return');
  await waitFor(async () => (await valueOf(app, '.chip-select')) === name, { what: `${name} picked` });
  await app.execute('document.querySelector(".chip-select").blur();');
}

const picked = (app, mux) =>
  app.execute(
    'return document.querySelector(`[data-node="${arguments[0]}"] .mux-input.picked`)?.dataset.input ?? null;',
    mux,
  );

describe('a new project from the wizard, then its settings form', () => {
  let app;
  let work;
  let dir;
  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'korvo-project-'));
    dir = join(work, 'blink');
    app = await startApp({ files: { 'state.json': JSON.stringify({ recent: [], flashOnly: false }) } });
  });
  after(async () => {
    await app?.close();
    rmSync(work, { recursive: true, force: true });
  });

  test('the wizard takes a folder, names the file after it and starts on the default chip', async () => {
    await clickButton(app, 'New Project…');
    await waitFor(() => exists(app, '.modal.wizard'), { what: 'the wizard' });
    await waitFor(async () => (await valueOf(app, '.chip-select')) === 'STM32F103C8Tx', { what: 'the catalog' });
    assert.equal(await text(app, '.modal > .hint .bad'), 'Choose a project directory');

    await app.ipc('plugin:automation|answer_dialog', { answer: dir });
    await clickButton(app, 'Browse…');
    await waitFor(async () => (await valueOf(app, '.modal label input')) === dir, { what: 'the chosen folder' });
    assert.equal(await valueOf(app, '.modal input[placeholder^="Filled in"]'), 'blink.kpj');
    assert.equal(
      await text(app, '.modal > .hint'),
      `blink.kpj and main.py will be written to ${dir} (an existing main.py stays as it is)`,
    );
  });

  test('the clock step draws the F1 and F4 trees, and starts over for another tree', async () => {
    await pickChip(app, 'f103rb', 'STM32F103RBTx');
    await clickButton(app, 'Next');
    await waitFor(() => exists(app, '.clock-tree'), { what: 'the clock tree' });
    assert.equal(await text(app, '.wizard-step'), '2 / 2 Clock Tree');
    assert.equal(await picked(app, 'sysclk'), 'hsi');
    await screenshot(app, 'project-wizard-clocks-f1.png');

    await clickButton(app, 'Back');
    await pickChip(app, 'f407vg', 'STM32F407VGTx');
    await clickButton(app, 'Next');
    await waitFor(() => exists(app, '.clock-box[data-node="m"]'), { what: 'the F4 tree' });
    assert.match(await text(app, '.hint.warn'), /^The new chip has another clock tree/);
    await screenshot(app, 'project-wizard-clocks-f4.png');

    await clickButton(app, 'Back');
    await pickChip(app, 'f103rb', 'STM32F103RBTx');
    await clickButton(app, 'Next');
    await waitFor(() => exists(app, '.clock-box[data-node="prediv"]'), { what: 'the F1 tree again' });
  });

  test('SYSCLK on the PLL at 72 MHz, and Create opens the new project with main.py', async () => {
    await click(app, '[data-node="sysclk"] .mux-input[data-input="pll"]');
    await waitFor(async () => (await picked(app, 'sysclk')) === 'pll', { what: 'the PLL picked' });
    assert.deepEqual(await texts(app, '.hint.bad'), ['PCLK1 must be at most 36 MHz, it is 72 MHz']);
    await setValue(app, '.clock-box[data-node="apb1"] select', '2');
    await waitFor(async () => (await texts(app, '.hint.bad')).length === 0, { what: 'the problems to clear' });
    assert.equal(await text(app, '.clock-box[data-node="SYSCLK"] .clock-hz'), '72 MHz');
    assert.equal(await text(app, '.clock-box[data-node="apb1"] .clock-hz'), 'PCLK1 36 MHz');
    await clickButton(app, 'Create');

    await waitFor(async () => (await text(app, '.tab.active .tab-label')) === 'main.py', { what: 'main.py open' });
    assert.equal(await exists(app, '.modal'), false);
    assert.equal(await text(app, '.project-name'), 'blink');
    assert.ok(existsSync(join(dir, 'main.py')));
    const kpj = readFileSync(join(dir, 'blink.kpj'), 'utf8');
    assert.match(kpj, /chip = "STM32F103RBTx"/);
    const written = ['use_hse = true', 'hse_value = 8000000', 'hse_pll_enable = true', 'hse_pll_mul = 9', 'apb1_div = 2'];
    for (const line of written) {
      assert.ok(kpj.includes(line), `${line} in\n${kpj}`);
    }
  });

  test('the form switches to an F4 chip, sets its clocks and a stack size, and saves', async () => {
    // A comment and a line of the user's own, which the form must keep.
    const kpjPath = join(dir, 'blink.kpj');
    writeFileSync(kpjPath, `# On the bench by the window\n${readFileSync(kpjPath, 'utf8')}`);
    await click(app, 'button[title="Project Settings"]');
    await waitFor(() => exists(app, '.settings-page .settings-nav'), { what: 'the project form' });
    await waitFor(async () => (await valueOf(app, '.chip-select')) === 'STM32F103RBTx', { what: 'the chip' });

    await pickChip(app, 'f407vg', 'STM32F407VGTx');
    await clickButton(app, 'Clock Tree');
    await waitFor(() => exists(app, '.clock-box[data-node="m"]'), { what: 'the F4 tree' });
    assert.match(await text(app, '.hint.warn'), /^The new chip has another clock tree/);
    await click(app, '[data-node="sysclk"] .mux-input[data-input="p"]');
    await setValue(app, '.clock-box[data-node="apb1"] select', '4');
    await setValue(app, '.clock-box[data-node="apb2"] select', '2');
    await waitFor(async () => !(await exists(app, '.settings-problems')), { what: 'no problems' });
    assert.equal(await text(app, '.clock-box[data-node="SYSCLK"] .clock-hz'), '168 MHz');
    await screenshot(app, 'project-form-clocks-f4.png');

    await clickButton(app, 'Build');
    await setValue(app, '.form-row label:first-child input', '4096');
    await waitFor(async () => (await text(app, '.tab.active .tab-close')) === '●', { what: 'the unsaved mark' });
    focusWindow();
    key('ctrl+s');
    await waitFor(async () => (await text(app, '.tab.active .tab-close')) === '×', { what: 'the saved tab' });

    const kpj = readFileSync(kpjPath, 'utf8');
    assert.ok(kpj.startsWith('# On the bench by the window\n'), kpj);
    assert.match(kpj, /chip = "STM32F407VGTx"/);
    for (const line of ['use_hse = true', 'hse_pll_enable = true', 'pll_m = 8', 'pll_n = 336', 'pll_p = 2', 'pll_q = 7',
      'apb1_div = 4', 'apb2_div = 2', 'stack_size = 4096']) {
      assert.ok(kpj.includes(line), `${line} in\n${kpj}`);
    }
    // The F1 keys are gone.
    assert.doesNotMatch(kpj, /hse_pll_mul|hse_pre_div/);
  });

  test('the form renames the project file', async () => {
    await clickButton(app, 'Chip');
    await setValue(app, '.settings-body .row input', 'led.kpj');
    await clickButton(app, 'Rename');
    await waitFor(() => existsSync(join(dir, 'led.kpj')), { what: 'led.kpj on disk' });
    assert.equal(existsSync(join(dir, 'blink.kpj')), false);
    await waitFor(async () => (await text(app, '.project-name')) === 'led', { what: 'the renamed project' });
    await waitFor(async () => (await text(app, '.settings-body .wizard-step')) === 'led.kpj', { what: 'the new form' });
    assert.match(readFileSync(join(dir, 'led.kpj'), 'utf8'), /stack_size = 4096/);
  });
});

// A project folder holding NAME.kpj with the given text and a main.py, and the program started with
// it as its recent project; stop() closes the program and removes the folder.
async function startWithProjectFile(name, text) {
  const work = mkdtempSync(join(tmpdir(), 'korvo-project-'));
  const dir = join(work, name);
  mkdirSync(dir);
  const kpjPath = join(dir, `${name}.kpj`);
  writeFileSync(kpjPath, text);
  writeFileSync(join(dir, 'main.py'), 'print(1)\n');
  const app = await startApp({ files: { 'state.json': JSON.stringify({ recent: [kpjPath], flashOnly: false }) } }).catch(
    (error) => {
      rmSync(work, { recursive: true, force: true });
      throw error;
    },
  );
  return {
    app,
    kpjPath,
    async stop() {
      await app.close();
      rmSync(work, { recursive: true, force: true });
    },
  };
}

describe('a hand-written project file with one setting changed in the form', () => {
  // Flags that hold blanks, comments, and an rcc table laid out by hand.
  const written = [
    '# Bench board: the vendor library lives in a folder with a blank',
    '[project]',
    'chip = "STM32F103C8Tx"',
    'entry = "main.py"',
    '',
    '[rcc]',
    'use_hse = true   # the 8 MHz crystal',
    'hse_value = 8_000_000',
    'hse_pll_enable = true',
    'hse_pll_mul = 9',
    'apb1_div = 2',
    '',
    '[build]',
    'debug = true',
    'c_flags = ["-DMSG=a b", "-I/home/u/my libs"]  # keep as they are',
    "ld_flags = ['-T my board.ld']",
    '',
  ].join('\n');
  let app;
  let kpjPath;
  let stop;
  before(async () => ({ app, kpjPath, stop } = await startWithProjectFile('bench', written)));
  after(() => stop?.());

  test('only debug flipped and saved: every other line stays byte for byte', async () => {
    await click(app, '.recent-row');
    await waitFor(async () => (await text(app, '.tab.active .tab-label')) === 'main.py', { what: 'the entry file' });
    await click(app, 'button[title="Project Settings"]');
    await waitFor(() => exists(app, '.settings-page .settings-nav'), { what: 'the project form' });
    // The clock tree is drawn once the catalog is in: the form then knows the file's clocks.
    await clickButton(app, 'Clock Tree');
    await waitFor(() => exists(app, '.clock-box[data-node="prediv"]'), { what: 'the F1 tree' });

    await clickButton(app, 'Build');
    const flags = await app.execute(
      'return [...document.querySelectorAll(".settings-body > label:not(.check) > input")].map((input) => input.value);',
    );
    assert.deepEqual(flags, ['"-DMSG=a b" "-I/home/u/my libs"', '"-T my board.ld"']);
    await click(app, '.settings-body .check input');
    await waitFor(async () => (await text(app, '.tab.active .tab-close')) === '●', { what: 'the unsaved mark' });
    focusWindow();
    key('ctrl+s');
    await waitFor(async () => (await text(app, '.tab.active .tab-close')) === '×', { what: 'the saved tab' });

    assert.equal(readFileSync(kpjPath, 'utf8'), written.replace('debug = true', 'debug = false'));
  });

  test('a comment added on disk meanwhile is not saved over without a yes', async () => {
    const outside = `# added by hand\n${readFileSync(kpjPath, 'utf8')}`;
    writeFileSync(kpjPath, outside);
    await click(app, '.settings-body .check input');
    await waitFor(async () => (await text(app, '.tab.active .tab-close')) === '●', { what: 'the unsaved mark' });
    const saveAndAnswer = (keyName) => {
      focusWindow();
      key('ctrl+s');
      const dialog = xdotool('search', '--sync', '--onlyvisible', '--name', '^File Changed on Disk$').split('\n')[0];
      xdotool('windowfocus', '--sync', dialog);
      key(keyName);
    };
    saveAndAnswer('Escape');
    // Had the Cancel written the tab, this second save would not ask.
    saveAndAnswer('Return');
    await waitFor(async () => (await text(app, '.tab.active .tab-close')) === '×', { what: 'the saved tab' });
    assert.equal(readFileSync(kpjPath, 'utf8'), written);
  });
});

describe('an F4 project file moved to an F1 chip in the form', () => {
  const written = [
    '# Motor board: a 25 MHz crystal',
    '[project]',
    'chip = "STM32F407VGTx"',
    'entry = "main.py"',
    '',
    '[rcc]',
    'use_hse = true',
    'hse_value = 25000000 # the crystal on the board',
    'hse_pll_enable = true',
    '# 25 MHz / 25 * 336 / 2 = 168 MHz',
    'pll_m = 25',
    'pll_n = 336',
    'pll_p = 2',
    'pll_q = 7',
    'ahb_div = 1',
    'apb1_div = 4 # the slow bus',
    'apb2_div = 2',
    '',
  ].join('\n');
  let app;
  let kpjPath;
  let stop;
  before(async () => ({ app, kpjPath, stop } = await startWithProjectFile('motor', written)));
  after(() => stop?.());

  test('the form, the notice and the saved file all keep the crystal and its comment', async () => {
    await click(app, '.recent-row');
    await waitFor(async () => (await text(app, '.tab.active .tab-label')) === 'main.py', { what: 'the entry file' });
    await click(app, 'button[title="Project Settings"]');
    await waitFor(() => exists(app, '.settings-page .settings-nav'), { what: 'the project form' });
    await clickButton(app, 'Clock Tree');
    await waitFor(() => exists(app, '.clock-box[data-node="pllm"], .clock-box[data-node="hse"]'), { what: 'the F4 tree' });
    await clickButton(app, 'Chip');
    await pickChip(app, 'f103c8', 'STM32F103C8Tx');
    await clickButton(app, 'Clock Tree');
    await waitFor(async () => ((await text(app, '.hint.warn')) ?? '').includes('the HSE crystal and the RTC clock are kept'), {
      what: 'the notice',
    });
    assert.equal(await valueOf(app, '[data-node="hse"] input'), '25');
    await waitFor(async () => (await text(app, '.tab.active .tab-close')) === '●', { what: 'the unsaved mark' });
    focusWindow();
    key('ctrl+s');
    await waitFor(async () => (await text(app, '.tab.active .tab-close')) === '×', { what: 'the saved tab' });

    const saved = readFileSync(kpjPath, 'utf8');
    assert.match(saved, /^chip = "STM32F103C8Tx"$/m);
    for (const kept of ['# Motor board: a 25 MHz crystal', 'hse_value = 25000000 # the crystal on the board']) {
      assert.ok(saved.includes(kept), `${kept} is kept in:\n${saved}`);
    }
    assert.doesNotMatch(saved, /^pll_[mnpq] =/m);
    assert.match(saved, /^use_hse = false$/m);
  });
});

// The clock step of an F4 chip with its problems listed is taller than a small window.
describe('the wizard in a window lower than it', () => {
  let app;
  let work;
  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'korvo-project-'));
    app = await startApp({ files: { 'state.json': JSON.stringify({ recent: [], flashOnly: false }) } });
    await clickButton(app, 'New Project…');
    await waitFor(async () => (await valueOf(app, '.chip-select')) === 'STM32F103C8Tx', { what: 'the catalog' });
    await app.ipc('plugin:automation|answer_dialog', { answer: join(work, 'tall') });
    await clickButton(app, 'Browse…');
    await waitFor(async () => (await valueOf(app, '.modal label input')) === join(work, 'tall'), { what: 'the folder' });
    await pickChip(app, 'f407vg', 'STM32F407VGTx');
    await clickButton(app, 'Next');
    await waitFor(() => exists(app, '.clock-box[data-node="m"]'), { what: 'the F4 tree' });
    // SYSCLK at 168 MHz with the buses undivided: PCLK1 and PCLK2 are both too fast.
    await click(app, '[data-node="sysclk"] .mux-input[data-input="p"]');
    await waitFor(async () => (await texts(app, '.modal .hint.bad')).length >= 2, { what: 'the problems' });
  });
  after(async () => {
    await app?.close();
    rmSync(work, { recursive: true, force: true });
  });

  // The program's default size, where the step may fit, and its minimum one, where it cannot.
  for (const [width, height, taller] of [
    [1280, 800, null],
    [900, 560, true],
  ]) {
    test(`at ${width}×${height} the actions stay in sight and the rest scrolls into view`, async () => {
      await app.session('POST', '/window/rect', { width, height });
      await waitFor(async () => (await app.execute('return innerWidth;')) === width, { what: 'the window size' });
      const sight = () =>
        app.execute(
          `const seen = (element) => {
             const box = element.getBoundingClientRect();
             const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
             return box.top >= 0 && box.bottom <= innerHeight && box.right <= innerWidth && element.contains(hit);
           };
           const buttons = [...document.querySelectorAll('.modal-actions button')];
           const lines = [...document.querySelectorAll('.modal .hint.bad')];
           const backdrop = document.querySelector('.modal-backdrop');
           return {
             buttons: buttons.map((button) => button.textContent + (seen(button) ? '' : ' hidden')),
             lastLine: seen(lines[lines.length - 1]),
             taller: backdrop.scrollHeight > backdrop.clientHeight,
           };`,
        );
      const shown = ['Cancel', 'Back', 'Create'];
      await app.execute('document.querySelector(".modal-backdrop").scrollTop = 0;');
      const top = await sight();
      if (taller !== null) assert.equal(top.taller, taller, 'the wizard is taller than the window');
      assert.deepEqual(top.buttons, shown, 'scrolled to the top');
      if (!top.taller) return;
      await app.execute('const b = document.querySelector(".modal-backdrop"); b.scrollTop = b.scrollHeight;');
      const end = await sight();
      assert.deepEqual(end.buttons, shown, 'scrolled to the end');
      assert.ok(end.lastLine, 'the last problem is in sight at the end');
    });
  }
});
