import { screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { appDataDir, checkSignInStatus } from '../shell';
import { deferred, renderAt } from '../test/harness';

vi.mock('../shell');

describe('start-up gate', () => {
  it('shows a bare loading line, then nothing while the check runs, then the main menu', async () => {
    const dir = deferred<string>();
    const check = deferred<boolean>();
    vi.mocked(appDataDir).mockReturnValue(dir.promise);
    vi.mocked(checkSignInStatus).mockReturnValue(check.promise);
    const { router, container } = renderAt('/');

    const loading = screen.getByText('Loading…');
    expect(loading.closest('.container')).toBeNull();

    dir.resolve('/data/app');
    await waitFor(() => expect(container).toBeEmptyDOMElement());
    expect(checkSignInStatus).toHaveBeenCalledWith('/data/app');

    check.resolve(true);
    await waitFor(() => expect(router.state.location.pathname).toBe('/main'));
    expect(router.state.historyAction).toBe('PUSH');
  });

  it.each([
    ['answers false', () => Promise.resolve(false)],
    ['fails', () => Promise.reject('File error: Failed to create file for jwt token: denied')],
  ])('goes to sign-in, silently, when the check %s', async (_case, answer) => {
    const logged = vi.spyOn(console, 'error');
    vi.mocked(appDataDir).mockResolvedValue('/data/app');
    vi.mocked(checkSignInStatus).mockImplementation(answer);
    const { router } = renderAt('/');
    await waitFor(() => expect(router.state.location.pathname).toBe('/signin'));
    expect(logged).not.toHaveBeenCalled();
  });

  it('stays on its loading line when the directory cannot be resolved', async () => {
    vi.mocked(appDataDir).mockRejectedValue('no path facility');
    const { router } = renderAt('/');
    await waitFor(() => expect(appDataDir).toHaveBeenCalled());
    await Promise.resolve();
    expect(screen.getByText('Loading…')).toBeInTheDocument();
    expect(checkSignInStatus).not.toHaveBeenCalled();
    expect(router.state.location.pathname).toBe('/');
  });

  it('renders nothing for a route outside the table', () => {
    const { container } = renderAt('/nowhere');
    expect(container).toBeEmptyDOMElement();
  });
});
