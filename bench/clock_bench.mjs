// Clock-tree figures, printed (no pass or fail): microseconds per evaluation of each family's tree
// and per conversion to the rcc table, as the page runs them on every keystroke in the clock editor.
// The page's own model modules are bundled and run in the program's web view (WebKit's engine),
// and in Node for comparison.
//
// usage: node bench/clock_bench.mjs [build dir]
//   GSETTINGS_BACKEND=memory xvfb-run -a -s "-screen 0 1920x1080x24" node bench/clock_bench.mjs build
// Without a korvo-studio binary in the build dir only the Node figures are printed.

import { existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = resolve(fileURLToPath(import.meta.url), '../..');
const ui = join(root, 'ui');
const build = resolve(process.argv[2] ?? join(root, 'build'));

const entry = `
import { evaluateClockTree } from ${JSON.stringify(join(ui, 'src/project/clockModel.ts'))};
import { familyOf } from ${JSON.stringify(join(ui, 'src/project/clockFamilies.ts'))};
import { testChip, testLimits } from ${JSON.stringify(join(ui, 'src/project/testCatalog.ts'))};

const cases = [
  ['F103 at 72 MHz (f1)', 'STM32F103C8Tx', 'STM32F103', { sysclk: 'pll', pllMul: 9, apb1: 2 }],
  ['F105 through PLL2 (f1_connectivity)', 'STM32F105RCTx', 'STM32F105_F107',
   { hse: 25000000, pll2PreDiv: 5, pll2Mul: 8, prediv1Src: 'pll2', preDiv: 5, sysclk: 'pll', apb1: 2 }],
  ['F407 at 168 MHz (f4)', 'STM32F407VGTx', 'STM32F407_F417', { sysclk: 'p', apb1: 4, apb2: 2 }],
  ['F429 at 180 MHz, over-drive (f4)', 'STM32F429ZITx', 'STM32F429_F439', { sysclk: 'p', apb1: 4, apb2: 2 }],
];

function timeUs(iterations, body) {
  let sink = 0;
  for (let i = 0; i < Math.min(iterations, 2000); i++) sink += body(i);
  const start = performance.now();
  for (let i = 0; i < iterations; i++) sink += body(i);
  const us = ((performance.now() - start) * 1000) / iterations;
  if (sink === -1) throw new Error('unreachable');
  return us;
}

export function run(iterations) {
  return cases.map(([name, chipName, line, change]) => {
    const limits = testLimits[line];
    const chip = testChip(chipName);
    const family = familyOf(limits);
    const tree = family.tree(limits, chip);
    // Each iteration changes the crystal, as typing in the HSE box does.
    const base = { ...family.initial(limits), ...change };
    const crystal = (i) => ({ ...base, hse: base.hse + (i % 2) * 1000000 });
    const evaluate = timeUs(iterations, (i) => {
      const values = crystal(i);
      const evaluation = evaluateClockTree(tree, values);
      return Object.keys(family.toRcc(values, evaluation, chip)).length;
    });
    const keystroke = timeUs(iterations, (i) => {
      const values = crystal(i);
      const fresh = family.tree(limits, chip);
      const evaluation = evaluateClockTree(fresh, values);
      return family.notes(evaluation, limits).length + Object.keys(family.toRcc(values, evaluation, chip)).length;
    });
    return { name, nodes: tree.nodes.length, evaluate, keystroke };
  });
}
`;

async function bundle() {
  const { build: viteBuild } = await import(pathToFileURL(join(ui, 'node_modules/vite/dist/node/index.js')).href);
  // Vite makes the entry a path under the root; the plugin answers for it.
  const id = '\0clock-bench-entry';
  const isEntry = (source) => source.endsWith('clock-bench-entry');
  const output = await viteBuild({
    configFile: false,
    root: ui,
    logLevel: 'silent',
    plugins: [
      {
        name: 'clock-bench-entry',
        resolveId: (source) => (isEntry(source) ? id : null),
        load: (source) => (source === id ? entry : null),
      },
    ],
    build: {
      write: false,
      minify: false,
      lib: { entry: 'clock-bench-entry', formats: ['iife'], name: 'clockBench', fileName: 'clock-bench' },
    },
  });
  const chunk = (Array.isArray(output) ? output[0] : output).output.find((file) => file.type === 'chunk');
  return chunk.code;
}

function print(engine, results) {
  console.log(`\n${engine}`);
  console.log('  tree                                   nodes  evaluate+toRcc  tree+evaluate+notes+toRcc');
  for (const { name, nodes, evaluate, keystroke } of results) {
    const us = (value) => `${value.toFixed(2).padStart(11)} µs`;
    console.log(`  ${name.padEnd(38)} ${String(nodes).padStart(5)}  ${us(evaluate)}  ${us(keystroke)}`);
  }
}

const iterations = 20000;
const code = await bundle();

// The page's modules expect a window; Node gets a bare one.
globalThis.window ??= globalThis;
print(`Node ${process.version}`, new Function(`${code}; return clockBench;`)().run(iterations));

const binary = join(build, 'korvo-studio');
if (existsSync(binary)) {
  process.env.KORVO_STUDIO_BINARY = binary;
  const { startApp } = await import('../tests/e2e/harness.mjs');
  const app = await startApp();
  try {
    const results = await app.execute(`${code}; return clockBench.run(arguments[0]);`, iterations);
    print('WebKit (the program\'s web view)', results);
  } finally {
    await app.close();
  }
} else {
  console.log(`\n(no ${binary}: WebKit figures skipped)`);
}
console.log('\nA frame is 16667 µs.');
