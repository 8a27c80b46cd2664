import { describe, expect, it, vi } from 'vitest';
import { renderAt } from './test/harness';

vi.mock('./shell');

describe('route table', () => {
  // Every screen draws something at once (the shell's answers stay pending here); a path that is
  // not exactly one of the table's rows draws nothing at all.
  it.each([
    ['/', true],
    ['/main', true],
    ['/signin', true],
    ['/signup', true],
    ['/settings', true],
    ['/progress', true],
    ['/learn', true],
    ['/MAIN', false],
    ['/Learn', false],
    ['/settings/', false],
    ['/main//', false],
    ['//main', false],
    ['/learn/x', false],
    ['/%6Cearn', false],
    ['/nowhere', false],
  ])('%s shows a screen: %s', (path, shown) => {
    const { container } = renderAt(path);
    if (shown) expect(container).not.toBeEmptyDOMElement();
    else expect(container).toBeEmptyDOMElement();
  });
});
