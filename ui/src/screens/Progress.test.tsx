import { screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { appDataDir, handleFetchProgression, type SkillProgression } from '../shell';
import { deferred, numberedAppDataDirs, renderAt } from '../test/harness';

vi.mock('../shell');

function bodyRows() {
  const [, ...rows] = screen.getAllByRole('row');
  return rows.map((row) => within(row).getAllByRole('cell').map((cell) => cell.textContent));
}

describe('Progress screen', () => {
  it('loads, then lists the skills in the service order with two decimals', async () => {
    const list = deferred<SkillProgression[]>();
    numberedAppDataDirs();
    vi.mocked(handleFetchProgression).mockReturnValue(list.promise);
    const { router, user } = renderAt('/progress');
    expect(screen.getByRole('heading', { level: 1, name: 'Progress' })).toBeInTheDocument();
    expect(screen.getByText('Loading...')).toBeInTheDocument();
    expect(screen.queryByRole('button')).toBeNull();

    list.resolve([
      { skill_name: 'subtraction', progression: 0.005 },
      { skill_name: 'addition', progression: 1 },
      { skill_name: 'addition', progression: -0.125 },
      { skill_name: '<i>fractions</i> & ratios', progression: 1.005 },
    ]);
    expect(await screen.findByRole('columnheader', { name: 'Skill Name' })).toBeInTheDocument();
    expect(screen.getByRole('columnheader', { name: 'Progression' })).toBeInTheDocument();
    expect(bodyRows()).toEqual([
      ['subtraction', '0.01'],
      ['addition', '1.00'],
      ['addition', '-0.13'],
      ['<i>fractions</i> & ratios', '1.00'],
    ]);
    expect(document.querySelector('td i')).toBeNull();
    expect(handleFetchProgression).toHaveBeenCalledWith('/data/1');

    await user.click(screen.getByRole('button', { name: 'Home' }));
    expect(router.state.location.pathname).toBe('/');
  });

  it('shows the head row and Home for an empty list', async () => {
    vi.mocked(appDataDir).mockResolvedValue('/data/app');
    vi.mocked(handleFetchProgression).mockResolvedValue([]);
    renderAt('/progress');
    expect(await screen.findByRole('button', { name: 'Home' })).toBeInTheDocument();
    expect(screen.getAllByRole('row')).toHaveLength(1);
  });

  it.each([
    [
      'the fetch',
      'error decoding response body',
      () => {
        vi.mocked(appDataDir).mockResolvedValue('/data/app');
        vi.mocked(handleFetchProgression).mockRejectedValue('error decoding response body');
      },
    ],
    ['the directory', 'no path facility', () => vi.mocked(appDataDir).mockRejectedValue('no path facility')],
  ])('shows the failure of %s as an error line with no way out', async (_what, text, fail) => {
    const logged = vi.spyOn(console, 'error');
    fail();
    renderAt('/progress');
    expect(await screen.findByText(`Error: ${text}`)).toBeInTheDocument();
    expect(screen.getByRole('heading', { level: 1, name: 'Progress' })).toBeInTheDocument();
    expect(screen.queryByRole('button')).toBeNull();
    expect(screen.queryByRole('table')).toBeNull();
    expect(logged).not.toHaveBeenCalled();
  });
});
