// The assistant's thread list (chat/threads.ts) as the history service keeps
// it: what a stored list that is damaged or hostile reads as, the bounded
// errors of failed turns, and the titles.
import assert from 'node:assert/strict';
import test from 'node:test';

import { loadThreads, MAX_CUT, MAX_FAILED, saveThreads, serialSaver, THREADS_KEY, titleFrom, withCut, withOutcome } from '../src/chat/threads.ts';

// The shell's bridge with the history service's one stored value; the calls
// it was given.
function bridge(stored) {
  const calls = [];
  globalThis.window = {
    brindell: {
      ready: Promise.resolve(),
      on: () => () => {},
      call: async (service, method, args) => {
        calls.push({ service, method, args });
        return method === 'GetState' ? stored : null;
      },
    },
  };
  return calls;
}

test('a stored list that is not a list of threads reads as no threads', async () => {
  for (const stored of ['', null, 'not json', '{"id":"a"}', '"a"', '42', 'null']) {
    const calls = bridge(stored);
    assert.deepEqual(await loadThreads(), [], String(stored));
    assert.deepEqual(calls, [{ service: 'HistoryService', method: 'GetState', args: [THREADS_KEY] }]);
  }
});

test('each stored thread is kept only with an id, its fields bounded, newest first', async () => {
  const failed = {};
  for (let i = 0; i < MAX_FAILED + 5; i++) failed['m' + i] = { message: 'boom ' + i, code: 'E' };
  failed.bad = 'not an error';
  const cut = {};
  for (let i = 0; i < MAX_CUT + 5; i++) cut['m' + i] = i + ':ab:0';
  cut.bad = { shown: '1:ab:0' };
  bridge(
    JSON.stringify([
      null,
      5,
      'thread',
      { id: '' },
      { id: 7, title: 'a number for an id' },
      { id: 'old', title: 'Old', updatedAt: 10 },
      { id: 'long', title: 'x'.repeat(500), model: 3, updatedAt: '20', failed, cut },
      { id: 'odd', updatedAt: 'yesterday', failed: ['m1'], cut: 'm1' },
      { id: 'huge', updatedAt: 15, failed: { m: { message: 'y'.repeat(10000), code: 'C'.repeat(500), prompt: { a: 1 }, shown: 's'.repeat(500) } }, cut: { m: 's'.repeat(500) } },
    ]),
  );
  const list = await loadThreads();
  assert.deepEqual(list.map((t) => t.id), ['long', 'huge', 'old', 'odd']);
  const [long, huge, old, odd] = list;
  assert.equal(long.title.length, 120);
  assert.equal(long.model, '3');
  assert.equal(long.updatedAt, 20);
  // The newest errors are kept; the entry that is no error is dropped.
  assert.deepEqual(Object.keys(long.failed), Array.from({ length: MAX_FAILED - 1 }, (_, i) => 'm' + (i + 6)));
  // Likewise the marks of cut answers; the one that is no mark is dropped.
  assert.deepEqual(Object.keys(long.cut), Array.from({ length: MAX_CUT - 1 }, (_, i) => 'm' + (i + 6)));
  assert.deepEqual(old, { id: 'old', title: 'Old', model: '', updatedAt: 10, failed: undefined, cut: undefined });
  assert.deepEqual([odd.updatedAt, odd.failed, odd.cut], [0, undefined, undefined]);
  assert.equal(huge.cut.m.length, 100);
  assert.deepEqual([huge.failed.m.message.length, huge.failed.m.code.length, huge.failed.m.prompt, huge.failed.m.shown.length], [2000, 100, '[object Object]', 100]);
});

test('a saved list is the newest threads, newest first', async () => {
  const calls = bridge('');
  const list = Array.from({ length: 600 }, (_, i) => ({ id: 't' + i, title: '', model: '', updatedAt: i }));
  await saveThreads(list);
  assert.equal(calls.length, 1);
  const [key, text] = calls[0].args;
  assert.deepEqual([calls[0].service, calls[0].method, key], ['HistoryService', 'SetState', THREADS_KEY]);
  const saved = JSON.parse(text);
  assert.equal(saved.length, 500);
  assert.deepEqual([saved[0].id, saved[499].id], ['t599', 't100']);
  assert.equal(list[0].id, 't0', 'the caller keeps its order');
});

