// Deadlines for the suites' waits on slow work, the rule of the C++ test
// kit's waits (src/testing/common/wait.h): a kind's figure on a quiet
// machine times the load the run sees, sampled when the wait starts. The
// factor is the one-minute load average over the processors this process
// may use, clamped to [1, 8]; BRINDELL_TEST_TIMEOUT_SCALE, when it is a
// positive number, is the factor instead (at most 100), for a machine that
// is slow however quiet it is.
//
//   await page.locator('li[data-status="running"]').waitFor({ timeout: deadline('modelStart') });
import os from 'node:os';

// Each kind's deadline on a quiet machine, in milliseconds.
export const BASE_DEADLINES = Object.freeze({
  programStart: 30000, // a program or a page printing or showing that it is up
  pageStep: 30000, // a page's answer to a click that reaches the program and back
  modelStart: 120000, // a model loading on an engine until it serves (a Stop button appears)
  engineAnswer: 60000, // one answer of an engine: a chat turn, a transcription, an audio check
});

const MAX_LOAD_SCALE = 8;
const MAX_OVERRIDE = 100;
const NUMBER = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

// The factor for a load average, a processor count and the override's text
// (undefined when unset).
export function scaleFor(load, processors, override) {
  if (typeof override === 'string' && NUMBER.test(override)) {
    const v = Number(override);
    // Not a positive number is a typo, not a request for no time at all.
    if (Number.isFinite(v) && v > 0) return Math.min(v, MAX_OVERRIDE);
  }
  const n = processors >= 1 ? processors : 1;
  if (!Number.isFinite(load)) return 1;
  return Math.min(Math.max(load / n, 1), MAX_LOAD_SCALE);
}

// The processors this process may run on (its affinity: a CTest slot, a taskset).
function usableProcessors() {
  return typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
}

// The factor of this moment.
export function loadScale() {
  return scaleFor(os.loadavg()[0], usableProcessors(), process.env.BRINDELL_TEST_TIMEOUT_SCALE);
}

// ms times the factor of this moment, rounded up.
export function scaled(ms) {
  return Math.ceil(ms * loadScale());
}

// The kind's deadline on this run, in milliseconds.
export function deadline(kind) {
  const base = BASE_DEADLINES[kind];
  if (base === undefined) throw new Error(`no such kind of slow work: ${kind}`);
  return scaled(base);
}

// Waits for a Playwright locator (state as its waitFor takes it) within the
// kind's deadline; a time-out says what the step waited for, how long and
// with which factor, before Playwright's own account of it.
export async function waitForState(locator, kind, what, state = 'visible') {
  const factor = loadScale();
  const timeout = Math.ceil(BASE_DEADLINES[kind] * factor);
  try {
    await locator.waitFor({ state, timeout });
  } catch (e) {
    const secs = (timeout / 1000).toFixed(1);
    throw new Error(`waited ${secs} s (${BASE_DEADLINES[kind] / 1000} s times the load factor ${factor.toPrecision(3)}) ` +
      `for ${what}, in vain: ${e.message}`);
  }
}
