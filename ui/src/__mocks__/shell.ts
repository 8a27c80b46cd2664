// Stand-in for the bridge module in screen tests: every call stays pending until a test says otherwise,
// so a screen reached by navigation waits quietly instead of failing on an unset fake.
import { vi } from 'vitest';
import type * as real from '../shell';

export type { Info, QuestionPair, SkillProgression } from '../shell';

const pending = () => new Promise<never>(() => {});

export const invoke = vi.fn<typeof real.invoke>(pending);
export const appDataDir = vi.fn<typeof real.appDataDir>(pending);
export const checkSignInStatus = vi.fn<typeof real.checkSignInStatus>(pending);
export const signin = vi.fn<typeof real.signin>(pending);
export const handleSignOut = vi.fn<typeof real.handleSignOut>(pending);
export const getAccountDetails = vi.fn<typeof real.getAccountDetails>(pending);
export const handleSignUp = vi.fn<typeof real.handleSignUp>(pending);
export const handleFetchProgression = vi.fn<typeof real.handleFetchProgression>(pending);
export const handleUpdateProgression = vi.fn<typeof real.handleUpdateProgression>(pending);
export const handleFetchTopics = vi.fn<typeof real.handleFetchTopics>(pending);
export const handleGenerateQuestion = vi.fn<typeof real.handleGenerateQuestion>(pending);
