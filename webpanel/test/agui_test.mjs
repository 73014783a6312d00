// The assistant's event stream as the panel reads it (chat/agui.ts): the
// server-sent records however the network cuts them, the events among
// records that are not events, and the thread history's snapshot and the
// live run after it.
import assert from 'node:assert/strict';
import test from 'node:test';

import { MAX_SSE_RECORD, readEvents, RunRefused, runAgent, SSEDecoder, threadHistory } from '../src/chat/agui.ts';
import { loadTexts } from '../src/ui/i18n.ts';

await loadTexts('en');

// The records of a stream fed in the given pieces, the end included.
function records(pieces) {
  const got = [];
  const d = new SSEDecoder();
  for (const p of pieces) d.push(p, (data) => got.push(data));
  d.end((data) => got.push(data));
  return got;
}

test('the records are the same however the stream is cut', () => {
  const cases = [
    ['data: {"a":1}\n\n', ['{"a":1}'], 'one record'],
    ['data: x\r\n\r\ndata: y\r\n\r\n', ['x', 'y'], 'CR LF line ends'],
    ['data: a\ndata: b\n\n', ['a\nb'], 'data lines joined'],
    [': ping\n\n: ping\n\ndata: x\n\n', ['x'], 'heartbeats skipped'],
    ['event: e\nid: 7\nretry: 10\ndata: y\n\n', ['y'], 'other fields skipped'],
    ['data:tight\n\ndata:  two\n\n', ['tight', ' two'], 'one space after the colon dropped, no more'],
    ['data:\n\n', [''], 'an empty record'],
    ['\n\n\ndata: x\n\n\n\n', ['x'], 'blank lines between records'],
    ['data: a\n\ndata: b', ['a', 'b'], 'the last record not ended'],
    ['data: a\ndata: b\n', ['a\nb'], 'the last record without its blank line'],
    ['dat: x\n\nDATA: y\n\n', [], 'misspelt fields'],
  ];
  for (const [stream, want, what] of cases) {
    assert.deepEqual(records([stream]), want, `${what}, whole`);
    assert.deepEqual(records([...stream]), want, `${what}, a character at a time`);
    for (let cut = 1; cut < stream.length; cut++) {
      assert.deepEqual(records([stream.slice(0, cut), stream.slice(cut)]), want, `${what}, cut at ${cut}`);
    }
  }
});

// The stream in pieces of 64 KiB, as the network may hand it over.
function inPieces(stream) {
  const pieces = [];
  for (let i = 0; i < stream.length; i += 1 << 16) pieces.push(stream.slice(i, i + (1 << 16)));
  return pieces;
}

const tooLarge = { message: 'The server sent an event larger than 8 MiB: the stream was stopped' };

test('a record up to the bound is read, and one past it fails the stream however it comes', () => {
  const data = 'x'.repeat(MAX_SSE_RECORD - 'data: '.length);
  const full = 'data: ' + data; // a line as long as a record may be
  const half = 'data: ' + 'x'.repeat(MAX_SSE_RECORD / 2);
  const fits = [
    [full + '\n\n', [data], 'one line at the bound'],
    [full + '\n\n' + full + '\n\n', [data, data], 'each record counted afresh'],
    [full + '\r\n\r\n', [data], 'its line end not counted'],
    [full, [data], 'the last record at the bound, not ended'],
  ];
  for (const [stream, want, what] of fits) {
    assert.deepEqual(records([stream]), want, `${what}, whole`);
    assert.deepEqual(records(inPieces(stream)), want, `${what}, in pieces`);
  }
  const past = [
    [full + 'x\n\n', 'one line past the bound'],
    [full + 'x', 'a line past the bound, not ended yet'],
    [half + '\n' + half + '\n\n', 'data lines that add up past it'],
    [': ' + 'x'.repeat(MAX_SSE_RECORD) + '\n\n', 'a comment line past it'],
    ['data:\n'.repeat(MAX_SSE_RECORD / 5 + 1), 'empty data lines without end'],
  ];
  for (const [stream, what] of past) {
    assert.throws(() => records([stream]), tooLarge, `${what}, whole`);
    assert.throws(() => records(inPieces(stream)), tooLarge, `${what}, in pieces`);
  }
});

