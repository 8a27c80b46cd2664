import { screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { appDataDir, handleSignUp } from '../shell';
import { renderAt } from '../test/harness';

vi.mock('../shell');

async function fillIn(user: ReturnType<typeof renderAt>['user']) {
  await user.type(screen.getByLabelText('Username'), 'ada ');
  await user.type(screen.getByLabelText('Password'), 'secret');
  await user.type(screen.getByLabelText('First name'), 'Ada');
  await user.type(screen.getByLabelText('Last Name'), 'Lovelace');
}

describe('sign-up screen', () => {
  it('shows its fields and buttons in order', () => {
    vi.mocked(appDataDir).mockReturnValue(new Promise(() => {}));
    renderAt('/signup');
    const card = screen.getByRole('heading', { level: 1, name: 'Sign Up' }).closest('.container')!;
    expect([...card.querySelectorAll('input, button')].map((c) => c.getAttribute('placeholder') ?? c.textContent)).toEqual([
      'Username',
      'Password',
      'First name',
      'Last Name',
      'Cancel',
      'Sign Up',
    ]);
    expect(screen.getByLabelText('Password')).toHaveAttribute('type', 'password');
    // Each field names what it holds, so password managers and autofill fill the right ones.
    expect([...card.querySelectorAll('input')].map((i) => [i.placeholder, i.getAttribute('autocomplete')])).toEqual([
      ['Username', 'username'],
      ['Password', 'new-password'],
      ['First name', 'given-name'],
      ['Last Name', 'family-name'],
    ]);
  });

  it('registers with the four texts, without a directory, then returns to the gate', async () => {
    vi.mocked(handleSignUp).mockResolvedValue(undefined);
    vi.mocked(appDataDir).mockReturnValue(new Promise(() => {}));
    const { router, user } = renderAt('/signup');
    await fillIn(user);
    await user.click(screen.getByRole('button', { name: 'Sign Up' }));
    expect(handleSignUp).toHaveBeenCalledWith('Ada', 'Lovelace', 'ada ', 'secret');
    await waitFor(() => expect(router.state.location.pathname).toBe('/'));
  });

  it('logs a failure with its own words and keeps the texts', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.mocked(handleSignUp).mockRejectedValue('Post error: Failed to create account error code: 409 Conflict');
    const { router, user } = renderAt('/signup');
    await fillIn(user);
    await user.click(screen.getByRole('button', { name: 'Sign Up' }));
    await waitFor(() =>
      expect(logged).toHaveBeenCalledWith(
        'Failed to sign un:',
        'Post error: Failed to create account error code: 409 Conflict',
      ),
    );
    expect(router.state.location.pathname).toBe('/signup');
    expect(screen.getByLabelText('Last Name')).toHaveValue('Lovelace');
  });

  it('sends nothing on Enter, and Cancel returns to the gate', async () => {
    vi.mocked(appDataDir).mockReturnValue(new Promise(() => {}));
    const { router, user } = renderAt('/signup');
    await user.type(screen.getByLabelText('Last Name'), 'Lovelace{Enter}');
    expect(handleSignUp).not.toHaveBeenCalled();
    await user.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(router.state.location.pathname).toBe('/');
  });
});
