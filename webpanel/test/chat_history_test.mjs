// A stored thread's turns (pages/chat/history.ts): the messages the history
// route gives with the errors the thread kept put back, so that a question
// whose run failed, before or after it streamed, or was refused before it
// began, shows its error.
import assert from 'node:assert/strict';
import test from 'node:test';

import { shownPrint } from '../src/chat/threads.ts';
import { turnsOfThread } from '../src/pages/chat/history.ts';

// The page's own address, against which a picture's address is read.
globalThis.location = new URL('http://127.0.0.1:8080/panel/');

const user = (id, text) => ({ id, role: 'user', content: text });
const answer = (id, text) => ({ id, role: 'assistant', content: text });
const err = (message, prompt = '', shown) => ({ message, code: 'E_' + message, prompt, ...(shown === undefined ? {} : { shown }) });

const shown = (turns) => turns.map((t) => [t.id, t.prompt, t.status, t.text, t.error?.message ?? null]);

test("a thread's failed questions come back as failed turns, answered ones as they were", () => {
  const cases = [
    ['answered, nothing failed', [user('q1', 'hi'), answer('a1', 'hello')], {}, [['q1', 'hi', 'done', 'hello', null]]],
    ['failed without an answer', [user('q1', 'hi')], { q1: err('boom') }, [['q1', 'hi', 'error', '', 'boom']]],
    ['asked again and answered: the kept error is an old one', [user('q1', 'hi'), answer('a1', 'hello')], { q1: err('boom') }, [['q1', 'hi', 'done', 'hello', null]]],
    ['failed after it streamed: the text stays with the error', [user('q1', 'hi'), answer('a1', 'Hel')], { q1: err('engine gone', '', shownPrint('Hel', 0)) }, [['q1', 'hi', 'error', 'Hel', 'engine gone']]],
    [
      'failed after two messages, stored apart: blanks do not count',
      [user('q1', 'hi'), answer('a1', 'One.'), answer('a2', 'Two')],
      { q1: err('cut', '', shownPrint('One.Two', 0)) },
      [['q1', 'hi', 'error', 'One.\n\nTwo', 'cut']],
    ],
    ['failed after text, then answered in full: the answer stands', [user('q1', 'hi'), answer('a1', 'Hello there')], { q1: err('cut', '', shownPrint('Hel', 0)) }, [['q1', 'hi', 'done', 'Hello there', null]]],
    ['failed before it streamed, then answered', [user('q1', 'hi'), answer('a1', 'hello')], { q1: err('boom', '', shownPrint('', 0)) }, [['q1', 'hi', 'done', 'hello', null]]],
    [
      'refused before it began: the question came back from its error',
      [user('q1', 'hi'), answer('a1', 'hello')],
      { q2: err('refused', 'and now?') },
      [
        ['q1', 'hi', 'done', 'hello', null],
        ['q2', 'and now?', 'error', '', 'refused'],
      ],
    ],
    ['an error of no question that has no prompt either is dropped', [user('q1', 'hi')], { q9: err('lost') }, [['q1', 'hi', 'done', '', null]]],
    ['no messages at all', [], { q1: err('refused', 'first question') }, [['q1', 'first question', 'error', '', 'refused']]],
    ['messages that are not a list', null, {}, []],
  ];
  for (const [what, messages, failed, want] of cases) assert.deepEqual(shown(turnsOfThread(messages, failed)), want, what);
  const [turn] = turnsOfThread([user('q1', 'hi')], { q1: err('boom') });
  assert.deepEqual(turn.error, { message: 'boom', code: 'E_boom' });
});

test('an answer the token limit cut is marked again after a reload, unless the question was answered since', () => {
  const messages = [user('q1', 'tell me'), answer('a1', 'Once upon'), user('q2', 'and?'), answer('a2', 'The end.')];
  const cases = [
    ['the cut answer, as it was', { q1: shownPrint('Once upon', 0) }, [true, false]],
    ['no marks', {}, [false, false]],
    ['answered again since, at another length', { q1: shownPrint('Once', 0) }, [false, false]],
    ['a mark of no question of the thread', { q9: shownPrint('Once upon', 0) }, [false, false]],
    ['an id every object has', JSON.parse('{"constructor":"0:811c9dc5:0"}'), [false, false]],
  ];
  for (const [what, cut, want] of cases) assert.deepEqual(turnsOfThread(messages, {}, cut).map((t) => t.cut), want, what);
  // The history's own mark, on any answer of the turn, needs nothing kept.
  const marked = (m) => ({ ...m, finishReason: 'length' });
  const fromHistory = [
    ['the cut answer', [user('q1', 'tell me'), marked(answer('a1', 'Once upon')), user('q2', 'and?'), answer('a2', 'The end.')], [true, false]],
    ['the first of two answers of one turn', [user('q1', 'tell me'), marked(answer('a1', 'Once')), answer('a2', 'upon')], [true]],
    ['another reason is no mark', [user('q1', 'tell me'), { ...answer('a1', 'Once'), finishReason: 'stop' }], [false]],
  ];
  for (const [what, list, want] of fromHistory) assert.deepEqual(turnsOfThread(list, {}).map((t) => t.cut), want, what);
  // A turn that failed since shows its error, not the mark.
  const [failed] = turnsOfThread(messages.slice(0, 2), { q1: err('gone', '', shownPrint('Once upon', 0)) }, { q1: shownPrint('Once upon', 0) });
  assert.deepEqual([failed.status, failed.cut], ['error', false]);
  const [failedMarked] = turnsOfThread([user('q1', 'tell me'), marked(answer('a1', 'Once upon'))], { q1: err('gone', '', shownPrint('Once upon', 0)) });
  assert.deepEqual([failedMarked.status, failedMarked.cut], ['error', false]);
});

test('a failed turn that drew a picture before it failed keeps it and its error', () => {
  const messages = [
    user('q1', 'draw a cat'),
    { id: 'a1', role: 'assistant', content: '', toolCalls: [{ id: 'c1', type: 'function', function: { name: 'generate_image', arguments: '{}' } }] },
    { id: 't1', role: 'tool', toolCallId: 'c1', content: JSON.stringify({ url: 'http://127.0.0.1/cat.png', name: 'cat' }) },
  ];
  const [turn] = turnsOfThread(messages, { q1: err('timeout', '', shownPrint('', 1)) });
  assert.deepEqual(turn.images.map((i) => i.url), ['http://127.0.0.1/cat.png']);
  assert.deepEqual([turn.status, turn.error?.message], ['error', 'timeout']);
  // An error kept before it showed anything: the picture came with a later answer.
  const [later] = turnsOfThread(messages, { q1: err('timeout', '', shownPrint('', 0)) });
  assert.deepEqual([later.status, later.error], ['done', null]);
});

test('a message id that every object has a property of is no failed question', () => {
  const ids = ['constructor', 'toString', '__proto__', 'hasOwnProperty', 'valueOf'];
  const messages = ids.map((id) => user(id, 'asked ' + id));
  const turns = turnsOfThread(messages, {});
  assert.deepEqual(shown(turns), ids.map((id) => [id, 'asked ' + id, 'done', '', null]));
  // As ids of errors the thread kept, they are questions like any other.
  const failed = JSON.parse('{"constructor":{"message":"c","code":"","prompt":""},"__proto__":{"message":"p","code":"","prompt":"lost"}}');
  assert.deepEqual(shown(turnsOfThread([user('constructor', 'hi')], failed)), [
    ['constructor', 'hi', 'error', '', 'c'],
    ['__proto__', 'lost', 'error', '', 'p'],
  ]);
});
