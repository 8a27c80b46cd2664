// The screens as a screen reader and a keyboard meet them: the accessibility engine axe-core finds
// nothing on any screen of the real app, every text that appears while the student waits or
// answers sits in a live region, and the outcome of an answer takes the focus and comes into view.
// This file runs after the journeys, which may already have created the answer-reveal user.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { after, before, describe, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { closeApp, env, invoke, openApp, waitFor } from './lib/app.js';
import { button, PASSWORD, studentActions } from './lib/student.js';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const REVEAL_USER = 'zorp';

describe('screens a screen reader can follow', { skip: !env.E2E_PRACTICE && 'the practice service is not built' }, () => {
  let driver;
  const { find, onScreen, press, signIn, generateFirstQuestion, revealAnswer, submitAnswer, outcome } =
    studentActions(() => driver);

  before(async () => {
    driver = await openApp();
  });
  after(async () => { await closeApp(driver); });

  /** Runs axe-core in the page with its default rules and every WCAG 2.x A and AA rule besides;
   * answers the violations, one readable line per failing element. */
  async function axeViolations() {
    if (!(await driver.executeScript('return "axe" in window'))) await driver.executeScript(axeSource);
    const violations = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const wcag = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22a', 'wcag22aa'];
      const rules = axe.getRules(wcag).filter(({ tags }) => !tags.includes('deprecated') && !tags.includes('experimental'));
      axe.run(document, { rules: Object.fromEntries(rules.map(({ ruleId }) => [ruleId, { enabled: true }])) })
        .then(({ violations }) => done(violations.map(({ id, impact, help, nodes }) => ({
          id, impact, help,
          nodes: nodes.map(({ target, failureSummary }) => target.join(' ') + ': ' + failureSummary.replace(/\\s+/g, ' ')),
        }))), (error) => done([{ id: 'axe-error', impact: 'n/a', help: String(error), nodes: [] }]));`);
    return violations.map(({ id, impact, help, nodes }) => `${id} (${impact}): ${help}\n${nodes.map((n) => `    ${n}`).join('\n')}`);
  }

  /** How the element showing exactly `text` is announced: the role or aria-live of the nearest
   * live region holding it, or why it is not. */
  function liveRegionOf(text) {
    return driver.executeScript(
      `const text = arguments[0];
       const holder = [...document.querySelectorAll('#root *')].find((e) => e.textContent.trim() === text &&
         ![...e.children].some((c) => c.textContent.trim() === text));
       if (!holder) return 'not shown';
       const region = holder.closest('[role=status], [role=alert], [aria-live]:not([aria-live=off])');
       if (!region) return 'no live region';
       const role = region.getAttribute('role');
       return role === 'status' || role === 'alert' ? role : 'aria-live=' + region.getAttribute('aria-live');`,
      text,
    );
  }

  const go = (route) => driver.executeScript('location.hash = arguments[0]', `#${route}`);
  // Calls over the bridge are held in the page, never answered, so a screen stays as it is while
  // it waits; reloading the page lets calls through again.
  const holdCalls = () =>
    driver.executeScript("window.addEventListener('brisvane:call', (event) => event.stopImmediatePropagation(), true)");
  const reload = async () => {
    await driver.navigate().refresh();
    await waitFor(() => driver.executeScript('return document.readyState === "complete"'));
  };
  /** Generates the next question and waits until it is there to be answered. */
  const newQuestion = async () => {
    await press('Generate Question');
    await waitFor(async () => {
      const ready = await driver.findElements(button('Generate Question'));
      return ready.length === 1 && (await ready[0].isEnabled()) && (await driver.findElements(By.css('#answer-input:enabled'))).length === 1;
    });
  };
  // The error views' texts come from the service and the bridge: found by their element instead.
  const errorLines = {
    'progress, failed': By.xpath('//p[starts-with(., "Error: ")]'),
    'learn, failed': By.css('p.error'),
  };
  const shows = (text) => find(By.xpath(`//*[normalize-space()=${JSON.stringify(text)}]`));

  // Every screen in the order a new student meets it, each with the texts it announces.
  const screens = [
    ['sign-in', () => onScreen('/signin', 'Sign In'), []],
    ['sign-up', async () => { await press('Sign up'); await onScreen('/signup', 'Sign Up'); }, []],
    ['main menu, failed', async () => {
      await press('Cancel');
      await onScreen('/signin', 'Sign In');
      await go('/main');  // nothing is signed in: the account cannot be fetched
      await shows('Failed to load account');
    }, ['Failed to load account']],
    ['progress, failed', async () => { await go('/progress'); await find(errorLines['progress, failed']); }, []],
    ['learn, failed', async () => { await go('/learn'); await find(errorLines['learn, failed']); }, []],
    ['main menu, loading', async () => { await holdCalls(); await go('/main'); await shows('Loading account…'); }, ['Loading account…']],
    ['progress, loading', async () => { await go('/progress'); await shows('Loading...'); }, ['Loading...']],
    ['learn, loading', async () => { await go('/learn'); await shows('Loading topics…'); }, ['Loading topics…']],
    ['main menu', async () => {
      await reload();
      await go('/');
      await onScreen('/signin', 'Sign In');
      // The answer-reveal user, created here unless the journeys already have: a taken name only fails.
      await invoke(driver, 'handle_sign_up', { username: REVEAL_USER, password: PASSWORD, first_name: 'Zorp', last_name: 'Quill' });
      await signIn(REVEAL_USER, 'Zorp');
    }, []],
    ['settings', async () => { await press('Settings'); await onScreen('/settings', 'Settings'); }, []],
    ['learn, generating', async () => {
      await go('/main');
      await onScreen('/main', 'Welcome to Velquin Zorp');
      await press('Learn');
      await onScreen('/learn', 'Learn');
      await find(By.id('topic-select'));
      await holdCalls();
      await press('Generate Question');
      await shows('Generating…');
    }, ['Generating…']],
    ['learn with a question', async () => {
      await reload();
      await go('/main');
      await onScreen('/main', 'Welcome to Velquin Zorp');
      await generateFirstQuestion();
    }, []],
    ['learn, right answer', async () => {
      await submitAnswer(await revealAnswer());
      await waitFor(async () => (await outcome()) === 'Correct!');
    }, ['Correct!']],
    ['learn, wrong answer', async () => {
      await newQuestion();
      await submitAnswer('not the answer');
      await waitFor(async () => (await outcome()) === 'Incorrect.');
    }, ['Incorrect.']],
    ['progress', async () => { await go('/progress'); await find(By.css('table tbody tr')); }, []],
  ];

  test('axe-core finds nothing on any screen, and what appears is announced', async () => {
    const found = [];
    for (const [name, reach, announced] of screens) {
      await reach();
      const problems = await axeViolations();
      const mains = await driver.executeScript('return document.querySelectorAll("main, [role=main]").length');
      if (mains !== 1) problems.push(`${mains} main landmarks`);
      for (const text of announced) {
        const region = await liveRegionOf(text);
        if (!/^(status|alert|aria-live=)/.test(region)) problems.push(`"${text}": ${region}`);
      }
      if (errorLines[name]) {
        const text = await (await find(errorLines[name])).getText();
        const region = await liveRegionOf(text);
        if (region !== 'alert') problems.push(`"${text}": ${region}, not an alert`);
      }
      if (problems.length > 0) found.push(`${name}:\n  ${problems.join('\n  ')}`);
    }
    if (found.length > 0) assert.fail(`found on the screens:\n${found.join('\n')}`);
  });

  test('at 500 × 400 the outcome takes the focus from Submit Answer and is in view', async () => {
    await driver.manage().window().setRect({ width: 500, height: 400 });
    await waitFor(async () => (await driver.executeScript('return innerHeight')) <= 400);
    await go('/learn');
    await find(By.id('topic-select'));
    for (const [answer, text] of [[null, 'Correct!'], ['not the answer', 'Incorrect.']]) {
      await newQuestion();
      const input = await find(By.id('answer-input'));
      // The region the outcome will appear in is there before it.
      const [region = null] = await driver.findElements(By.css('.question-card [role=status], .question-card [aria-live]'));
      const typed = answer ?? (await revealAnswer());
      // A keyboard user: type, Tab to the button, press it with the space bar.
      await input.sendKeys(typed, Key.TAB, Key.SPACE);
      await waitFor(async () => (await outcome()) === text);
      const seen = await driver.executeScript(
        `const region = arguments[0];
         const shown = document.querySelector('.question-card .correct, .question-card .incorrect');
         const box = shown.getBoundingClientRect();
         // Scrolled to the nearest edge, the box may end a fraction of a pixel past it.
         return { focused: document.activeElement === shown, inRegion: region !== null && region.contains(shown),
                  inView: box.top >= 0 && box.bottom < innerHeight + 1 && box.left >= 0 && box.right <= innerWidth };`,
        region,
      );
      assert.deepEqual(seen, { focused: true, inRegion: true, inView: true }, text);
    }
  });
});
