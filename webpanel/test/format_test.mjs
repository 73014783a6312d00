// Sizes, durations and shares as a person reads them (ui/format.ts), at the
// edges of their units and for figures a service should not have sent.
import assert from 'node:assert/strict';
import test from 'node:test';

import { bytes, duration, percent } from '../src/ui/format.ts';

test('a size takes the largest unit it fills, one decimal below ten', () => {
  const cases = [
    [undefined, '0 B'],
    [0, '0 B'],
    [-5, '0 B'],
    [NaN, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10 * 1024, '10 KB'],
    [5.5 * 1024 ** 3, '5.5 GB'],
    [2 * 1024 ** 5, '2048 TB'], // no unit above TB
  ];
  for (const [n, want] of cases) assert.equal(bytes(n), want, String(n));
});

test('a duration is rounded to the second before its units are chosen', () => {
  const cases = [
    [0, '0 s'],
    [59.4, '59 s'],
    [59.5, '1 min 0 s'],
    [61, '1 min 1 s'],
    [3599.6, '1 h 0 min'],
    [90061, '25 h 1 min'],
    [-1, ''],
    [NaN, ''],
    [Infinity, ''],
  ];
  for (const [s, want] of cases) assert.equal(duration(s), want, String(s));
});

test('a share is a whole percent between 0 and 100', () => {
  const cases = [
    [undefined, '0%'],
    [-3, '0%'],
    [49.5, '50%'],
    [100, '100%'],
    [250, '100%'],
    [Infinity, '100%'],
    [NaN, '—'], // unknown, as the pages show an unknown figure
    ['many', '—'],
  ];
  for (const [p, want] of cases) assert.equal(percent(p), want, String(p));
});
