// A student's journeys through the real app and the practice service: first start, sign-up and
// sign-in, practising on the Learn screen, the Progress table, and sign-out. Each journey leaves a
// screenshot of where it ended.
import assert from 'node:assert/strict';
import { readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { closeApp, env, openApp, screenshot, waitFor } from './lib/app.js';

// The answer-reveal user of the page's default build.
const REVEAL_USER = 'zorp';
const PASSWORD = 'correct horse battery';

describe('a student using the app', { skip: !env.E2E_PRACTICE && 'the practice service is not built' }, () => {
  let driver;
  let topic;  // the topic the answer-reveal user practised

  // --- finding things the way a person does -------------------------------------------------

  const literal = (text) => (text.includes('"') ? `'${text}'` : `"${text}"`);
  const button = (text) => By.xpath(`//button[normalize-space()=${literal(text)}]`);
  const field = (placeholder) => By.css(`input[placeholder=${literal(placeholder)}]`);

  /** The one element `locator` finds, once it is there. */
  async function find(locator) {
    let found;
    await waitFor(async () => (found = (await driver.findElements(locator))[0]) !== undefined);
    return found;
  }

  /** Waits until the screen shows the first-level heading `text` at route `route`. */
  async function onScreen(route, text) {
    await waitFor(async () => {
      if (!(await driver.getCurrentUrl()).endsWith(`#${route}`)) return false;
      // A screen that is re-rendering may replace its heading while it is being looked at.
      try {
        const headings = await driver.findElements(By.css('h1'));
        return headings.length === 1 && (await headings[0].getText()) === text;
      } catch (error) {
        if (error.name === 'StaleElementReferenceError') return false;
        throw error;
      }
    });
  }

  async function fill(values) {
    for (const [placeholder, text] of Object.entries(values)) await (await find(field(placeholder))).sendKeys(text);
  }

  async function press(text) {
    await (await find(button(text))).click();
  }

  async function signUp(username, firstName, lastName) {
    await press('Sign up');
    await onScreen('/signup', 'Sign Up');
    await fill({ Username: username, Password: PASSWORD, 'First name': firstName, 'Last Name': lastName });
    await press('Sign Up');
    // Registration does not sign in: the gate runs again and lands on an empty sign-in form.
    await onScreen('/signin', 'Sign In');
    for (const placeholder of ['Username', 'Password']) {
      assert.equal(await (await find(field(placeholder))).getAttribute('value'), '', `${placeholder} starts empty`);
    }
  }

  async function signIn(username, firstName) {
    await fill({ Username: username, Password: PASSWORD });
    // The form resolves its data directory on entry; a press that comes before that only logs,
    // so a person who sees nothing happen presses once more.
    await press('Sign in');
    await waitFor(async () => (await driver.getCurrentUrl()).endsWith('#/main'), 5000).catch(() => press('Sign in'));
    await onScreen('/main', `Welcome to Velquin ${firstName}`);
  }

  async function signOut() {
    await press('Sign Out');
    await onScreen('/signin', 'Sign In');
  }

  /** Opens the Learn screen, checks its topic list and generates a question for the first topic. */
  async function generateFirstQuestion() {
    await press('Learn');
    await onScreen('/learn', 'Learn');
    const select = await find(By.id('topic-select'));
    const options = await select.findElements(By.css('option'));
    assert.ok(options.length > 0, 'the topic list is filled');
    const first = await options[0].getAttribute('value');
    assert.equal(await select.getAttribute('value'), first, 'the first topic is selected');
    await press('Generate Question');
    const card = await find(By.css('.question-card'));
    assert.match(await card.findElement(By.css('p')).getText(), /\S/, 'the card shows a question');
    return first;
  }

  async function submitAnswer(text) {
    const input = await find(By.id('answer-input'));
    await input.clear();
    await input.sendKeys(text);
    await press('Submit Answer');
  }

  async function outcome() {
    const shown = await driver.findElements(By.css('.question-card p.correct, .question-card p.incorrect'));
    return shown.length === 1 ? shown[0].getText() : null;
  }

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
    await (await find(By.xpath('//summary[normalize-space()="Show Answer"]'))).click();
    const reveal = await find(By.xpath('//details[summary[normalize-space()="Show Answer"]]/p'));
    let expected;
    await waitFor(async () => (expected = await reveal.getText()) !== '');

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
