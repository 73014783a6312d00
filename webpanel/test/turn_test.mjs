// One assistant turn built from its run's events and from a thread's stored
// messages (chat/turn.ts): how the turn ends, its figures, its research and
// its pictures, and what a malformed event leaves as it was.
import assert from 'node:assert/strict';
import test from 'node:test';

import { applyEvent, newTurn, ttft, turnsFromMessages } from '../src/chat/turn.ts';

// The page the panel is served from: relative addresses resolve against it.
globalThis.location = new URL('http://127.0.0.1:8080/panel/');

// A new turn with the events applied at the given times (ms), one each.
function folded(events, at = events.map((_, i) => 1000 * (i + 1))) {
  const turn = newTurn({ id: 'q1', runId: 'r1', prompt: 'hi' });
  events.forEach((ev, i) => applyEvent(turn, ev, at[i]));
  return turn;
}

const started = { type: 'RUN_STARTED' };
const text = (delta) => ({ type: 'TEXT_MESSAGE_CONTENT', delta });
const finished = { type: 'RUN_FINISHED' };
const custom = (name, value) => ({ type: 'CUSTOM', name, value });
// The turn's calls by id, as it keeps them: a table with no prototype.
const calls = (byId) => Object.assign(Object.create(null), byId);

test('how a turn ends follows its last word, and a finish never hides an error or a stop', () => {
  const cases = [
    [[started], 'waiting', null],
    [[started, text('a')], 'streaming', null],
    [[started, text('a'), finished], 'done', null],
    [[started, { type: 'RUN_ERROR', code: 'canceled', message: 'x' }, finished], 'stopped', null],
    [[started, { type: 'RUN_ERROR', code: 'model_crashed', message: 'it died' }, finished], 'error', { message: 'it died', code: 'model_crashed' }],
    [[started, { type: 'RUN_ERROR' }], 'error', { message: '', code: '' }],
    [[started, { type: 'RUN_ERROR', message: { nested: 1 }, code: 5 }], 'error', { message: '[object Object]', code: '5' }],
    // A picture that failed makes the turn a failed one, though the run finished.
    [[started, { type: 'TOOL_CALL_RESULT', toolCallId: 't', content: '{"success":false,"error":"no GPU"}' }, finished], 'error', { message: 'no GPU', code: 'image_failed' }],
  ];
  for (const [events, status, error] of cases) {
    const turn = folded(events);
    assert.equal(turn.status, status, JSON.stringify(events));
    assert.deepEqual(turn.error, error, JSON.stringify(events));
  }
});

test('an answer the token limit ended is marked cut; any other end, or a malformed mark, is not', () => {
  const cut = (value) => custom('finish_reason', value);
  const cases = [
    [[started, text('a'), cut({ messageId: 'm1', finishReason: 'length' }), finished], true],
    [[started, text('a'), finished], false],
    [[started, text('a'), cut({ messageId: 'm1', finishReason: 'stop' }), finished], false],
    [[started, text('a'), cut(null), cut('length'), cut({ finishReason: ['length'] }), finished], false],
    [[started, text('a'), custom('llm_usage', { finishReason: 'length' }), finished], false],
  ];
  for (const [events, marked] of cases) {
    const turn = folded(events);
    assert.equal(turn.cut, marked, JSON.stringify(events));
    assert.equal(turn.status, 'done', JSON.stringify(events));
  }
});

test('text and thinking grow by their deltas only, and the first of either is the first token', () => {
  const turn = folded(
    [
      started,
      text(7),
      { type: 'TEXT_MESSAGE_CONTENT' },
      { type: 'THINKING_TEXT_MESSAGE_CONTENT', delta: 'hm' },
      { type: 'THINKING_END' },
      text('Hel'),
      { type: 'TEXT_MESSAGE_CHUNK', delta: 'lo' },
      { type: 'TEXT_MESSAGE_CONTENT', delta: { toString: () => 'x' } },
      { type: 'SOMETHING_NEW', delta: 'ignored' },
      finished,
    ],
    [100, 200, 300, 400, 500, 600, 700, 800, 900, 1000],
  );
  assert.equal(turn.text, 'Hello');
  assert.equal(turn.thinking, 'hm');
  assert.deepEqual([turn.startedAt, turn.thinkingStart, turn.firstTokenAt, turn.thinkingEnd, turn.endedAt], [100, 400, 400, 500, 1000]);
  assert.equal(turn.events, 10, 'every event counts, known or not');
  assert.equal(ttft(turn), 300, "the page's own time to first token");
});

