// The page's only door to the native bridge: one typed function per command, plus the app-data directory.

/** Details of the signed-in account. */
export interface Info {
  first_name: string;
  last_name: string;
  username: string;
}

/** One generated question with its expected answer. */
export interface QuestionPair {
  question: string;
  answer: string;
}

/** The service's progress value for one skill. */
export interface SkillProgression {
  skill_name: string;
  progression: number;
}

/** What the desktop shell injects before any page script runs. */
export interface NativeBridge {
  invoke(name: string, args?: object): Promise<unknown>;
}

declare global {
  interface Window {
    brisvane?: NativeBridge;
  }
}

const BRIDGE_MISSING = 'The brisvane bridge is not available: this page only works inside the brisvane window.';

/** Turns whatever a rejection carries into the one failure text the screens show and log. */
function failureText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

/** Calls a command (or a `shell:` facility) by name; rejects with the failure text as a string. */
export async function invoke(command: string, args: object = {}): Promise<unknown> {
  const bridge = window.brisvane;
  if (!bridge || typeof bridge.invoke !== 'function') throw BRIDGE_MISSING;
  try {
    return await bridge.invoke(command, args);
  } catch (reason) {
    throw failureText(reason);
  }
}

/** Resolves the per-user application data directory through the shell's path facility. */
export async function appDataDir(): Promise<string> {
  const dir = await invoke('shell:path.app_data_dir', {});
  if (typeof dir !== 'string') throw 'The shell answered the app-data directory with something other than a path.';
  return dir;
}

/** True when the stored sign-in is still accepted. */
export async function checkSignInStatus(appDataDir: string): Promise<boolean> {
  return (await invoke('check_sign_in_status', { app_data_dir: appDataDir })) === true;
}

/** Signs in and stores both tokens. */
export async function signin(appDataDir: string, username: string, password: string): Promise<void> {
  await invoke('signin', { app_data_dir: appDataDir, username, password });
}

/** Removes the stored tokens. */
export async function handleSignOut(appDataDir: string): Promise<void> {
  await invoke('handle_sign_out', { app_data_dir: appDataDir });
}

/** The signed-in account's details. */
export async function getAccountDetails(appDataDir: string): Promise<Info> {
  return (await invoke('get_account_details', { app_data_dir: appDataDir })) as Info;
}

/** Creates an account; does not sign in. */
export async function handleSignUp(
  firstName: string,
  lastName: string,
  username: string,
  password: string,
): Promise<void> {
  await invoke('handle_sign_up', { username, password, first_name: firstName, last_name: lastName });
}

/** The student's progress per skill, in the service's order. */
export async function handleFetchProgression(appDataDir: string): Promise<SkillProgression[]> {
  return (await invoke('handle_fetch_progression', { app_data_dir: appDataDir })) as SkillProgression[];
}

/** Reports one answer's outcome for a skill. */
export async function handleUpdateProgression(appDataDir: string, skill: string, correct: boolean): Promise<void> {
  await invoke('handle_update_progression', { app_data_dir: appDataDir, skill, correct });
}

/** The topics questions can be generated for, in the service's order. */
export async function handleFetchTopics(appDataDir: string): Promise<string[]> {
  return (await invoke('handle_fetch_topics', { app_data_dir: appDataDir })) as string[];
}

/** One new question with its expected answer for a topic. */
export async function handleGenerateQuestion(appDataDir: string, topic: string): Promise<QuestionPair> {
  return (await invoke('handle_generate_question', { app_data_dir: appDataDir, topic })) as QuestionPair;
}
