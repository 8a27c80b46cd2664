// Times bridge round trips inside the page through one WebDriver session on each program: 1000
// sequential and 1000 concurrent calls, best of a few rounds after a warm-up. The app is timed on
// two calls that touch no network: the shell's own `shell:path.app_data_dir` (answered on the main
// thread) and the `check_sign_in_status` command with no stored token (answered on the core's
// worker pool); the floor on its echo (answered on its worker thread).
// Prints one line per figure: "<name> <sequential ms> <concurrent ms>".
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../tests/e2e/package.json', import.meta.url));
const { Builder } = require('selenium-webdriver');

const CALLS = 1000;
const ROUNDS = Number(process.env.BENCH_BRIDGE_ROUNDS ?? 3);

async function session(browserName, binary) {
  const driver = await new Builder()
    .usingServer(process.env.BENCH_DRIVER_URL)
    .withCapabilities({ browserName, 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
    .build();
  await driver.manage().setTimeouts({ script: 300000 });
  return driver;
}

// `setup` runs once in the page and yields the argument `call` receives.
async function measure(driver, setup, call) {
  const result = await driver.executeAsyncScript(`
    const [calls, rounds, done] = arguments;
    (async () => {
      const arg = await (${setup})();
      const call = ${call};
      for (let i = 0; i < 50; i++) await call(arg);
      let sequential = Infinity, concurrent = Infinity;
      for (let r = 0; r < rounds; r++) {
        let t = performance.now();
        for (let i = 0; i < calls; i++) await call(arg);
        sequential = Math.min(sequential, performance.now() - t);
        t = performance.now();
        await Promise.all(Array.from({ length: calls }, () => call(arg)));
        concurrent = Math.min(concurrent, performance.now() - t);
      }
      done({ sequential, concurrent, sample: await call(arg) });
    })().catch((error) => done({ error: String(error) }));`, CALLS, ROUNDS);
  if (result.error !== undefined) throw new Error(`a bridge call failed: ${result.error}`);
  return result;
}

const line = (name, { sequential, concurrent }) =>
  console.log(`${name} ${sequential.toFixed(1)} ${concurrent.toFixed(1)}`);

const app = await session('brisvane', process.env.BENCH_APP);
try {
  line('app-shell', await measure(app, `async () => null`,
    `() => window.brisvane.invoke('shell:path.app_data_dir')`));
  const command = await measure(app, `() => window.brisvane.invoke('shell:path.app_data_dir')`,
    `(dir) => window.brisvane.invoke('check_sign_in_status', { app_data_dir: dir })`);
  if (command.sample !== false) throw new Error(`check_sign_in_status answered ${command.sample}`);
  line('app-command', command);
} finally {
  await app.quit().catch(() => {});
}

const floor = await session('floor', process.env.BENCH_FLOOR);
try {
  const echo = await measure(floor, `async () => null`,
    `() => window.webkit.messageHandlers.echo.postMessage('x')`);
  if (echo.sample !== 'x') throw new Error(`the floor echoed ${echo.sample}`);
  line('floor', echo);
} finally {
  await floor.quit().catch(() => {});
}
