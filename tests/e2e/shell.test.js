// The desktop shell end to end: window, served page, command bridge, permissions, origin
// isolation, navigation policy, exit status and the start-up failures.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { By } from 'selenium-webdriver';
import {
  closeApp,
  endLastLaunchedApp,
  env,
  exitStatus,
  invoke,
  lanesOf,
  openApp,
  screenshot,
  waitFor,
  webProcessesOf,
  windowsTitled,
  within,
} from './lib/app.js';

describe('the running app', () => {
  let driver;
  before(async () => { driver = await openApp(); });
  after(async () => { await closeApp(driver); });

  test('opens one window titled brisvane, 800×600, showing the host document at /', async () => {
    assert.deepEqual(windowsTitled('brisvane').map(({ width, height }) => [width, height]), [[800, 600]]);
    // The page may already have moved on to a route in the fragment; the document stays at /.
    assert.equal((await driver.getCurrentUrl()).split('#')[0], 'brisvane://localhost/');
    assert.deepEqual(await driver.executeScript('return [innerWidth, innerHeight]'), [800, 600]);
    assert.equal(await driver.executeScript('return document.querySelectorAll("#root").length'), 1);
    await screenshot(driver, 'shell-start');
  });

  test("WebDriver's own screenshot is a PNG of the whole 800×600 view", async () => {
    const png = Buffer.from(await within(20000, driver.takeScreenshot()), 'base64');
    assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], 'PNG signature');
    assert.equal(png.toString('latin1', 12, 16), 'IHDR');
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [800, 600]);
  });

  test('serves assets by path and the host document for any other path', async () => {
    const answers = await driver.executeAsyncScript(`
      const done = arguments[0];
      const style = document.querySelector('link[rel=stylesheet]').getAttribute('href');
      const get = async (path) => {
        const r = await fetch(path);
        return { path, status: r.status, type: r.headers.get('content-type'), text: await r.text() };
      };
      Promise.all([get(style), get('/learn'), get('/assets/'), get('/index.html')]).then(done);`);
    const [style, route, folder, host] = answers;
    assert.equal(style.status, 200);
    assert.match(style.type, /^text\/css/);
    assert.match(host.text, /<div id="root"><\/div>/);
    for (const fallback of [route, folder]) {
      assert.equal(fallback.text, host.text, `${fallback.path} answers with the host document`);
      assert.match(fallback.type, /^text\/html/);
    }
  });

  test('carries commands to the core: JSON results, failure texts as strings', async () => {
    const dir = await invoke(driver, 'shell:path.app_data_dir', {});
    assert.deepEqual(dir, { ok: true, value: `${env.XDG_DATA_HOME}/com.brisvane.app` });

    // No refresh token is stored under a fresh directory: the answer is the JSON boolean false.
    const status = await invoke(driver, 'check_sign_in_status', { app_data_dir: `${env.E2E_TMP}/fresh` });
    assert.deepEqual(status, { ok: true, value: false });

    for (const [name, args, mentions] of [
      ['check_sign_in_status', { appDataDir: '/tmp' }, /app_data_dir/],
      ['Check_sign_in_status', { app_data_dir: '/tmp' }, /Check_sign_in_status/],
      ['handle_update_progression', { app_data_dir: '/tmp', skill: 'x', correct: 'true' }, /correct/],
    ]) {
      const answer = await invoke(driver, name, args);
      assert.equal(answer.ok, false, `${name} is refused`);
      assert.equal(answer.type, 'string', `${name} rejects with a plain string`);
      assert.match(answer.error, mentions);
    }
  });

  test('carries the calls on a lane of their own: one stream socket between the web process and the app', async () => {
    assert.deepEqual(await invoke(driver, 'check_sign_in_status', { app_data_dir: `${env.E2E_TMP}/fresh` }),
      { ok: true, value: false });
    const app = Number(readFileSync(join(env.E2E_TMP, 'app-pids'), 'utf8').trim().split('\n').at(-1));
    assert.deepEqual(lanesOf(app).map(({ web }) => web), webProcessesOf(app));
  });

  test('carries a burst of calls from one task as one event and answers each exactly once, matched to its call', async () => {
    // Calls of several kinds made in three tasks, the later ones while the first are in flight:
    // values from the main thread and from the core's workers, refusals naming the call, and a
    // call whose arguments JSON cannot carry, which alone fails at once.
    const seen = await driver.executeAsyncScript(`
      const [fresh, done] = arguments;
      const events = { calls: 0, answers: 0 };
      document.addEventListener('brisvane:call', () => events.calls++);
      document.addEventListener('brisvane:answer', () => events.answers++);
      const kinds = [
        () => ['shell:path.app_data_dir', {}],
        () => ['check_sign_in_status', { app_data_dir: fresh }],
        (i) => ['no_such_command_' + i, {}],
        (i) => ['handle_update_progression', { app_data_dir: fresh, skill: 's' + i, correct: 'true' }],
        () => ['check_sign_in_status', { app_data_dir: 1n }],
      ];
      const settled = [];
      const burst = (from, count) => {
        for (let i = from; i < from + count; i++) {
          const [name, args] = kinds[i % kinds.length](i);
          settled[i] = window.brisvane.invoke(name, args).then(
            (value) => ({ i, ok: true, value }), (error) => ({ i, ok: false, error: String(error) }));
        }
      };
      burst(0, 300);
      setTimeout(() => burst(300, 200), 0);
      setTimeout(() => {
        burst(500, 100);
        Promise.all(settled).then((outcomes) => done({ outcomes, events }));
      }, 1);`, `${env.E2E_TMP}/fresh`);
    assert.equal(seen.outcomes.length, 600);
    const dir = `${env.XDG_DATA_HOME}/com.brisvane.app`;
    for (const outcome of seen.outcomes) {
      const { i } = outcome;
      const expect = [
        () => assert.deepEqual(outcome, { i, ok: true, value: dir }),
        () => assert.deepEqual(outcome, { i, ok: true, value: false }),
        () => assert.match(outcome.error, new RegExp(`no_such_command_${i}\\b`)),
        () => assert.match(outcome.error, /correct/),
        () => assert.match(outcome.error, /BigInt/),
      ][i % 5];
      expect();
    }
    assert.equal(seen.events.calls, 3, 'one event per task that made calls');
    assert.ok(seen.events.answers < 600, `answers arrive in batches (${seen.events.answers} events)`);
  });

  test('refuses shell facilities outside the grants and addresses outside the opener scope', async () => {
    const close = await invoke(driver, 'shell:window.close', {});
    assert.equal(close.type, 'string');
    assert.match(close.error, /not allowed/);
    const file = await invoke(driver, 'shell:opener.open', { address: 'file:///etc/passwd' });
    assert.match(file.error, /outside the opener's scope/);
    assert.equal(windowsTitled('brisvane').length, 1, 'the window is still open');
  });

  test('an iframe of another origin cannot reach the bridge', async () => {
    const seen = await driver.executeAsyncScript(`
      const done = arguments[0];
      window.addEventListener('message', (event) => done(event.data), { once: true });
      const frame = document.createElement('iframe');
      frame.sandbox = 'allow-scripts';
      frame.srcdoc = '<script>' +
        'let reach; try { reach = typeof parent.brisvane; } catch (e) { reach = "blocked"; }' +
        'const handlers = window.webkit && window.webkit.messageHandlers;' +
        'const bridge = Object.getOwnPropertyNames(window).filter((name) => /brisvane/i.test(name));' +
        // No relay listens in this frame: a call forged the way the page sends one goes nowhere.
        'let answered = false;' +
        'document.addEventListener("brisvane:answer", () => { answered = true; });' +
        'document.dispatchEvent(new CustomEvent("brisvane:call",' +
        ' { detail: "\\\\n1 " + JSON.stringify({ name: "shell:path.app_data_dir", args: {} }) }));' +
        'setTimeout(() => parent.postMessage({ origin: origin, own: typeof window.brisvane, top: reach,' +
        ' handler: !!(handlers && handlers.brisvane), bridge, answered }, "*"), 300);' +
        '<' + '/script>';
      document.body.append(frame);`);
    assert.deepEqual(seen, { origin: 'null', own: 'undefined', top: 'blocked', handler: false, bridge: [], answered: false });
    // The page's own window holds the bridge's invoke and nothing else of it.
    assert.deepEqual(await driver.executeScript(
      'return Object.getOwnPropertyNames(window).filter((name) => /brisvane/i.test(name))'), ['brisvane']);
  });

  test('links to outside addresses never take the window off the app', async () => {
    await driver.executeScript(`
      for (const [id, target] of [['plain', ''], ['blank', '_blank']]) {
        const a = Object.assign(document.createElement('a'),
          { id, href: 'https://example.invalid/', target, textContent: id });
        document.body.prepend(a, document.createElement('br'));
      }`);
    await driver.findElement(By.id('plain')).click();
    await driver.findElement(By.id('blank')).click();
    await driver.executeScript('location.href = "https://example.invalid/"');
    await sleep(500);
    assert.equal((await driver.getCurrentUrl()).split('#')[0], 'brisvane://localhost/');
    assert.equal((await driver.getAllWindowHandles()).length, 1);
    await screenshot(driver, 'shell-links');
  });

  test('closing the window ends the app with status 0', async () => {
    await driver.close();
    assert.equal(await exitStatus(), 0);
  });
});