test('a record past the bound ends the read with its error, and the page stops reading', async () => {
  let cancelled = false;
  let pulls = 0;
  const piece = new TextEncoder().encode('data: ' + 'x'.repeat(MAX_SSE_RECORD / 4));
  const body = new ReadableStream({
    pull(c) {
      // A record that never ends, though the stream does after a while.
      if (++pulls > 8) c.close();
      else c.enqueue(piece);
    },
    cancel() {
      cancelled = true;
    },
  });
  const got = [];
  await assert.rejects(readEvents(new Response(body), (ev) => got.push(ev)), tooLarge);
  assert.ok(cancelled, 'the stream is cancelled');
  assert.deepEqual(got, []);
});

// A response whose body comes in the given byte pieces.
function response(pieces, init) {
  const body = new ReadableStream({
    start(c) {
      for (const p of pieces) c.enqueue(p);
      c.close();
    },
  });
  return new Response(body, init);
}

test('only records that are events reach the page, and a character cut between pieces is whole', async () => {
  const stream = [
    'data: {"type":"RUN_STARTED"}',
    'data: not json',
    'data: {"type":7}',
    'data: {"no":"type"}',
    'data: ["TEXT_MESSAGE_CONTENT"]',
    'data: null',
    'data: {"type":"TEXT_MESSAGE_CONTENT","delta":"你好 é"}',
    'data: {"type":"RUN_FINISHED"}',
  ].join('\n\n') + '\n\n';
  const bytes = new TextEncoder().encode(stream);
  // Every other byte a piece of its own: each multi-byte character is split.
  const pieces = [];
  for (let i = 0; i < bytes.length; i += 2) pieces.push(bytes.slice(i, i + 2));
  const got = [];
  await readEvents(response(pieces), (ev) => got.push(ev));
  assert.deepEqual(got, [
    { type: 'RUN_STARTED' },
    { type: 'TEXT_MESSAGE_CONTENT', delta: '你好 é' },
    { type: 'RUN_FINISHED' },
  ]);
});

// fetch answering every request with the response that reply makes, and the
// requests it saw.
function fakeFetch(t, reply) {
  const seen = [];
  t.mock.method(globalThis, 'fetch', async (url, init) => {
    seen.push({ url, body: JSON.parse(init.body) });
    return reply();
  });
  return seen;
}

test('a run the server refuses fails with its status and its words', async (t) => {
  const cases = [
    [() => new Response('model is loading\n', { status: 503 }), 503, 'model is loading'],
    [() => new Response('', { status: 429 }), 429, 'HTTP 429'],
  ];
  for (const [reply, status, message] of cases) {
    fakeFetch(t, reply);
    const input = { threadId: 't', runId: 'r', state: {}, messages: [], tools: [], context: [], forwardedProps: {} };
    await assert.rejects(runAgent('/api', input, () => {}), (e) => e instanceof RunRefused && e.status === status && e.message === message);
    t.mock.restoreAll();
  }
});

test('a thread history hands back the snapshot and passes on only the live run after it', async (t) => {
  const events = [
    { type: 'TEXT_MESSAGE_CONTENT', delta: 'before the snapshot' },
    { type: 'RUN_STARTED' },
    { type: 'MESSAGES_SNAPSHOT', messages: [{ id: 'm1', role: 'user', content: 'hi' }] },
    { type: 'RUN_STARTED' },
    { type: 'TEXT_MESSAGE_CONTENT', delta: 'live' },
    { type: 'RUN_FINISHED' },
  ];
  const seen = fakeFetch(t, () => response([new TextEncoder().encode(events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join(''))]));
  const live = [];
  const messages = await threadHistory('/api', 'thread-1', (ev) => live.push(ev));
  assert.deepEqual(messages, [{ id: 'm1', role: 'user', content: 'hi' }]);
  assert.deepEqual(live, [{ type: 'TEXT_MESSAGE_CONTENT', delta: 'live' }]);
  assert.equal(seen[0].url, '/api/history');
  assert.equal(seen[0].body.threadId, 'thread-1');

  t.mock.restoreAll();
  fakeFetch(t, () => response([new TextEncoder().encode('data: {"type":"MESSAGES_SNAPSHOT","messages":{"0":"x"}}\n\n')]));
  assert.deepEqual(await threadHistory('/api', 'thread-1'), [], 'a snapshot whose messages are no list');
});
