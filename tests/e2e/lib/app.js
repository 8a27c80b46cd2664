// Helpers shared by the journeys: a WebDriver session on the app, bridge calls from the page,
// screenshots, and a look at the X server's windows.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Builder } from 'selenium-webdriver';

export const env = process.env;

/** Starts the app through the launcher with automation on and waits for its page to load. */
export async function openApp(args = ['--automation']) {
  rmSync(env.E2E_EXIT_STATUS, { force: true });
  const driver = await new Builder()
    .usingServer(env.E2E_DRIVER_URL)
    .withCapabilities({
      browserName: 'brisvane',
      'webkitgtk:browserOptions': { binary: env.E2E_LAUNCHER, args },
    })
    .build();
  await driver.manage().setTimeouts({ script: 15000 });
  await waitFor(() => driver.executeScript('return document.readyState === "complete"'));
  return driver;
}

/** Ends the session; the app may already have gone. */
export async function closeApp(driver) {
  await driver.quit().catch(() => {});
}

/** Calls window.brisvane.invoke in the page: { ok, value } or { ok: false, error, type }. */
export function invoke(driver, name, args) {
  return driver.executeAsyncScript(
    `const [name, args, done] = arguments;
     window.brisvane.invoke(name, args).then(
       (value) => done({ ok: true, value }),
       (error) => done({ ok: false, error, type: typeof error }));`,
    name,
    args,
  );
}

/** Saves the app's window as the X server shows it, title bar and all; WebDriver's own screenshot
 * (checked in shell.test.js) shows only the view. */
export async function screenshot(driver, journey) {
  await driver.executeAsyncScript('requestAnimationFrame(() => requestAnimationFrame(arguments[0]))');
  const [window] = windowsTitled('brisvane');
  if (!window) throw new Error(`no app window to take the ${journey} screenshot of`);
  execFileSync('import', ['-window', window.id, join(env.E2E_SCREENSHOTS, `${journey}.png`)]);
}

/** Top-level X windows titled exactly `title`, mapped, with their sizes. */
export function windowsTitled(title) {
  const tree = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  const windows = [];
  for (const match of tree.matchAll(/^\s+(0x[0-9a-f]+) "([^"]*)": .*?\s(\d+)x(\d+)\+/gm)) {
    if (match[2] !== title) continue;
    let info;
    try {
      info = execFileSync('xwininfo', ['-id', match[1]], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    } catch {
      continue;  // the window went away between the two looks
    }
    if (!/Map State: IsViewable/.test(info)) continue;
    windows.push({ id: match[1], width: Number(match[3]), height: Number(match[4]) });
  }
  return windows;
}

/** Ends the app the launcher started last (a driver that failed to take it leaves it running). */
export function endLastLaunchedApp() {
  const pids = readFileSync(join(env.E2E_TMP, 'app-pids'), 'utf8').trim().split('\n');
  try {
    process.kill(Number(pids.at(-1)), 'SIGTERM');
  } catch {
    // already gone
  }
}

/** The web processes of the app with process id `app`: its WebKitWebProcess descendants (the
 * sandbox puts bubblewrap between them). */
export function webProcessesOf(app) {
  const table = execFileSync('ps', ['-e', '-o', 'pid=,ppid=,comm='], { encoding: 'utf8' });
  const processes = [...table.matchAll(/^\s*(\d+)\s+(\d+)\s+(.*)$/gm)].map(([, pid, parent, name]) => ({
    pid: Number(pid),
    parent: Number(parent),
    name,
  }));
  const family = new Set([app]);
  for (let grown = true; grown; ) {
    grown = false;
    for (const { pid, parent } of processes) {
      if (!family.has(parent) || family.has(pid)) continue;
      family.add(pid);
      grown = true;
    }
  }
  // The kernel keeps 15 characters of a process's name.
  return processes.filter(({ pid, name }) => family.has(pid) && name === 'WebKitWebProces').map(({ pid }) => pid);
}

/** The bridge's lanes of the app with process id `app`: the stream sockets held by one of its web
 * processes alone whose other ends the app's own process alone holds (sockets its processes share,
 * such as inherited standard streams, are no lanes), each as { web, inode }; read with `ss`. */
export function lanesOf(app) {
  const webs = webProcessesOf(app);
  const sockets = execFileSync('ss', ['-x', '-a', '-p', '-H'], { encoding: 'utf8' }).split('\n')
    .map((line) => line.trim().split(/\s+/))
    .filter((fields) => fields[0] === 'u_str')
    .map((fields) => ({
      inode: fields[5],
      peer: fields[7],
      holders: [...new Set([...fields.slice(8).join(' ').matchAll(/pid=(\d+)/g)].map(([, pid]) => Number(pid)))],
    }));
  const holdersOf = new Map(sockets.map(({ inode, holders }) => [inode, holders]));
  return sockets
    .filter(({ holders, peer }) => holders.length === 1 && webs.includes(holders[0])
      && holdersOf.get(peer)?.length === 1 && holdersOf.get(peer)[0] === app)
    .map(({ inode, holders: [web] }) => ({ web, inode }));
}

/** The app's exit status once the launcher has recorded it. */
export async function exitStatus() {
  await waitFor(() => existsSync(env.E2E_EXIT_STATUS));
  return Number(readFileSync(env.E2E_EXIT_STATUS, 'utf8').trim());
}

/** `promise`, or a failure once `ms` have passed (a command that never completes fails the test). */
export function within(ms, promise) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

export async function waitFor(condition, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${condition}`);
    await sleep(50);
  }
}