test("the run's usage gives the speed and the time to first token; without timings the page works them out", () => {
  const cases = [
    [[custom('llm_usage', { server_timings: { predicted_per_second: 42.5 }, completion_tokens: 10, timing_info: { time_to_first_token: 250e6 } })], 42.5, 10, 250],
    // Two usage records (a tool round, then the answer) add their tokens up.
    [[custom('llm_usage', { server_timings: { predicted_per_second: 30 }, completion_tokens: 4 }), custom('llm_usage', { completion_tokens: 6 })], 30, 10, 1000],
    // No timings: ten tokens in the second since the first one.
    [[custom('llm_usage', { completion_tokens: 10 })], 10, 10, 1000],
    [[custom('llm_usage', { server_timings: { predicted_per_second: -1 }, completion_tokens: 'many', timing_info: { time_to_first_token: 'soon' } })], 0, 0, 1000],
    [[custom('llm_usage', null), custom('llm_usage', 'text')], 0, 0, 1000],
  ];
  for (const [usage, tokensPerSecond, completionTokens, shownTTFT] of cases) {
    // Started at 1 s, the first token at 2 s, the usage from 3 s on.
    const turn = folded([started, text('a'), ...usage], [1000, 2000, 3000, 4000]);
    assert.deepEqual([turn.tokensPerSecond, turn.completionTokens, ttft(turn)], [tokensPerSecond, completionTokens, shownTTFT], JSON.stringify(usage));
  }
  assert.equal(ttft(newTurn({ id: 'q', runId: 'r', prompt: '' })), 0, 'no time before a token');
});

test('research keeps its queries once each and only the http(s) sources, numbered as the answer cites them', () => {
  const turn = folded([
    custom('gorsel-search-query_plan', { search_plan: { queries: [{ query: ' weather ' }, 'news', '', 5, null] } }),
    custom('gorsel-search-query', { query: 'weather' }),
    custom('gorsel-search-tool_call', { tool_call: { args: { queries: ['more news', { q: 'x' }] } } }),
    custom('gorsel-search-results', {
      results: [
        { title: 'A', url: 'https://a.example/' },
        { title: 'A again', url: 'https://a.example/' },
        { title: 'Bad', url: 'javascript:alert(1)' },
        { url: '/local' },
        null,
        'text',
      ],
    }),
    custom('gorsel-search-results', 'not an object'),
    custom('gorsel-search-source_block', {
      source_block: { results: [{ title: 'One', url: 'https://one.example/' }, { title: 'Bad', url: 'javascript:x' }, { url: 'https://three.example/' }] },
    }),
    custom('gorsel-search-error', { error: 'search engine down' }),
  ]);
  const r = turn.research;
  assert.deepEqual(r.queries, ['weather', 'news', 'more news']);
  assert.deepEqual(r.found, [
    { n: 1, title: 'A', url: 'https://a.example/' },
    { n: 2, title: 'http://127.0.0.1:8080/local', url: 'http://127.0.0.1:8080/local' },
    { n: 3, title: 'One', url: 'https://one.example/' },
    { n: 4, title: 'https://three.example/', url: 'https://three.example/' },
  ]);
  // A source the answer cites keeps its number even when its address is refused.
  assert.deepEqual(turn.sources, [
    { n: 1, title: 'One', url: 'https://one.example/' },
    { n: 2, title: 'Bad', url: '' },
    { n: 3, title: 'https://three.example/', url: 'https://three.example/' },
  ]);
  assert.equal(r.error, 'search engine down');
  assert.equal(r.active, true);
  for (const end of [custom('gorsel-search-writer_start', {}), { type: 'RUN_ERROR', code: 'x' }, finished]) {
    const t = folded([custom('gorsel-search-query', { query: 'q' }), end]);
    assert.equal(t.research.active, false, end.type + ' ' + (end.name ?? ''));
  }
});

