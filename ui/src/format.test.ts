import { describe, expect, it } from 'vitest';
import { formatProgression } from './format';

describe('formatProgression', () => {
  // Halfway cases are judged on the stored double: 0.005 is stored just above 0.005, 1.005 and
  // 2.675 just below their printed values, 0.125 exactly on the halfway point.
  it.each([
    [0.5, '0.50'],
    [1, '1.00'],
    [0, '0.00'],
    [-0, '0.00'],
    [0.333333, '0.33'],
    [0.666666, '0.67'],
    [0.125, '0.13'],
    [-0.125, '-0.13'],
    [0.005, '0.01'],
    [1.005, '1.00'],
    [2.675, '2.67'],
    [0.375, '0.38'],
    [1e-9, '0.00'],
    [-1e-9, '-0.00'],
    [5e-324, '0.00'],
    [99.995, '100.00'],
    [-42.5, '-42.50'],
    [123456.789, '123456.79'],
    // toFixed falls back to exponent notation from 1e21 on; the table stays in fixed-point.
    [1e21, '1000000000000000000000.00'],
    [1.5e22, '15000000000000000000000.00'],
    [Number.MAX_SAFE_INTEGER, '9007199254740991.00'],
  ])('%s shows as %s', (value, shown) => {
    expect(formatProgression(value)).toBe(shown);
  });

  it('writes the largest double in full', () => {
    const shown = formatProgression(Number.MAX_VALUE);
    expect(shown).toMatch(/^1797693134862315\d{293}\.00$/);
    expect(BigInt(shown.slice(0, -3))).toBe(BigInt(Number.MAX_VALUE));
  });
});
