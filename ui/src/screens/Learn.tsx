// The Learn screen at /learn: pick a topic, generate a question, answer it, see and report the outcome.
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { isCorrectAnswer, trimAnswer } from '../answer';
import { answerRevealUsername } from '../config';
import {
  appDataDir,
  getAccountDetails,
  handleFetchTopics,
  handleGenerateQuestion,
  handleUpdateProgression,
  type Info,
  type QuestionPair,
} from '../shell';

type Outcome = 'none' | 'correct' | 'incorrect';

export default function Learn() {
  const navigate = useNavigate();
  const [account, setAccount] = useState<Info | null>(null);
  const [topics, setTopics] = useState<string[]>([]);
  const [selectedTopic, setSelectedTopic] = useState('');
  const [question, setQuestion] = useState<QuestionPair | null>(null);
  // Keys the question block, so each question gets its own elements (a closed disclosure, for one).
  const [questionNumber, setQuestionNumber] = useState(0);
  const [typedAnswer, setTypedAnswer] = useState('');
  const [outcome, setOutcome] = useState<Outcome>('none');
  const [submitted, setSubmitted] = useState(false);
  const [loading, setLoading] = useState(true);
  const [generating, setGenerating] = useState(false);
  const [errorText, setErrorText] = useState<string | null>(null);

  // Read by handlers that finish after a re-render, and by the guards against a second press
  // arriving before the disabled state has been drawn.
  const selectedTopicRef = useRef('');
  const generatingRef = useRef(false);
  const submittedRef = useRef(false);
  const outcomeRef = useRef<HTMLParagraphElement>(null);

  useEffect(() => {
    (async () => {
      try {
        const dir = await appDataDir();
        const list = await handleFetchTopics(dir);
        setTopics(list);
        if (list.length > 0) {
          selectedTopicRef.current = list[0];
          setSelectedTopic(list[0]);
        }
        setAccount(await getAccountDetails(dir));
      } catch (failure) {
        setErrorText(String(failure));
      } finally {
        setLoading(false);
      }
    })();
  }, []);

  // A shown outcome takes the focus from the "Submit Answer" button, which has just disabled
  // itself; focusing also scrolls the outcome into view when it lies below the window's edge.
  useEffect(() => {
    if (outcome !== 'none') outcomeRef.current?.focus();
  }, [outcome]);

  const resetAnswer = () => {
    setTypedAnswer('');
    setOutcome('none');
    setSubmitted(false);
    submittedRef.current = false;
  };

  const changeTopic = (topic: string) => {
    selectedTopicRef.current = topic;
    setSelectedTopic(topic);
    setQuestion(null);
    resetAnswer();
  };

  const generate = async () => {
    const topic = selectedTopicRef.current;
    if (topic === '' || generatingRef.current) return;
    generatingRef.current = true;
    setGenerating(true);
    setErrorText(null);
    resetAnswer();
    try {
      const pair = await handleGenerateQuestion(await appDataDir(), topic);
      // A question belongs to the topic it was generated for: if the topic changed meanwhile,
      // showing it would report the answer under the wrong skill.
      // Each question starts afresh: an answer submitted to the previous question while this one
      // was being generated belongs to that question, not to this one.
      if (selectedTopicRef.current === topic) {
        setQuestion(pair);
        setQuestionNumber((n) => n + 1);
        resetAnswer();
      }
    } catch (failure) {
      setErrorText(String(failure));
    } finally {
      generatingRef.current = false;
      setGenerating(false);
    }
  };

  const submit = async () => {
    if (!question || submittedRef.current || trimAnswer(typedAnswer) === '') return;
    const correct = isCorrectAnswer(typedAnswer, question.answer);
    submittedRef.current = true;
    setSubmitted(true);
    setOutcome(correct ? 'correct' : 'incorrect');
    const skill = selectedTopicRef.current;
    try {
      await handleUpdateProgression(await appDataDir(), skill, correct);
    } catch (error) {
      console.error('Failed to update progression:', error);
    }
  };

  if (loading) {
    return (
      <main className="container">
        <h1>Learn</h1>
        <p key="loading" role="status">
          Loading topics…
        </p>
      </main>
    );
  }
  if (errorText !== null) {
    return (
      <main className="container">
        <h1>Learn</h1>
        {/* A new element, not the loading line rewritten: an alert is announced as it appears. */}
        <p key="error" className="error" role="alert">
          {errorText}
        </p>
      </main>
    );
  }

  const mayReveal = account !== null && account.username === answerRevealUsername;

  return (
    <main className="container">
      <h1>Learn</h1>
      <label htmlFor="topic-select">Select a topic:</label>
      <select id="topic-select" value={selectedTopic} onChange={(e) => changeTopic(e.target.value)}>
        {topics.map((topic, index) => (
          <option key={index} value={topic}>
            {topic}
          </option>
        ))}
      </select>
      {/* A live region: "Generating…" is announced when the button's text changes to it. */}
      <button type="button" onClick={generate} disabled={selectedTopic === '' || generating} aria-live="polite">
        {generating ? 'Generating…' : 'Generate Question'}
      </button>
      {question && (
        <div className="question-card" key={questionNumber}>
          <h2>Question</h2>
          <p>{question.question}</p>
          <label htmlFor="answer-input">Your answer:</label>
          <input
            id="answer-input"
            type="text"
            value={typedAnswer}
            disabled={submitted}
            onChange={(e) => setTypedAnswer(e.target.value)}
          />
          <button type="button" onClick={submit} disabled={submitted || trimAnswer(typedAnswer) === ''}>
            Submit Answer
          </button>
          {/* The status region is there, empty, before an outcome appears in it, so that the outcome
              is announced. */}
          <div role="status">
            {outcome !== 'none' && (
              <p className={outcome} tabIndex={-1} ref={outcomeRef}>
                {outcome === 'correct' ? 'Correct!' : 'Incorrect.'}
              </p>
            )}
          </div>
          {mayReveal && (
            <details>
              <summary>Show Answer</summary>
              <p>{question.answer}</p>
            </details>
          )}
        </div>
      )}
      <button type="button" onClick={() => navigate('/')}>
        Home
      </button>
    </main>
  );
}
