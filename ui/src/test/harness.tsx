// Shared helpers of the screen tests: render the real route table at a path, and fake the shell's answers.
import { render } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { createMemoryRouter, RouterProvider } from 'react-router';
import { vi } from 'vitest';
import { routes } from '../routes';
import { appDataDir } from '../shell';

/** Renders the page at a route; the router tells where navigation led. Needs vi.mock of the shell module. */
export function renderAt(path: string) {
  const router = createMemoryRouter(routes, { initialEntries: [path] });
  const user = userEvent.setup();
  const view = render(<RouterProvider router={router} />);
  return { router, user, ...view };
}

/** Every resolution of the app-data directory answers a new path (/data/1, /data/2, ...), so tests see which call used which. */
export function numberedAppDataDirs() {
  let count = 0;
  vi.mocked(appDataDir).mockImplementation(async () => `/data/${++count}`);
}

/** A promise the test settles by hand, to look at a screen while a call is still running. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
