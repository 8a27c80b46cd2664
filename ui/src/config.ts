// Build-time settings of the page.

/** The user name offered the answer-reveal disclosure; set with VITE_ANSWER_REVEAL_USERNAME at build time. */
export const answerRevealUsername: string = import.meta.env.VITE_ANSWER_REVEAL_USERNAME || 'zorp';
