import { screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { appDataDir, getAccountDetails, signin } from '../shell';
import { deferred, numberedAppDataDirs, renderAt } from '../test/harness';

vi.mock('../shell');

async function renderSignIn() {
  numberedAppDataDirs();
  vi.mocked(getAccountDetails).mockReturnValue(new Promise(() => {}));
  const rendered = renderAt('/signin');
  await waitFor(() => expect(appDataDir).toHaveBeenCalledTimes(1));
  return rendered;
}

describe('sign-in screen', () => {
  it('shows its heading, two labelled inputs and two buttons in order', async () => {
    await renderSignIn();
    const card = screen.getByRole('heading', { level: 1, name: 'Sign In' }).closest('.container')!;
    const controls = [...card.querySelectorAll('input, button')];
    expect(controls.map((c) => c.getAttribute('placeholder') ?? c.textContent)).toEqual([
      'Username',
      'Password',
      'Sign in',
      'Sign up',
    ]);
    expect(screen.getByLabelText('Password')).toHaveAttribute('type', 'password');
    expect([...card.querySelectorAll('input')].map((i) => [i.placeholder, i.getAttribute('autocomplete')])).toEqual([
      ['Username', 'username'],
      ['Password', 'current-password'],
    ]);
    expect(card.querySelector('form')).toBeNull();
  });

  it('sends the texts exactly as typed with the directory resolved on entry, then opens the main menu', async () => {
    vi.mocked(signin).mockRejectedValueOnce('Post error: Failed to signin: error sending request');
    vi.mocked(signin).mockResolvedValueOnce(undefined);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { router, user } = await renderSignIn();
    await user.type(screen.getByLabelText('Username'), ' ada ');
    await user.type(screen.getByLabelText('Password'), 'pw ');
    await user.click(screen.getByRole('button', { name: 'Sign in' }));
    await user.click(screen.getByRole('button', { name: 'Sign in' }));
    await waitFor(() => expect(router.state.location.pathname).toBe('/main'));
    expect(signin).toHaveBeenNthCalledWith(1, '/data/1', ' ada ', 'pw ');
    // Both presses used the one directory resolved on entry (/data/2 went to the main menu).
    expect(signin).toHaveBeenNthCalledWith(2, '/data/1', ' ada ', 'pw ');
  });

  it('sends two empty strings when nothing was typed', async () => {
    vi.mocked(signin).mockResolvedValue(undefined);
    const { user } = await renderSignIn();
    await user.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(signin).toHaveBeenCalledWith('/data/1', '', '');
  });

  it('logs a failure and keeps the typed texts on screen', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.mocked(signin).mockRejectedValue('Post error: Failed to signin: error sending request');
    const { router, user } = await renderSignIn();
    await user.type(screen.getByLabelText('Username'), 'ada');
    await user.click(screen.getByRole('button', { name: 'Sign in' }));
    await waitFor(() =>
      expect(logged).toHaveBeenCalledWith('Failed to sign in:', 'Post error: Failed to signin: error sending request'),
    );
    expect(logged).toHaveBeenCalledTimes(1);
    expect(screen.getByLabelText('Username')).toHaveValue('ada');
    expect(router.state.location.pathname).toBe('/signin');
  });

  it('only complains when pressed before the directory is known', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.mocked(appDataDir).mockReturnValue(deferred<string>().promise);
    const { user } = renderAt('/signin');
    await user.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(logged).toHaveBeenCalledWith('App data dir not loaded yet!');
    expect(signin).not.toHaveBeenCalled();
  });

  it('sends nothing on Enter', async () => {
    const { user } = await renderSignIn();
    await user.type(screen.getByLabelText('Username'), 'ada{Enter}');
    await user.type(screen.getByLabelText('Password'), 'pw{Enter}');
    expect(signin).not.toHaveBeenCalled();
  });

  it('leads to sign-up', async () => {
    const { router, user } = await renderSignIn();
    await user.click(screen.getByRole('button', { name: 'Sign up' }));
    expect(router.state.location.pathname).toBe('/signup');
    expect(screen.getByRole('heading', { name: 'Sign Up' })).toBeInTheDocument();
  });
});
