// One work-agent turn as its steps (work/steps.ts), from the run's events
// and from a thread's stored session events: text and tool calls in the
// order they happened, whatever shape the stored messages take.
import assert from 'node:assert/strict';
import test from 'node:test';

import { applyWorkEvent, newWorkTurn, parseJSON, workTurnsFromEvents } from '../src/work/steps.ts';

function folded(events) {
  const turn = newWorkTurn('q1', 'r1', 'do it');
  for (const ev of events) applyWorkEvent(turn, ev);
  return turn;
}

const text = (delta) => ({ type: 'TEXT_MESSAGE_CONTENT', delta });
const tool = (id, name) => ({ type: 'TOOL_CALL_START', toolCallId: id, toolCallName: name });
const args = (id, delta) => ({ type: 'TOOL_CALL_ARGS', toolCallId: id, delta });
const result = (id, content) => ({ type: 'TOOL_CALL_RESULT', toolCallId: id, content });

test('text between tool calls is one step per stretch, and each call takes its own arguments and result', () => {
  const turn = folded([
    { type: 'RUN_STARTED' },
    text('Let me '),
    text('look.'),
    tool('c1', 'read_file'),
    args('c1', '{"path":'),
    args('c1', '"a.txt"}'),
    args('c9', 'for a call never started'),
    text(5),
    result('c1', [{ type: 'text', text: 'line 1\n' }, null, { type: 'image' }, { type: 'text', text: 'line 2' }]),
    text('Done.'),
    result('c2', { rows: 3 }),
    { type: 'RUN_FINISHED' },
  ]);
  assert.deepEqual(turn.steps, [
    { kind: 'text', text: 'Let me look.' },
    { kind: 'tool', id: 'c1', name: 'read_file', args: '{"path":"a.txt"}', result: 'line 1\nline 2', done: true },
    { kind: 'text', text: 'Done.' },
    // A result whose call the page did not see start (it opened mid-run).
    { kind: 'tool', id: 'c2', name: '', args: '', result: '{"rows":3}', done: true },
  ]);
  assert.equal(turn.status, 'done');
  assert.equal(turn.tools.c1, turn.steps[1], 'the call is found again by its id');
});

test('how a work turn ends: a finish never hides an error or a stop', () => {
  const cases = [
    [[], 'waiting', null],
    [[{ type: 'RUN_STARTED' }], 'running', null],
    [[{ type: 'RUN_ERROR', code: 'canceled' }, { type: 'RUN_FINISHED' }], 'stopped', null],
    [[{ type: 'RUN_ERROR', code: 'tool_failed', message: 'no such file' }, { type: 'RUN_FINISHED' }], 'error', { message: 'no such file', code: 'tool_failed' }],
    [[{ type: 'RUN_ERROR' }], 'error', { message: '', code: '' }],
  ];
  for (const [events, status, error] of cases) {
    const turn = folded(events);
    assert.deepEqual([turn.status, turn.error], [status, error], JSON.stringify(events));
  }
  const stored = newWorkTurn('q', '', '', 'done');
  applyWorkEvent(stored, { type: 'RUN_STARTED' });
  assert.equal(stored.status, 'done', 'a start does not reopen a finished turn');
});

// A stored session event holding one message.
const stored = (id, message) => ({ id, response: { choices: [{ message }] } });

test("a thread's stored session events become its turns with every step, in either call shape", () => {
  const turns = workTurnsFromEvents([
    stored('e0', { role: 'assistant', content: 'before any question' }),
    stored('e1', { role: 'user', content: [{ type: 'text', text: 'list ' }, { type: 'text', text: 'files' }] }),
    stored('e2', {
      role: 'assistant',
      content: 'Looking.',
      tool_calls: [{ id: 'c1', function: { name: 'ls', arguments: '{}' } }, { id: 'c2', name: 'cat', arguments: '{"f":1}' }],
    }),
    stored('e3', { role: 'tool', tool_id: 'c1', content: 'a.txt' }),
    stored('e4', { role: 'tool', tool_id: 'c7', tool_name: 'grep', content: { hits: 0 } }),
    stored('e5', { role: 'assistant', content: null, tool_calls: 'not a list' }),
    null,
    { id: 'e6' },
    { id: 'e7', response: { choices: [] } },
    stored('e8', 'not a message'),
    { response: { choices: [{ message: { role: 'user', content: 'second' } }] } },
  ]);
  assert.deepEqual(
    turns.map((t) => [t.id, t.prompt, t.status]),
    [
      ['early-e0', '', 'done'],
      ['e1', 'list files', 'done'],
      ['2', 'second', 'done'],
    ],
  );
  assert.deepEqual(turns[1].steps, [
    { kind: 'text', text: 'Looking.' },
    { kind: 'tool', id: 'c1', name: 'ls', args: '{}', result: 'a.txt', done: true },
    { kind: 'tool', id: 'c2', name: 'cat', args: '{"f":1}', result: '', done: false },
    { kind: 'tool', id: 'c7', name: 'grep', args: '', result: '{"hits":0}', done: true },
  ]);
  assert.deepEqual(workTurnsFromEvents(null), []);
  assert.deepEqual(workTurnsFromEvents(undefined), []);
  for (const events of [{ e1: stored('e1', { role: 'user', content: 'q' }) }, 'events', 5]) {
    assert.deepEqual(workTurnsFromEvents(events), [], JSON.stringify(events));
  }
});

test("a call's id is only its name, whatever the model chose", () => {
  const ids = ['__proto__', 'constructor', 'toString'];
  const turn = folded([
    tool('__proto__', 'ls'),
    args('__proto__', '{}'),
    result('__proto__', 'a.txt'),
    // Results of calls the page did not see start.
    result('constructor', 'one'),
    result('toString', 'two'),
  ]);
  assert.deepEqual(turn.steps, [
    { kind: 'tool', id: '__proto__', name: 'ls', args: '{}', result: 'a.txt', done: true },
    { kind: 'tool', id: 'constructor', name: '', args: '', result: 'one', done: true },
    { kind: 'tool', id: 'toString', name: '', args: '', result: 'two', done: true },
  ]);
  for (const [i, id] of ids.entries()) assert.equal(turn.tools[id], turn.steps[i], id);
  assert.ok(!('result' in Object) && !('result' in Object.prototype.toString), "a result is not written on the page's objects");
  const [kept] = workTurnsFromEvents([
    stored('e1', { role: 'user', content: 'q' }),
    stored('e2', { role: 'tool', tool_id: 'constructor', tool_name: 'cat', content: 'x' }),
  ]);
  assert.deepEqual(kept.steps, [{ kind: 'tool', id: 'constructor', name: 'cat', args: '', result: 'x', done: true }]);
});

test('parseJSON gives the value, or nothing for text that is no JSON', () => {
  const cases = [
    ['{"a":[1,2]}', { a: [1, 2] }],
    ['"s"', 's'],
    ['{"a":', undefined],
    ['', undefined],
    ['NaN', undefined],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseJSON(text), want, text);
});