test('a picture fills its announced place, from a tool result or an artifact, only with an http(s) address', () => {
  const start = { type: 'TOOL_CALL_START', toolCallId: 'img1', toolCallName: 'generate_image' };
  const result = (content) => ({ type: 'TOOL_CALL_RESULT', toolCallId: 'img1', content });
  const cases = [
    [[start], [{ key: 'img1', name: 'AI Image', url: '', prompt: '' }], 'announced'],
    [[start, result('{"success":true,"url":"https://img.example/a.png","prompt":"a cat"}')], [{ key: 'img1', name: 'AI Image', url: 'https://img.example/a.png', prompt: 'a cat' }], 'filled'],
    [[start, result({ success: true, url: 'https://img.example/a.png' })], [{ key: 'img1', name: 'AI Image', url: 'https://img.example/a.png', prompt: '' }], 'a result already decoded'],
    [[start, result('{"url":"javascript:alert(1)"}')], [{ key: 'img1', name: 'AI Image', url: '', prompt: '' }], 'an address refused'],
    [[start, result('{not json')], [{ key: 'img1', name: 'AI Image', url: '', prompt: '' }], 'a result that is no JSON'],
    [[start, result('{"success":false,"error":"no GPU"}')], [], 'failed: the place is gone'],
    [[result('{"url":"https://img.example/b.png"}')], [{ key: 'img1', name: 'AI Image', url: 'https://img.example/b.png', prompt: '' }], 'a result without its start'],
    [[custom('artifact-start', { type: 'image', meta: { name: 'cat.png', url: 'https://img.example/c.png' } })], [{ key: 'artifact-0', name: 'cat.png', url: 'https://img.example/c.png', prompt: '' }], 'an artifact'],
    [[start, custom('artifact-start', { type: 'image', meta: { url: 'https://img.example/c.png' } })], [{ key: 'img1', name: 'AI Image', url: '', prompt: '' }], 'an artifact while a place waits'],
    [[custom('artifact-start', { type: 'image', meta: 'x' })], [{ key: 'artifact-0', name: 'AI Image', url: '', prompt: '' }], 'an artifact without its facts'],
    [[custom('artifact-start', { type: 'file' })], [], 'an artifact that is no picture'],
  ];
  for (const [events, images, what] of cases) assert.deepEqual(folded(events).images, images, what);
});

test('tool calls gather their arguments, and arguments for a call never started are dropped', () => {
  const turn = folded([
    { type: 'TOOL_CALL_START', toolCallId: 'c1', toolCallName: 'search' },
    { type: 'TOOL_CALL_ARGS', toolCallId: 'c1', delta: '{"q":' },
    { type: 'TOOL_CALL_ARGS', toolCallId: 'c1', delta: 7 },
    { type: 'TOOL_CALL_ARGS', toolCallId: 'c1', delta: '"x"}' },
    { type: 'TOOL_CALL_ARGS', toolCallId: 'c2', delta: 'lost' },
  ]);
  assert.deepEqual(turn.tools, calls({ c1: { name: 'search', args: '{"q":"x"}' } }));
});