describe('the opener', () => {
  test('starts the desktop\'s handler without the settings the app made for its own web engine', async (t) => {
    // A handler for https addresses that records the environment it was started with.
    const dir = join(env.E2E_TMP, 'opener-handler');
    const record = join(dir, 'environment');
    mkdirSync(join(dir, 'applications'), { recursive: true });
    writeFileSync(join(dir, 'record-env'), `#!/bin/sh\nenv > '${record}.part' && mv '${record}.part' '${record}'\n`);
    chmodSync(join(dir, 'record-env'), 0o755);
    writeFileSync(join(dir, 'applications', 'record-env.desktop'), '[Desktop Entry]\nType=Application\n'
      + `Name=record-env\nExec=${join(dir, 'record-env')} %u\nMimeType=x-scheme-handler/https;\n`);
    writeFileSync(join(dir, 'applications', 'mimeapps.list'),
      '[Default Applications]\nx-scheme-handler/https=record-env.desktop\n');
    const driver = await openApp([`XDG_DATA_DIRS=${dir}`, '--automation']);
    t.after(() => closeApp(driver));
    // The app's own web process runs with the engine's settings...
    const [web] = webProcessesOf(Number(readFileSync(join(env.E2E_TMP, 'app-pids'), 'utf8').trim().split('\n').at(-1)));
    assert.match(readFileSync(`/proc/${web}/environ`, 'latin1'), /(^|\0)JSC_useDFGJIT=0\0/);
    // ...which the handler the opener starts does not inherit.
    const opened = await invoke(driver, 'shell:opener.open', { address: 'https://example.invalid/' });
    assert.equal(opened.ok, true, opened.error);
    await waitFor(() => existsSync(record), 10000);
    const handed = readFileSync(record, 'utf8');
    assert.match(handed, /^XDG_DATA_DIRS=/m, 'the handler got the rest of the environment');
    assert.doesNotMatch(handed, /^JSC_/m, 'the handler inherited the JavaScript engine\'s settings');
  });
});

