// Bridge calls that fail slowly, fast or never, while the page reloads and navigates: each is
// answered with its failure however long it took, never to a later page, and the app lives on.
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { closeApp, exitStatus, invoke, openApp, waitFor, windowsTitled, within } from './lib/app.js';

describe('calls that fail slowly', () => {
  // A peer that takes connections and never answers: the app's TLS handshake hangs until the peer
  // hangs up, HOLD_MS later, and the call then fails. WebKit drops its shared JavaScript context
  // after ten idle seconds, so each answer given after a hang-up comes after such a drop, as the
  // answer of a call against a frozen service does.
  const HOLD_MS = 13000;
  let peer;
  let driver;

  before(async () => {
    peer = createServer((socket) => {
      socket.on('error', () => {});
      setTimeout(() => socket.destroy(), HOLD_MS);
    });
    await new Promise((resolve) => peer.listen(0, '127.0.0.1', resolve));
    driver = await openApp([`BRISVANE_KNOWLEDGE_URL=https://127.0.0.1:${peer.address().port}`, '--automation']);
  });
  after(async () => {
    await closeApp(driver);
    peer.close();
  });

  const signUp = ['handle_sign_up', { first_name: 'Ada', last_name: 'Lovelace', username: 'ada', password: 'correct horse battery' }];
  const fast = ['shell:path.app_data_dir', {}];

  /** Starts `calls` in the page without waiting; their outcomes gather in window.outcomes. */
  async function start(calls) {
    await driver.executeScript(
      `window.outcomes ??= [];
       for (const [name, args] of arguments[0]) window.brisvane.invoke(name, args).then(
         (value) => window.outcomes.push({ name, ok: true, value }),
         (error) => window.outcomes.push({ name, ok: false, error, type: typeof error }));`,
      calls,
    );
  }

  /** The outcomes of this page's calls, once there are `count` of them. */
  async function outcomes(count) {
    let found;
    await waitFor(async () => (found = await driver.executeScript('return window.outcomes ?? []')).length >= count, 15000);
    return found;
  }

  function assertFailedWithText(outcome) {
    assert.equal(outcome.ok, false, JSON.stringify(outcome));
    assert.equal(outcome.type, 'string');
    assert.match(outcome.error, /\S/);
  }

  async function assertBridgeWorks() {
    const answer = await within(5000, invoke(driver, ...fast));
    assert.equal(answer.ok, true, JSON.stringify(answer));
  }

  test('are answered with their failure long after they were made, and the bridge works on', async () => {
    await start([signUp, signUp, signUp, fast]);
    // Nothing else crosses the bridge while the handshakes hang.
    await sleep(HOLD_MS);
    const answers = await outcomes(4);
    assert.deepEqual(answers.map(({ name }) => name), [fast[0], signUp[0], signUp[0], signUp[0]]);
    answers.slice(1).forEach(assertFailedWithText);
    await assertBridgeWorks();
  });

  test('owed to a page that has gone never reach its successor, whose own calls are answered', async () => {
    const reload = () => driver.navigate().refresh();
    const navigate = () => driver.get('brisvane://localhost/progress');
    for (const leave of [reload, navigate, reload]) {
      await start([signUp, signUp]);
      await sleep(1000);
      await leave();
      await waitFor(() => driver.executeScript('return document.readyState === "complete"'));
      await start([signUp]);
      await sleep(HOLD_MS);
      const answers = await outcomes(1);
      await sleep(1000);  // time for the old page's answers, which must not come here
      assert.equal((await outcomes(1)).length, 1);
      assertFailedWithText(answers[0]);
      await assertBridgeWorks();
    }
  });

  test('refused at once once the peer has gone, and the app lives on', async () => {
    await new Promise((resolve) => peer.close(resolve));
    await driver.executeScript('window.outcomes = []');
    await start([signUp, signUp]);
    (await outcomes(2)).forEach(assertFailedWithText);
    await assertBridgeWorks();
    assert.equal(windowsTitled('brisvane').length, 1);
  });

  test('closing the window with a call still owed ends the app with status 0', async () => {
    await start([signUp]);
    await sleep(500);
    await driver.close();
    assert.equal(await exitStatus(), 0);
  });
});