test('a stored message or call that is not one is skipped, and the rest kept', () => {
  const turns = turnsFromMessages([
    { id: 'u1', role: 'user', content: 'q' },
    null,
    'text',
    { id: 'a1', role: 'assistant', content: 'one', toolCalls: { c0: { id: 'c0', function: { name: 'ls', arguments: '{}' } } } },
    { id: 'a2', role: 'assistant', content: 'two', toolCalls: [null, 5, 'c', { id: 'c1', function: { name: 'ls', arguments: '{}' } }, { id: 'c2', function: 'cat' }] },
    { id: 'a3', role: 'assistant', content: 'three', toolCalls: 'c3' },
  ]);
  assert.deepEqual(
    turns.map((t) => [t.id, t.text, t.tools]),
    [['u1', 'one\n\ntwo\n\nthree', calls({ c1: { name: 'ls', args: '{}' }, c2: { name: '', args: '' } })]],
  );
  for (const messages of [null, { 0: { id: 'u', role: 'user' } }]) assert.deepEqual(turnsFromMessages(messages), [], JSON.stringify(messages));
});

test("a call's id is only its name, whatever the model chose", () => {
  const ids = ['__proto__', 'constructor', 'toString', 'hasOwnProperty'];
  const turn = folded([
    ...ids.map((id) => ({ type: 'TOOL_CALL_START', toolCallId: id, toolCallName: 'n-' + id })),
    ...ids.map((id) => ({ type: 'TOOL_CALL_ARGS', toolCallId: id, delta: 'a-' + id })),
    { type: 'TOOL_CALL_ARGS', toolCallId: 'valueOf', delta: 'for a call never started' },
  ]);
  assert.deepEqual(turn.tools, calls(Object.fromEntries(ids.map((id) => [id, { name: 'n-' + id, args: 'a-' + id }]))));
  assert.ok(!('args' in Object.prototype.valueOf), "the arguments of a call never started are not written on the page's objects");
  const [stored] = turnsFromMessages([
    { id: 'u', role: 'user', content: 'q' },
    { id: 'a', role: 'assistant', content: '', toolCalls: [{ id: '__proto__', function: { name: 'n', arguments: '{}' } }] },
  ]);
  assert.deepEqual(stored.tools, calls({ ['__proto__']: { name: 'n', args: '{}' } }));
});

test("a thread's stored messages become its turns, each question opening one", () => {
  const turns = turnsFromMessages([
    { id: 'a0', role: 'assistant', content: 'a greeting before any question' },
    {
      id: 'u1',
      role: 'user',
      content: [
        { type: 'text', text: 'look at ' },
        { type: 'binary', mimeType: 'image/png', filename: 'cat.png', data: 'iVBOR' },
        { type: 'binary', data: 'no type' },
        { type: 'text', text: 'this' },
        null,
        { type: 'text', text: 5 },
      ],
    },
    { id: 'r1', role: 'reasoning', content: 'thinking' },
    { id: 'a1', role: 'assistant', content: 'first part', toolCalls: [{ id: 'c1', function: { name: 'generate_image', arguments: '{}' } }] },
    { id: 't1', role: 'tool', toolCallId: 'c1', content: '{"success":true,"url":"https://img.example/x.png","prompt":"cat"}' },
    { id: 'a2', role: 'assistant', content: [{ type: 'text', text: 'second part' }] },
    { id: 'a3', role: 'assistant', content: 42 },
    { id: 'u2', role: 'user', content: { unexpected: true } },
    { id: 's1', role: 'system', content: 'not shown' },
  ]);
  assert.deepEqual(
    turns.map((t) => [t.id, t.messageId, t.prompt, t.text, t.status]),
    [
      ['early-a0', 'early-a0', '', 'a greeting before any question', 'done'],
      ['u1', 'u1', 'look at this', 'first part\n\nsecond part', 'done'],
      ['u2', 'u2', '', '', 'done'],
    ],
  );
  const asked = turns[1];
  assert.deepEqual(asked.attachments, [{ name: 'cat.png', mime: 'image/png', data: 'iVBOR' }]);
  assert.equal(asked.thinking, 'thinking');
  assert.deepEqual(asked.tools, calls({ c1: { name: 'generate_image', args: '{}' } }));
  assert.deepEqual(asked.images, [{ key: 'c1', name: 'AI Image', url: 'https://img.example/x.png', prompt: 'cat' }]);
});
