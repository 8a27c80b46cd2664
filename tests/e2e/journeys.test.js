// A student's journeys through the real app and the practice service: first start, sign-up and
// sign-in, practising on the Learn screen, the Progress table, and sign-out. Each journey leaves a
// screenshot of where it ended.
import assert from 'node:assert/strict';
import { readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { closeApp, env, openApp, screenshot, waitFor } from './lib/app.js';
import { button, studentActions } from './lib/student.js';

// The answer-reveal user of the page's default build.
const REVEAL_USER = 'zorp';

describe('a student using the app', { skip: !env.E2E_PRACTICE && 'the practice service is not built' }, () => {
  let driver;
  let topic;  // the topic the answer-reveal user practised

  const { find, onScreen, press, signUp, signIn, signOut, generateFirstQuestion, revealAnswer, submitAnswer, outcome } =
    studentActions(() => driver);

  async function answerControlsEnabled() {
    return [await (await find(By.id('answer-input'))).isEnabled(), await (await find(button('Submit Answer'))).isEnabled()];
  }

  /** Saves a screenshot once the current screen has been painted (the first one may not be yet). */
  async function snapshot(name) {
    await driver.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));');
    await screenshot(driver, name);
  }

  // --- the journeys --------------------------------------------------------------------------

  const appDataDir = join(env.XDG_DATA_HOME, 'com.brisvane.app');

  before(async () => {
    // A first start: nothing signed in is stored for this user.
    for (const file of ['jwt.txt', 'refresh.txt']) rmSync(join(appDataDir, file), { force: true });
    driver = await openApp();
  });
  after(async () => { await closeApp(driver); });

  test('first start: the gate finds no sign-in and shows the sign-in screen', async () => {
    await onScreen('/signin', 'Sign In');
    await find(button('Sign in'));
    await find(button('Sign up'));
    await snapshot('signin');
  });

  test('sign up, pass the gate to sign-in, sign in and be greeted by first name', async () => {
    await signUp(`ada.${process.pid}`, 'Ada', 'Lovelace');
    await signIn(`ada.${process.pid}`, 'Ada');
    for (const text of ['Progress', 'Learn', 'Settings', 'Sign Out']) await find(button(text));
    await snapshot('main-menu');
  });

  test('a student other than the answer-reveal user is never shown the answer', async () => {
    await generateFirstQuestion();
    assert.equal((await driver.findElements(By.css('.question-card details'))).length, 0);
    await press('Home');
    await onScreen('/main', 'Welcome to Velquin Ada');
  });

  test('signing out goes through the gate back to the sign-in screen', async () => {
    await signOut();
  });

  test('learn: the answer-reveal user answers right, then wrong on the next question', async () => {
    await signUp(REVEAL_USER, 'Zorp', 'Quill');
    await signIn(REVEAL_USER, 'Zorp');
    topic = await generateFirstQuestion();

    // The disclosure is closed at first; opening it shows the expected answer.
    const expected = await revealAnswer();

    // Typed with other case and surrounding spaces, it still counts as the same answer.
    await submitAnswer(`  ${expected.toUpperCase()} `);
    await waitFor(async () => (await outcome()) === 'Correct!');
    assert.deepEqual(await answerControlsEnabled(), [false, false], 'a submitted answer is locked');
    await snapshot('learn');

    // A new question clears the answer and the outcome and unlocks the controls.
    await press('Generate Question');
    await waitFor(async () => (await find(button('Generate Question'))).isEnabled());
    assert.equal(await outcome(), null);
    assert.equal(await (await find(By.id('answer-input'))).getAttribute('value'), '');
    assert.deepEqual(await answerControlsEnabled(), [true, false], 'nothing typed yet: no submitting');

    await submitAnswer('not the answer');
    await waitFor(async () => (await outcome()) === 'Incorrect.');
    assert.deepEqual(await answerControlsEnabled(), [false, false]);
  });

  test('progress: the practised skill is listed with its estimate; Home leads back to the menu', async () => {
    await press('Home');
    await onScreen('/main', 'Welcome to Velquin Zorp');
    await press('Progress');
    await onScreen('/progress', 'Progress');
    const table = await find(By.css('table'));
    assert.deepEqual(
      await Promise.all((await table.findElements(By.css('thead th'))).map((cell) => cell.getText())),
      ['Skill Name', 'Progression'],
    );
    // The reports left while the outcomes were shown, several round trips ago: the row is there.
    const rows = await table.findElements(By.css('tbody tr'));
    const cells = await Promise.all(
      rows.map(async (row) => Promise.all((await row.findElements(By.css('td'))).map((cell) => cell.getText()))),
    );
    assert.equal(cells.length, 1, `one practised skill, got ${JSON.stringify(cells)}`);
    const [[skill, value]] = cells;
    assert.equal(skill, topic);
    assert.match(value, /^0\.\d\d$/);
    assert.ok(Number(value) > 0 && Number(value) < 1, `${value} lies strictly between 0 and 1`);
    await snapshot('progress');

    await press('Home');
    await onScreen('/main', 'Welcome to Velquin Zorp');
  });

  test('the app-data directory holds the two token files and nothing of the web view', async () => {
    assert.deepEqual(readdirSync(appDataDir).sort(), ['jwt.txt', 'refresh.txt']);
  });

  test('sign out from the main menu: the gate shows the sign-in screen again', async () => {
    await signOut();
  });
});
