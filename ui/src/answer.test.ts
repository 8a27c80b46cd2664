import { describe, expect, it } from 'vitest';
import { isCorrectAnswer, normaliseAnswer } from './answer';

describe('isCorrectAnswer', () => {
  it.each([
    ['paris', 'Paris', true],
    ['  paris ', 'Paris', true],
    ['PARIS', 'Paris', true],
    ['Pa ris', 'Paris', false],
    ['Paris.', 'Paris', false],
    ['1/2', '0.5', false],
    ['.5', '0.5', false],
    ['0.5', '0.5', true],
    ['\t\n\v\f\r paris \r\n', 'Paris', true],
    ['\u00A0paris\u00A0', 'Paris', true],
    ['\uFEFFparis', 'Paris', true],
    ['paris\u2028\u2029', 'Paris', true],
    ['\u3000\u2003\u202F\u205F\u1680paris\u200A', 'Paris', true],
    // Not white space in this sense: next line, zero-width space.
    ['paris\u0085', 'Paris', false],
    ['\u200Bparis', 'Paris', false],
    ['café', 'CAFE', false],
    ['ß', '\u1E9E', true],
    ['i\u0307', '\u0130', true],
    ['i', '\u0130', false],
    ['', '', true],
    ['', ' ', true],
  ])('%j against expected %j: %s', (typed, expected, correct) => {
    expect(isCorrectAnswer(typed, expected)).toBe(correct);
  });

  it('lower-cases without regard to locale', () => {
    expect(normaliseAnswer('\u0130STANBUL')).toBe('i\u0307stanbul');
    expect(normaliseAnswer('I')).toBe('i');
  });
});
