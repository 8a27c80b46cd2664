import { afterEach, describe, expect, it, vi } from 'vitest';
import * as shell from './shell';

function installBridge(answer: (name: string, args?: object) => Promise<unknown>) {
  const invoke = vi.fn(answer);
  window.brisvane = { invoke };
  return invoke;
}

afterEach(() => {
  delete window.brisvane;
});

describe('shell bridge', () => {
  it('rejects with a clear text when the page runs outside the window', async () => {
    await expect(shell.invoke('check_sign_in_status', {})).rejects.toMatch(/bridge is not available/);
    await expect(shell.appDataDir()).rejects.toMatch(/bridge is not available/);
  });

  it('resolves the app-data directory through the path facility', async () => {
    const invoke = installBridge(async () => '/home/ada/.local/share/com.brisvane.app');
    await expect(shell.appDataDir()).resolves.toBe('/home/ada/.local/share/com.brisvane.app');
    expect(invoke).toHaveBeenCalledWith('shell:path.app_data_dir', {});
  });

  it('passes a failure text through unchanged and turns other rejections into text', async () => {
    installBridge(async () => {
      throw 'Post error: Failed to signin: error sending request';
    });
    await expect(shell.signin('/d', 'u', 'p')).rejects.toBe('Post error: Failed to signin: error sending request');
    installBridge(async () => {
      throw new Error('bridge broke');
    });
    await expect(shell.handleFetchTopics('/d')).rejects.toBe('bridge broke');
  });

  it('answers false for anything but a true status', async () => {
    installBridge(async () => 'true');
    await expect(shell.checkSignInStatus('/d')).resolves.toBe(false);
    installBridge(async () => true);
    await expect(shell.checkSignInStatus('/d')).resolves.toBe(true);
  });

  it.each<[string, () => Promise<unknown>, string, object]>([
    ['checkSignInStatus', () => shell.checkSignInStatus('/d'), 'check_sign_in_status', { app_data_dir: '/d' }],
    ['signin', () => shell.signin('/d', ' ada ', 'pw'), 'signin', { app_data_dir: '/d', username: ' ada ', password: 'pw' }],
    ['handleSignOut', () => shell.handleSignOut('/d'), 'handle_sign_out', { app_data_dir: '/d' }],
    ['getAccountDetails', () => shell.getAccountDetails('/d'), 'get_account_details', { app_data_dir: '/d' }],
    [
      'handleSignUp',
      () => shell.handleSignUp('Ada', 'Lovelace', 'ada', 'pw'),
      'handle_sign_up',
      { username: 'ada', password: 'pw', first_name: 'Ada', last_name: 'Lovelace' },
    ],
    ['handleFetchProgression', () => shell.handleFetchProgression('/d'), 'handle_fetch_progression', { app_data_dir: '/d' }],
    [
      'handleUpdateProgression',
      () => shell.handleUpdateProgression('/d', 'fractions', false),
      'handle_update_progression',
      { app_data_dir: '/d', skill: 'fractions', correct: false },
    ],
    ['handleFetchTopics', () => shell.handleFetchTopics('/d'), 'handle_fetch_topics', { app_data_dir: '/d' }],
    [
      'handleGenerateQuestion',
      () => shell.handleGenerateQuestion('/d', 'algebra'),
      'handle_generate_question',
      { app_data_dir: '/d', topic: 'algebra' },
    ],
  ])('%s invokes %s with exactly its snake_case arguments', async (_fn, call, name, args) => {
    const invoke = installBridge(async () => null);
    await call();
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(invoke.mock.calls[0][0]).toBe(name);
    expect(invoke.mock.calls[0][1]).toStrictEqual(args);
  });
});
