// What a student does on the screens, found the way a person finds things: buttons by their text,
// fields by their placeholder, screens by their route and first-level heading.
import assert from 'node:assert/strict';
import { By } from 'selenium-webdriver';
import { waitFor } from './app.js';

export const PASSWORD = 'correct horse battery';

const literal = (text) => (text.includes('"') ? `'${text}'` : `"${text}"`);
export const button = (text) => By.xpath(`//button[normalize-space()=${literal(text)}]`);
export const field = (placeholder) => By.css(`input[placeholder=${literal(placeholder)}]`);

/** The actions on the app that `session()` drives (read at each call: the session may start later). */
export function studentActions(session) {
  /** The one element `locator` finds, once it is there. */
  async function find(locator) {
    let found;
    await waitFor(async () => (found = (await session().findElements(locator))[0]) !== undefined);
    return found;
  }

  /** Waits until the screen shows the first-level heading `text` at route `route`. */
  async function onScreen(route, text) {
    await waitFor(async () => {
      if (!(await session().getCurrentUrl()).endsWith(`#${route}`)) return false;
      // A screen that is re-rendering may replace its heading while it is being looked at.
      try {
        const headings = await session().findElements(By.css('h1'));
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
    await waitFor(async () => (await session().getCurrentUrl()).endsWith('#/main'), 5000).catch(() => press('Sign in'));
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

  /** The expected answer, read from the disclosure that the answer-reveal user is offered. */
  async function revealAnswer() {
    await (await find(By.xpath('//summary[normalize-space()="Show Answer"]'))).click();
    const reveal = await find(By.xpath('//details[summary[normalize-space()="Show Answer"]]/p'));
    let expected;
    await waitFor(async () => (expected = await reveal.getText()) !== '');
    return expected;
  }

  async function submitAnswer(text) {
    const input = await find(By.id('answer-input'));
    await input.clear();
    await input.sendKeys(text);
    await press('Submit Answer');
  }

  /** The outcome's text, or null when none is shown. */
  async function outcome() {
    const shown = await session().findElements(By.css('.question-card p.correct, .question-card p.incorrect'));
    return shown.length === 1 ? shown[0].getText() : null;
  }

  return { find, onScreen, fill, press, signUp, signIn, signOut, generateFirstQuestion, revealAnswer, submitAnswer, outcome };
}
