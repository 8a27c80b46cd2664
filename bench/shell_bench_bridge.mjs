// Times 1000 sequential and 1000 concurrent bridge round trips inside the page, for the app
// (shell:path.app_data_dir, answered by the shell with no network) and the floor (an echo).
// Prints "app_sequential app_concurrent floor_sequential floor_concurrent" in milliseconds.
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
const { Builder } = require('selenium-webdriver');

const CALLS = 1000;

async function measure(browserName, binary, call) {
  const driver = await new Builder()
    .usingServer(process.env.BENCH_DRIVER_URL)
    .withCapabilities({ browserName, 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
    .build();
  try {
    await driver.manage().setTimeouts({ script: 120000 });
    return await driver.executeAsyncScript(`
      const [calls, done] = arguments;
      const call = ${call};
      (async () => {
        for (let i = 0; i < 20; i++) await call();  // warm-up
        let t = performance.now();
        for (let i = 0; i < calls; i++) await call();
        const sequential = performance.now() - t;
        t = performance.now();
        await Promise.all(Array.from({ length: calls }, call));
        done([sequential, performance.now() - t].map(Math.round));
      })();`, CALLS);
  } finally {
    await driver.quit().catch(() => {});
  }
}

const app = await measure('brisvane', process.env.BENCH_APP, `() => window.brisvane.invoke('shell:path.app_data_dir', {})`);
const floor = await measure('floor', process.env.BENCH_FLOOR, `() => window.webkit.messageHandlers.echo.postMessage('x')`);
console.log([...app, ...floor].join(' '));
