// The deadline rule's own cases: node deadline_test.mjs (src/testing/node_test.cpp runs it).
import assert from 'node:assert/strict';
import test from 'node:test';

import { BASE_DEADLINES, deadline, loadScale, scaled, scaleFor, waitForState } from './deadline.mjs';

test('the load over the processors is clamped and an override that is a number wins', () => {
  const cases = [
    [0, 4, undefined, 1], // a quiet machine keeps the base figures
    [2, 4, undefined, 1],
    [10, 4, undefined, 2.5], // the figures grow with the load
    [60, 2, undefined, 8], // and stop growing at eight times
    [3, 0, undefined, 3], // no processor count reads as one
    [NaN, 4, undefined, 1],
    [60, 2, '3', 3], // a slow machine's own factor, whatever the load
    [0, 4, '0.5', 0.5],
    [0, 4, '1e9', 100],
    [10, 4, '', 2.5], // set but empty: the load decides
    [10, 4, 'fast', 2.5],
    [10, 4, '2x', 2.5],
    [10, 4, '0', 2.5],
    [10, 4, '-3', 2.5],
    [10, 4, 'Infinity', 2.5],
  ];
  for (const [load, processors, override, want] of cases) {
    assert.equal(scaleFor(load, processors, override), want, `load ${load} over ${processors}, override ${override}`);
  }
});

test('the environment factor scales every kind and a wrong kind is refused', () => {
  const was = process.env.BRINDELL_TEST_TIMEOUT_SCALE;
  process.env.BRINDELL_TEST_TIMEOUT_SCALE = '2.5';
  try {
    assert.equal(loadScale(), 2.5);
    for (const [kind, base] of Object.entries(BASE_DEADLINES)) assert.equal(deadline(kind), base * 2.5, kind);
    assert.equal(scaled(1001), 2503); // rounded up, never shorter
    assert.throws(() => deadline('modelstart'), /no such kind of slow work: modelstart/);
  } finally {
    if (was === undefined) delete process.env.BRINDELL_TEST_TIMEOUT_SCALE;
    else process.env.BRINDELL_TEST_TIMEOUT_SCALE = was;
  }
});

test('a wait that times out says what it waited for', async () => {
  const was = process.env.BRINDELL_TEST_TIMEOUT_SCALE;
  process.env.BRINDELL_TEST_TIMEOUT_SCALE = '0.001';
  let asked;
  const never = { waitFor: async (o) => { asked = o; throw new Error('Timeout 120ms exceeded.'); } };
  try {
    await assert.rejects(waitForState(never, 'modelStart', 'the Stop button'),
      /^Error: waited 0\.1 s \(120 s times the load factor 0\.00100\) for the Stop button, in vain: Timeout 120ms exceeded\.$/);
    assert.deepEqual(asked, { state: 'visible', timeout: 120 });
  } finally {
    if (was === undefined) delete process.env.BRINDELL_TEST_TIMEOUT_SCALE;
    else process.env.BRINDELL_TEST_TIMEOUT_SCALE = was;
  }
});
