// How a typed answer is compared with the expected one: trimmed, lower-cased, then equal or not.

// Tab, LF, VT, FF, CR, the line and paragraph separators, the byte-order mark, and every Unicode
// space separator (Zs) spelled out, so the set does not depend on the engine's Unicode tables.
const SPACE = '\\t\\n\\u000B\\f\\r\\u2028\\u2029\\uFEFF\\u0020\\u00A0\\u1680\\u2000-\\u200A\\u202F\\u205F\\u3000';
const EDGE_SPACE = new RegExp(`^[${SPACE}]+|[${SPACE}]+$`, 'g');

/** Removes white space at both ends, nothing inside. */
export function trimAnswer(text: string): string {
  return text.replace(EDGE_SPACE, '');
}

/** Trims, then applies the locale-independent Unicode default lower-case mapping. */
export function normaliseAnswer(text: string): string {
  return trimAnswer(text).toLowerCase();
}

/** True when both texts are equal after normalisation, character for character. */
export function isCorrectAnswer(typed: string, expected: string): boolean {
  return normaliseAnswer(typed) === normaliseAnswer(expected);
}