describe('start-up', () => {
  test('a second instance runs beside the first with its own window, and neither complains', async (t) => {
    await waitFor(() => windowsTitled('brisvane').length === 0);  // earlier apps have gone
    const apps = [0, 1].map(() => spawn(env.E2E_APP, [], { stdio: ['ignore', 'ignore', 'pipe'] }));
    const stderr = apps.map((app) => {
      const text = [];
      app.stderr.on('data', (chunk) => text.push(chunk));
      return text;
    });
    t.after(() => apps.forEach((app) => app.kill()));
    await waitFor(() => windowsTitled('brisvane').length === 2, 20000);
    // The shell writes to stderr only when something is wrong (for one, no web-page sandbox).
    for (const text of stderr) assert.doesNotMatch(Buffer.concat(text).toString(), /^brisvane:/m);
  });

  test('without --automation the page is drawn in software, with no GL driver in the app\'s own process', async (t) => {
    await waitFor(() => windowsTitled('brisvane').length === 0);  // earlier apps have gone
    const app = spawn(env.E2E_APP, [], { stdio: 'ignore' });
    t.after(() => app.kill());
    // The sign-in screen's text, drawn with anti-aliasing, has many more colours than a blank view.
    const colours = () => {
      const [window] = windowsTitled('brisvane');
      if (!window) return 0;
      try {
        return Number(execFileSync('convert', [`x:${window.id}`, '-format', '%k', 'info:'], { encoding: 'utf8' }));
      } catch {
        return 0;  // the window went away or was not drawn yet
      }
    };
    await waitFor(() => colours() > 50, 30000);
    const drivers = new Set(readFileSync(`/proc/${app.pid}/maps`, 'utf8').match(/\S*(_dri\.so|libLLVM)\S*/g));
    assert.deepEqual([...drivers], [], 'the app\'s own process loaded a GL driver');
  });

  test('without --automation no WebDriver session can take the window', async () => {
    await assert.rejects(openApp([]), /SessionNotCreated|capabilities/i);
    endLastLaunchedApp();
  });

  test('failures before the window end with status 101, one line on stderr and no window', async () => {
    await waitFor(() => windowsTitled('brisvane').length === 0);  // earlier apps have gone
    // The program alone, without the folder of its web-process module beside it.
    const lonely = join(env.E2E_TMP, 'lonely', 'bin', 'brisvane');
    mkdirSync(join(env.E2E_TMP, 'lonely', 'bin'), { recursive: true });
    copyFileSync(env.E2E_APP, lonely);
    chmodSync(lonely, 0o755);
    const cases = [
      ['a context that cannot be built', env.E2E_APP_WITHOUT_PAGE, {}, /application context failed during creation/],
      ['settings that are refused', env.E2E_APP, { BRISVANE_KNOWLEDGE_URL: 'http://localhost:1' }, /BRISVANE_KNOWLEDGE_URL/],
      ['no display to open the window on', env.E2E_APP, { DISPLAY: '', WAYLAND_DISPLAY: '' }, /error while running application/],
      ['no bridge module beside the program', lonely, {}, /command bridge's module .* is missing/],
    ];
    for (const [what, app, extra, message] of cases) {
      const run = spawnSync(app, [], { env: { ...process.env, ...extra }, encoding: 'utf8', timeout: 20000 });
      assert.equal(run.status, 101, what);
      assert.match(run.stderr, message, what);
      assert.equal(run.stderr.trim().split('\n').length, 1, `${what}: one line`);
      assert.equal(windowsTitled('brisvane').length, 0, `${what}: no window`);
    }
  });
});

describe('a web process that crashes', () => {
  /** Starts the app without a driver (a crash ends any WebDriver session), collecting its stderr. */
  function startApp(t) {
    const app = spawn(env.E2E_APP, [], { stdio: ['ignore', 'ignore', 'pipe'] });
    t.after(() => app.kill());
    const stderr = [];
    app.stderr.on('data', (chunk) => stderr.push(chunk));
    return { app, stderr: () => Buffer.concat(stderr).toString() };
  }

  /** Kills the app's next web process, once it has settled: WebKitGTK 2.50 aborts the whole app
   * when a sandboxed web process dies before it has reported its process id. The settling wait can
   * go once WebKitGTK outlives such an early death. */
  async function crashPage(app, killed) {
    let victim;
    await waitFor(() => ([victim] = webProcessesOf(app.pid).filter((pid) => !killed.includes(pid))).length === 1, 30000);
    await sleep(2000);
    killed.push(victim);
    process.kill(victim, 'SIGKILL');
  }

  test('has its page reloaded in a new web process with a lane of its own, and the app lives on', async (t) => {
    const { app, stderr } = startApp(t);
    const killed = [];
    await crashPage(app, killed);
    await waitFor(() => webProcessesOf(app.pid).some((pid) => !killed.includes(pid)), 30000);
    // The app holds one lane, to the new process: the crashed one's has gone with it.
    await waitFor(() => {
      const lanes = lanesOf(app.pid);
      return lanes.length === 1 && !killed.includes(lanes[0].web);
    }, 30000);
    assert.equal(app.exitCode, null);
    assert.equal(windowsTitled('brisvane').length, 1);
    assert.doesNotMatch(stderr(), /^brisvane:/m);
  });

  test('that keeps crashing ends the app with status 101 and one line on stderr', async (t) => {
    const { app, stderr } = startApp(t);
    const killed = [];
    // Three crashes within a minute are reloaded; the fourth ends the app.
    for (let crash = 0; crash < 4; ++crash) await crashPage(app, killed);
    await waitFor(() => app.exitCode !== null, 20000);
    assert.equal(app.exitCode, 101);
    // The app's own lines; a sandboxed web process may add GLib warnings of its own.
    const lines = stderr().split('\n').filter((line) => line.startsWith('brisvane'));
    assert.equal(lines.length, 1, stderr());
    assert.match(lines[0], /^brisvane: .*crashed .*giving up$/);
  });
});
