import { screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import {
  appDataDir,
  getAccountDetails,
  handleFetchTopics,
  handleGenerateQuestion,
  handleUpdateProgression,
  type Info,
  type QuestionPair,
} from '../shell';
import { deferred, numberedAppDataDirs, renderAt } from '../test/harness';

vi.mock('../shell');

const student: Info = { first_name: 'Ada', last_name: 'Lovelace', username: 'ada' };
const capital: QuestionPair = { question: 'What is the capital of <b>France</b>?', answer: 'Paris' };

async function renderLearn({ topics = ['geography', 'algebra'], account = student } = {}) {
  numberedAppDataDirs();
  vi.mocked(handleFetchTopics).mockResolvedValue(topics);
  vi.mocked(getAccountDetails).mockResolvedValue(account);
  vi.mocked(handleUpdateProgression).mockResolvedValue(undefined);
  const rendered = renderAt('/learn');
  await screen.findByLabelText('Select a topic:');
  return rendered;
}

const generateButton = () => screen.getByRole('button', { name: /^(Generate Question|Generating…)$/ });
const answerInput = () => screen.getByLabelText('Your answer:');
const submitButton = () => screen.getByRole('button', { name: 'Submit Answer' });

/** Generates a question on the shown screen and waits for it. */
async function generate(user: ReturnType<typeof renderAt>['user'], pair: QuestionPair = capital) {
  vi.mocked(handleGenerateQuestion).mockResolvedValueOnce(pair);
  await user.click(generateButton());
  await screen.findByText(pair.question);
}

describe('Learn screen', () => {
  it('loads the topics, then the account with the same directory, and selects the first topic', async () => {
    numberedAppDataDirs();
    const topics = deferred<string[]>();
    vi.mocked(handleFetchTopics).mockReturnValue(topics.promise);
    vi.mocked(getAccountDetails).mockResolvedValue(student);
    renderAt('/learn');
    expect(screen.getByRole('heading', { level: 1, name: 'Learn' })).toBeInTheDocument();
    expect(screen.getByText('Loading topics…')).toBeInTheDocument();
    await waitFor(() => expect(handleFetchTopics).toHaveBeenCalledWith('/data/1'));
    expect(getAccountDetails).not.toHaveBeenCalled();

    topics.resolve(['geography', 'algebra']);
    const select = await screen.findByLabelText('Select a topic:');
    expect(select).toHaveAttribute('id', 'topic-select');
    expect(select).toHaveValue('geography');
    expect(within(select).getAllByRole('option').map((o) => [o.getAttribute('value'), o.textContent])).toEqual([
      ['geography', 'geography'],
      ['algebra', 'algebra'],
    ]);
    expect(getAccountDetails).toHaveBeenCalledWith('/data/1');
    expect(generateButton()).toHaveTextContent('Generate Question');
    expect(generateButton()).toBeEnabled();
    expect(screen.getByRole('button', { name: 'Home' })).toBeEnabled();
    expect(screen.queryByRole('heading', { level: 2 })).toBeNull();
  });

  it('keeps Generate Question disabled with no topics', async () => {
    await renderLearn({ topics: [] });
    expect(screen.queryAllByRole('option')).toHaveLength(0);
    expect(generateButton()).toBeDisabled();
  });

  it.each([
    ['topics', () => vi.mocked(handleFetchTopics).mockRejectedValue('error sending request for url (https://q/modules)')],
    ['account', () => vi.mocked(getAccountDetails).mockRejectedValue('Post error: Failed to recieve account information: x')],
  ])('shows a failed %s fetch as the only content, with no button', async (what, fail) => {
    numberedAppDataDirs();
    vi.mocked(handleFetchTopics).mockResolvedValue(['geography']);
    vi.mocked(getAccountDetails).mockResolvedValue(student);
    fail();
    renderAt('/learn');
    const error = await waitFor(() => {
      const shown = document.querySelector('p.error');
      expect(shown).not.toBeNull();
      return shown!;
    });
    expect(error.textContent).toMatch(what === 'topics' ? /^error sending request/ : /^Post error: /);
    expect(screen.queryByRole('button')).toBeNull();
    expect(screen.queryByRole('combobox')).toBeNull();
    if (what === 'topics') expect(getAccountDetails).not.toHaveBeenCalled();
  });

  it('generates for the selected topic with a fresh directory, showing Generating… meanwhile', async () => {
    const { user } = await renderLearn();
    const pair = deferred<QuestionPair>();
    vi.mocked(handleGenerateQuestion).mockReturnValue(pair.promise);
    await user.selectOptions(screen.getByLabelText('Select a topic:'), 'algebra');
    await user.click(generateButton());
    expect(generateButton()).toHaveTextContent('Generating…');
    expect(generateButton()).toBeDisabled();
    expect(screen.getByLabelText('Select a topic:')).toBeEnabled();
    await waitFor(() => expect(handleGenerateQuestion).toHaveBeenCalledWith('/data/2', 'algebra'));

    pair.resolve(capital);
    const card = (await screen.findByRole('heading', { level: 2, name: 'Question' })).closest('.question-card')!;
    // The question is plain text: its markup is shown, not interpreted.
    expect(within(card as HTMLElement).getByText('What is the capital of <b>France</b>?')).toBeInTheDocument();
    expect(card.querySelector('b')).toBeNull();
    expect(answerInput()).toHaveAttribute('id', 'answer-input');
    expect(answerInput()).toHaveValue('');
    expect(submitButton()).toBeDisabled();
    expect(generateButton()).toHaveTextContent('Generate Question');
    expect(handleGenerateQuestion).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['  paris ', true, 'Correct!', 'correct'],
    ['Pa ris', false, 'Incorrect.', 'incorrect'],
  ])('judges %j, shows the outcome at once and reports it with a fresh directory', async (typed, correct, text, cls) => {
    const { user } = await renderLearn();
    await generate(user);
    const report = deferred<void>();
    vi.mocked(handleUpdateProgression).mockReturnValue(report.promise);

    await user.type(answerInput(), '   ');
    expect(submitButton()).toBeDisabled();
    await user.clear(answerInput());
    await user.type(answerInput(), `${typed}{Enter}`);
    expect(handleUpdateProgression).not.toHaveBeenCalled();
    expect(screen.queryByText(text)).toBeNull();

    await user.click(submitButton());
    expect(screen.getByText(text)).toHaveClass(cls);
    expect(answerInput()).toBeDisabled();
    expect(submitButton()).toBeDisabled();
    await waitFor(() => expect(handleUpdateProgression).toHaveBeenCalledWith('/data/3', 'geography', correct));
    await user.click(submitButton());
    expect(handleUpdateProgression).toHaveBeenCalledTimes(1);
  });

  it('logs a failed report and keeps the outcome', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { user } = await renderLearn();
    await generate(user);
    vi.mocked(handleUpdateProgression).mockRejectedValue('error sending request for url (https://k/students)');
    await user.type(answerInput(), 'PARIS');
    await user.click(submitButton());
    await waitFor(() =>
      expect(logged).toHaveBeenCalledWith(
        'Failed to update progression:',
        'error sending request for url (https://k/students)',
      ),
    );
    expect(screen.getByText('Correct!')).toBeInTheDocument();
    expect(submitButton()).toBeDisabled();
  });

  it('generating again clears the answer and outcome but keeps the old question until the new one arrives', async () => {
    const { user } = await renderLearn();
    await generate(user);
    await user.type(answerInput(), 'Lyon');
    await user.click(submitButton());
    expect(screen.getByText('Incorrect.')).toBeInTheDocument();

    const next = deferred<QuestionPair>();
    vi.mocked(handleGenerateQuestion).mockReturnValue(next.promise);
    await user.click(generateButton());
    expect(screen.getByText(capital.question)).toBeInTheDocument();
    expect(screen.queryByText('Incorrect.')).toBeNull();
    expect(answerInput()).toHaveValue('');
    expect(answerInput()).toBeEnabled();

    next.resolve({ question: 'What is the capital of Italy?', answer: 'Rome' });
    expect(await screen.findByText('What is the capital of Italy?')).toBeInTheDocument();
    expect(screen.queryByText(capital.question)).toBeNull();
  });

  it('an answer submitted while the next question is generated stays with the old question', async () => {
    const { user } = await renderLearn();
    await generate(user);
    const next = deferred<QuestionPair>();
    vi.mocked(handleGenerateQuestion).mockReturnValue(next.promise);
    await user.click(generateButton());
    await user.type(answerInput(), 'Paris');
    await user.click(submitButton());
    expect(screen.getByText('Correct!')).toBeInTheDocument();
    await waitFor(() => expect(handleUpdateProgression).toHaveBeenCalledWith('/data/4', 'geography', true));

    next.resolve({ question: 'What is the capital of Italy?', answer: 'Rome' });
    await screen.findByText('What is the capital of Italy?');
    expect(screen.queryByText('Correct!')).toBeNull();
    expect(answerInput()).toHaveValue('');
    expect(answerInput()).toBeEnabled();
    await user.type(answerInput(), 'Rome');
    await user.click(submitButton());
    expect(screen.getByText('Correct!')).toBeInTheDocument();
    await waitFor(() => expect(handleUpdateProgression).toHaveBeenCalledTimes(2));
  });

  it('the answer disclosure starts closed for every question', async () => {
    const { user } = await renderLearn({ account: { ...student, username: 'zorp' } });
    await generate(user);
    await user.click(screen.getByText('Show Answer'));
    expect(document.querySelector('.question-card details')).toHaveAttribute('open');

    await generate(user, { question: 'What is the capital of Italy?', answer: 'Rome' });
    expect(document.querySelector('.question-card details')).not.toHaveAttribute('open');
  });

  it('changing the topic removes the question block with its outcome', async () => {
    const { user } = await renderLearn();
    await generate(user);
    await user.type(answerInput(), 'Paris');
    await user.click(submitButton());
    await user.selectOptions(screen.getByLabelText('Select a topic:'), 'algebra');
    expect(screen.queryByRole('heading', { level: 2 })).toBeNull();
    expect(screen.queryByText('Correct!')).toBeNull();
    expect(generateButton()).toBeEnabled();
  });

  it('drops a question that arrives after its topic was changed', async () => {
    const { user } = await renderLearn();
    const pair = deferred<QuestionPair>();
    vi.mocked(handleGenerateQuestion).mockReturnValue(pair.promise);
    await user.click(generateButton());
    await user.selectOptions(screen.getByLabelText('Select a topic:'), 'algebra');
    pair.resolve(capital);
    await waitFor(() => expect(generateButton()).toHaveTextContent('Generate Question'));
    expect(screen.queryByText(capital.question)).toBeNull();
  });

  it('replaces the controls with the error of a failed generation', async () => {
    const { user } = await renderLearn();
    await generate(user);
    vi.mocked(handleGenerateQuestion).mockRejectedValue('error decoding response body');
    await user.click(generateButton());
    const error = await screen.findByText('error decoding response body');
    expect(error).toHaveClass('error');
    expect(screen.queryByRole('button')).toBeNull();
    expect(screen.queryByText(capital.question)).toBeNull();
  });

  it.each([
    ['zorp', true],
    ['Zorp', false],
    ['zorp ', false],
    ['ada', false],
  ])('offers the answer disclosure to %j: %s', async (username, offered) => {
    const { user } = await renderLearn({ account: { ...student, username } });
    await generate(user);
    const disclosure = document.querySelector('.question-card details');
    if (!offered) {
      expect(disclosure).toBeNull();
      expect(screen.queryByText('Show Answer')).toBeNull();
      return;
    }
    expect(disclosure).not.toBeNull();
    expect(disclosure).not.toHaveAttribute('open');
    expect(disclosure!.querySelector('summary')).toHaveTextContent(/^Show Answer$/);
    expect(disclosure!.querySelector('p')).toHaveTextContent(/^Paris$/);
    expect(disclosure).toBe(document.querySelector('.question-card')!.lastElementChild);
  });

  it('Home leads back to the gate', async () => {
    const { router, user } = await renderLearn();
    await user.click(screen.getByRole('button', { name: 'Home' }));
    expect(router.state.location.pathname).toBe('/');
    expect(appDataDir).toHaveBeenCalledTimes(2);
  });
});
