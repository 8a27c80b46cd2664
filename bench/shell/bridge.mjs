// Times bridge round trips inside the page through a WebDriver session on each program: 1000
// sequential and 1000 concurrent calls. Both programs stay open and take turns, within each round
// and round after round, so that changing load on the shared machine hits both alike; each figure
// is the median of the rounds, after a warm-up. The app is timed on two calls that touch no network: the shell's own
// `shell:path.app_data_dir` (answered on the main thread) and the `check_sign_in_status` command
// with no stored token (answered on the core's worker pool); the floor on its echo (answered on
// its worker thread).
// Prints one line per figure: "<name> <sequential ms> <concurrent ms> <rounds: seq/conc ...>".
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../tests/e2e/package.json', import.meta.url));
const { Builder } = require('selenium-webdriver');

const CALLS = 1000;
const ROUNDS = Number(process.env.BENCH_BRIDGE_ROUNDS ?? 7);

async function session(driverUrl, browserName, binary) {
  const driver = await new Builder()
    .usingServer(driverUrl)
    .withCapabilities({ browserName, 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
    .build();
  await driver.manage().setTimeouts({ script: 300000 });
  return driver;
}

// Installs `call` in the page as window.benchCalls[key], warms it up and answers one sample
// result; `setup` runs once first and yields the argument `call` receives.
async function install(driver, key, setup, call) {
  const result = await driver.executeAsyncScript(`
    const [key, done] = arguments;
    (async () => {
      const arg = await (${setup})();
      const call = ${call};
      window.benchCalls = { ...window.benchCalls, [key]: () => call(arg) };
      for (let i = 0; i < 200; i++) await window.benchCalls[key]();
      done({ sample: await window.benchCalls[key]() });
    })().catch((error) => done({ error: String(error) }));`, key);
  if (result.error !== undefined) throw new Error(`a bridge call failed: ${result.error}`);
  return result.sample;
}

// `calls` calls one after another, or all at once; answers the milliseconds taken in the page.
async function timed(driver, key, calls, mode) {
  const result = await driver.executeAsyncScript(`
    const [key, calls, mode, done] = arguments;
    const call = window.benchCalls[key];
    (async () => {
      const t = performance.now();
      if (mode === 'sequential') for (let i = 0; i < calls; i++) await call();
      else await Promise.all(Array.from({ length: calls }, () => call()));
      done({ ms: performance.now() - t });
    })().catch((error) => done({ error: String(error) }));`, key, calls, mode);
  if (result.error !== undefined) throw new Error(`a bridge call failed: ${result.error}`);
  return result.ms;
}

// One round. The sequential calls go in slices that the programs take in turn, so that a burst
// of load on the machine lands on all of them alike; the concurrent calls go as one burst each.
async function round(figures) {
  const slices = 10;
  const sequential = new Map(figures.map((figure) => [figure, 0]));
  for (let s = 0; s < slices; s++) {
    for (const figure of figures) {
      sequential.set(figure, sequential.get(figure) + await timed(figure.driver, figure.name, CALLS / slices, 'sequential'));
    }
  }
  for (const figure of figures) {
    figure.rounds.push({
      sequential: sequential.get(figure),
      concurrent: await timed(figure.driver, figure.name, CALLS, 'concurrent'),
    });
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];

const figures = [
  { name: 'floor', exe: process.env.BENCH_FLOOR, driverUrl: process.env.BENCH_FLOOR_DRIVER, browser: 'floor', setup: 'async () => null',
    call: `() => window.webkit.messageHandlers.echo.postMessage('x')`, expect: 'x' },
  { name: 'app-shell', exe: process.env.BENCH_APP, driverUrl: process.env.BENCH_APP_DRIVER, browser: 'brisvane', setup: 'async () => null',
    call: `() => window.brisvane.invoke('shell:path.app_data_dir')` },
  { name: 'app-command', exe: process.env.BENCH_APP, driverUrl: process.env.BENCH_APP_DRIVER, browser: 'brisvane',
    setup: `() => window.brisvane.invoke('shell:path.app_data_dir')`,
    call: `(dir) => window.brisvane.invoke('check_sign_in_status', { app_data_dir: dir })`, expect: false },
];

const drivers = [];
try {
  const byExe = new Map();
  for (const figure of figures) {
    if (!byExe.has(figure.exe)) {
      byExe.set(figure.exe, await session(figure.driverUrl, figure.browser, figure.exe));
      drivers.push(byExe.get(figure.exe));
    }
    figure.driver = byExe.get(figure.exe);
    figure.rounds = [];
    const sample = await install(figure.driver, figure.name, figure.setup, figure.call);
    if ('expect' in figure && sample !== figure.expect) {
      throw new Error(`${figure.name} answered ${JSON.stringify(sample)}`);
    }
  }
  for (let r = 0; r < ROUNDS; r++) await round(figures);
} finally {
  for (const driver of drivers) await driver.quit().catch(() => {});
}

for (const { name, rounds } of figures) {
  const seq = rounds.map((r) => r.sequential);
  const conc = rounds.map((r) => r.concurrent);
  console.log(`${name} ${median(seq).toFixed(1)} ${median(conc).toFixed(1)} ` +
    rounds.map((r) => `${r.sequential.toFixed(0)}/${r.concurrent.toFixed(0)}`).join(' '));
}