test("a turn's outcome is kept with its thread: the newest failures, cut short, forgotten once answered", () => {
  const base = [
    { id: 'a', title: 'A', model: '', updatedAt: 1 },
    { id: 'b', title: 'B', model: '', updatedAt: 2 },
  ];
  let list = withOutcome(base, 'a', 'q1', { message: 'x'.repeat(5000), code: 'C'.repeat(300), prompt: 'why?', shown: '5:1a2b:0' });
  assert.equal(list[1], base[1], 'other threads are left as they are');
  const kept = list[0].failed.q1;
  assert.deepEqual([kept.message.length, kept.code.length, kept.prompt, kept.shown], [2000, 100, 'why?', '5:1a2b:0']);
  assert.equal(base[0].failed, undefined, 'the list given is not changed');

  list = withOutcome(list, 'a', 'q1', null);
  assert.equal(list[0].failed, undefined, 'answered: nothing left to show');

  for (let i = 0; i < MAX_FAILED + 3; i++) list = withOutcome(list, 'a', 'q' + i, { message: 'e', code: '' });
  list = withOutcome(list, 'a', 'q3', { message: 'again', code: '' });
  list = withOutcome(list, 'a', 'q-new', { message: 'e', code: '' });
  const ids = Object.keys(list[0].failed);
  assert.equal(ids.length, MAX_FAILED);
  // A question that failed again is among the newest, the oldest others went.
  assert.deepEqual(ids.slice(-2), ['q3', 'q-new']);
  assert.ok(!ids.includes('q4') && ids.includes('q5'), ids.join(','));
  assert.equal(withOutcome(list, 'missing', 'q', { message: 'e', code: '' })[0], list[0]);
});

test('the mark of an answer the token limit cut is kept with its thread, the newest ones, and forgotten once answered whole', () => {
  const base = [
    { id: 'a', title: 'A', model: '', updatedAt: 1 },
    { id: 'b', title: 'B', model: '', updatedAt: 2 },
  ];
  let list = withCut(base, 'a', 'q1', '5:1a2b:0');
  assert.equal(list[1], base[1], 'other threads are left as they are');
  assert.deepEqual({ ...list[0].cut }, { q1: '5:1a2b:0' });
  assert.equal(base[0].cut, undefined, 'the list given is not changed');
  list = withCut(list, 'a', 'q1', null);
  assert.equal(list[0].cut, undefined, 'answered whole: no mark left');

  for (let i = 0; i < MAX_CUT + 3; i++) list = withCut(list, 'a', 'q' + i, i + ':0:0');
  list = withCut(list, 'a', 'q3', 'again');
  list = withCut(list, 'a', 'q-new', '1:0:0');
  const ids = Object.keys(list[0].cut);
  assert.equal(ids.length, MAX_CUT);
  // A question cut again is among the newest, the oldest others went.
  assert.deepEqual(ids.slice(-2), ['q3', 'q-new']);
  assert.equal(list[0].cut.q3, 'again');
  assert.ok(!ids.includes('q4') && ids.includes('q5'), ids.join(','));
  // An id that every object has a property of is a question like any other.
  assert.equal(withCut(base, 'a', '__proto__', '1:0:0')[0].cut.__proto__, '1:0:0');
});

test("a thread's title is its first message's first line, shortened", () => {
  const cases = [
    ['  \n  hello there \nsecond line', 'hello there'],
    ['x'.repeat(60), 'x'.repeat(60)],
    ['x'.repeat(61), 'x'.repeat(57) + '…'],
    ['x'.repeat(56) + '😀'.repeat(3), 'x'.repeat(56) + '…'], // the emoji whose halves the cut falls between goes whole
    ['x'.repeat(55) + '😀'.repeat(3), 'x'.repeat(55) + '😀…'],
    ['', ''],
  ];
  for (const [text, want] of cases) assert.equal(titleFrom(text), want, text);
});

test('a stored error under the id "__proto__" is an entry, not the table\'s prototype', async () => {
  bridge(JSON.stringify([{ id: 't', updatedAt: 1, failed: JSON.parse('{"__proto__": {"message": "boom", "code": "E"}}') }]));
  const [th] = await loadThreads();
  assert.deepEqual(Object.keys(th.failed), ['__proto__']);
  assert.equal(th.failed['__proto__'].message, 'boom');
  const [again] = withOutcome([th], 't', 'constructor', { message: 'late', code: '' });
  assert.deepEqual(Object.keys(again.failed).sort(), ['__proto__', 'constructor']);
  assert.equal(again.failed.constructor.message, 'late');
});

test('saves of the list go one at a time, each with the newest list, so a late one never brings a deleted thread back', async () => {
  // A bridge whose first SetState is held until the second has been asked:
  // two saves in flight would land with the older list last.
  const landed = [];
  let releaseFirst;
  const firstHeld = new Promise((r) => (releaseFirst = r));
  let sets = 0;
  globalThis.window = {
    brindell: {
      ready: Promise.resolve(),
      on: () => () => {},
      call: async (service, method, args) => {
        if (method !== 'SetState') return null;
        if (++sets === 1) await firstHeld;
        landed.push(JSON.parse(args[1]).map((t) => t.id));
        return null;
      },
    },
  };
  let list = [{ id: 'a', title: 'A', updatedAt: 2 }, { id: 'b', title: 'B', updatedAt: 1 }];
  const save = serialSaver(() => list);
  const renamed = save();
  list = [{ id: 'a', title: 'A2', updatedAt: 2 }];
  const deleted = save();
  releaseFirst();
  await Promise.all([renamed, deleted]);
  assert.equal(landed.at(-1).join(','), 'a', 'the deleted thread came back');
  // A failed save does not stop the ones after it.
  globalThis.window.brindell.call = async () => {
    throw new Error('down');
  };
  await assert.rejects(save());
  globalThis.window.brindell.call = async () => null;
  await save();
});
