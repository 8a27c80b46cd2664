import { screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { appDataDir, getAccountDetails, handleSignOut, type Info } from '../shell';
import { deferred, numberedAppDataDirs, renderAt } from '../test/harness';

vi.mock('../shell');

const ada: Info = { first_name: 'Ada', last_name: 'Lovelace', username: 'ada' };

async function renderMenu(account: Info = ada) {
  numberedAppDataDirs();
  vi.mocked(getAccountDetails).mockResolvedValue(account);
  const rendered = renderAt('/main');
  // The loading line is the first heading; wait for the greeting that replaces it.
  await waitFor(() => expect(screen.getByRole('heading', { level: 1 }).textContent).toMatch(/^Welcome to Velquin /));
  return rendered;
}

describe('main menu', () => {
  it('shows a bare loading line, then greets the user by first name', async () => {
    const account = deferred<Info>();
    numberedAppDataDirs();
    vi.mocked(getAccountDetails).mockReturnValue(account.promise);
    renderAt('/main');
    expect(screen.getByText('Loading account…').closest('.container')).toBeNull();
    account.resolve(ada);
    // The loading line stands as the heading until the greeting replaces it.
    await screen.findByText('Welcome to Velquin Ada');
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent(/^Welcome to Velquin Ada$/);
    expect(getAccountDetails).toHaveBeenCalledWith('/data/1');
    const buttons = screen.getAllByRole('button');
    expect(buttons.map((b) => b.textContent)).toEqual(['Progress', 'Learn', 'Settings', 'Sign Out']);
    expect(buttons.slice(0, 3).every((b) => b.classList.contains('navoptions') && b.closest('.row'))).toBe(true);
  });

  it.each([
    ['', 'Welcome to Velquin '],
    ['<b>Ada</b> & co', 'Welcome to Velquin <b>Ada</b> & co'],
  ])('shows the first name %j literally', async (firstName, heading) => {
    await renderMenu({ ...ada, first_name: firstName });
    const h1 = screen.getByRole('heading', { level: 1 });
    expect(h1.textContent).toBe(heading);
    expect(h1.querySelector('b')).toBeNull();
  });

  it('shows only the failure line when the account cannot be fetched', async () => {
    numberedAppDataDirs();
    vi.mocked(getAccountDetails).mockRejectedValue('Post error: Failed to recieve account information: x');
    const { container } = renderAt('/main');
    await screen.findByText('Failed to load account');
    expect(container.textContent).toBe('Failed to load account');
    expect(screen.queryByRole('button')).toBeNull();
  });

  it.each([
    ['Progress', '/progress', 'Progress'],
    ['Learn', '/learn', 'Learn'],
    ['Settings', '/settings', 'Settings'],
  ])('button %s leads to %s', async (button, route, heading) => {
    vi.mocked(getAccountDetails).mockResolvedValue(ada);
    const { router, user } = await renderMenu();
    await user.click(screen.getByRole('button', { name: button }));
    expect(router.state.location.pathname).toBe(route);
    expect(router.state.historyAction).toBe('PUSH');
    expect(screen.getByRole('heading', { level: 1, name: heading })).toBeInTheDocument();
  });

  it('signs out with a freshly resolved directory and returns to the gate', async () => {
    vi.mocked(handleSignOut).mockResolvedValue(undefined);
    const { router, user } = await renderMenu();
    await user.click(screen.getByRole('button', { name: 'Sign Out' }));
    await waitFor(() => expect(router.state.location.pathname).toBe('/'));
    expect(handleSignOut).toHaveBeenCalledWith('/data/2');
  });

  it('stays on the menu, silently, when signing out fails, and tries again on the next press', async () => {
    const logged = vi.spyOn(console, 'error');
    vi.mocked(handleSignOut).mockRejectedValue('The system cannot find the file specified.');
    const { router, user } = await renderMenu();
    await user.click(screen.getByRole('button', { name: 'Sign Out' }));
    await user.click(screen.getByRole('button', { name: 'Sign Out' }));
    await waitFor(() => expect(handleSignOut).toHaveBeenCalledTimes(2));
    expect(handleSignOut).toHaveBeenLastCalledWith('/data/3');
    expect(router.state.location.pathname).toBe('/main');
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Welcome to Velquin Ada');
    expect(logged).not.toHaveBeenCalled();
    expect(appDataDir).toHaveBeenCalledTimes(3);
  });
});
