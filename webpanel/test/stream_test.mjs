// The summary page's event streams (pages/summaries/stream.ts): named
// server-sent events however the network cuts them, the bound on a record,
// a stream's error event, and the stages after a run was cancelled or failed.
import assert from 'node:assert/strict';
import test from 'node:test';

import { loadTexts } from '../src/ui/i18n.ts';
import { answerError, MAX_NAMED_RECORD, readNamedEvents, settleSteps, STEPS, streamError } from '../src/pages/summaries/stream.ts';

await loadTexts('en');

// A response whose body comes in the given byte pieces; cancelled tells whether the page stopped reading it.
function response(pieces) {
  const state = { cancelled: false };
  const body = new ReadableStream({
    start(c) {
      for (const p of pieces) c.enqueue(p);
      c.close();
    },
    cancel() {
      state.cancelled = true;
    },
  });
  return [new Response(body), state];
}

async function events(pieces, maxRecord) {
  const got = [];
  await readNamedEvents(response(pieces)[0], (ev) => got.push(ev), maxRecord);
  return got;
}

const ev = (name, data) => ({ name, data });

test('the named events are the same however the stream is cut, between characters or inside one', async () => {
  const cases = [
    ['event: step_start\ndata: {"step":"outline"}\n\n', [ev('step_start', { step: 'outline' })], 'one event'],
    ['data: {"a":1}\n\n', [ev('message', { a: 1 })], 'no name'],
    ['event: progress\r\ndata: {"percent":5}\r\n\r\n', [ev('progress', { percent: 5 })], 'CR LF line ends'],
    ['event: final\ndata: {"a":\ndata: 1}\n\n', [ev('final', { a: 1 })], 'data lines joined'],
    ['event: error\ndata: not json\n\n', [ev('error', 'not json')], 'data that is no JSON is its text'],
    ['event:final\ndata:{"t":"é 你好"}\n\n', [ev('final', { t: 'é 你好' })], 'fields without their space, characters of several bytes'],
    ['data:  two\n\n', [ev('message', ' two')], 'one space after the colon dropped, no more'],
    ['event: lonely\n\ndata: 1\n\n', [ev('message', 1)], 'a name without data is no event and does not stay'],
    [': ping\n\n: ping\nevent: x\ndata: 2\n\n', [ev('x', 2)], 'comments skipped'],
    ['id: 4\nretry: 10\nevent: x\ndata: 3\n\n', [ev('x', 3)], 'other fields skipped'],
    ['event: a\ndata: 1\n\nevent: b\ndata: 2', [ev('a', 1), ev('b', 2)], 'the last record not ended'],
    ['data: 1\n\n\n\n\ndata: 2\n\n', [ev('message', 1), ev('message', 2)], 'blank lines between records'],
    ['DATA: 1\n\nEvent: x\ndata: 2\n\n', [ev('message', 2)], 'misspelt fields'],
    ['', [], 'nothing'],
  ];
  for (const [stream, want, what] of cases) {
    const bytes = new TextEncoder().encode(stream);
    assert.deepEqual(await events([bytes]), want, `${what}, whole`);
    assert.deepEqual(await events([...bytes].map((b) => new Uint8Array([b]))), want, `${what}, a byte at a time`);
    for (let cut = 1; cut < bytes.length; cut++) {
      assert.deepEqual(await events([bytes.subarray(0, cut), bytes.subarray(cut)]), want, `${what}, cut at byte ${cut}`);
    }
  }
});

test("a document's Markdown in one long record across many pieces is read whole", async () => {
  const markdown = '# Title\n\n' + 'a line of the document, é 你好\n'.repeat(40000);
  const bytes = new TextEncoder().encode('event: final\ndata: ' + JSON.stringify({ markdown }) + '\n\nevent: done\ndata: {}\n\n');
  const pieces = [];
  for (let i = 0; i < bytes.length; i += 1000) pieces.push(bytes.subarray(i, i + 1000));
  const got = await events(pieces);
  assert.deepEqual(got.map((e) => e.name), ['final', 'done']);
  assert.equal(got[0].data.markdown, markdown);
});

test('a record past the bound fails the read with its error and the page stops reading; one at the bound is read', async () => {
  const bound = 1 << 20;
  const tooLarge = { message: 'The server sent an event larger than 1 MiB: the stream was stopped' };
  const at = (n) => 'data: ' + 'x'.repeat(n - 'data: '.length);
  const enc = (s) => new TextEncoder().encode(s);
  const fits = [
    [at(bound) + '\n\n', 'one line at the bound'],
    [at(bound) + '\r\n\r\n', 'its line end not counted'],
    [at(bound) + '\n\n' + at(bound) + '\n\n', 'each record counted afresh'],
    ['event: e\n' + at(bound) + '\n\n', 'its name not counted'],
    [at(bound), 'the last record at the bound, not ended'],
  ];
  for (const [stream, what] of fits) {
    const got = await events([enc(stream)], bound);
    assert.equal(got.at(-1).data.length, bound - 'data: '.length, what);
  }
  const past = [
    [at(bound + 1) + '\n\n', 'one line past the bound'],
    [at(bound + 1), 'a line past the bound, never ended'],
    [at(bound / 2) + '\n' + at(bound / 2 + 1) + '\n\n', 'data lines that add up past it'],
    [': ' + 'x'.repeat(bound) + '\n\n', 'a comment line past it'],
  ];
  for (const [stream, what] of past) {
    const bytes = enc(stream);
    const pieces = [];
    for (let i = 0; i < bytes.length; i += 1 << 16) pieces.push(bytes.subarray(i, i + (1 << 16)));
    // The body goes on after the record that is too large, with more of
    // its line for a while: the page must not wait for its end.
    let cancelled = false;
    let more = 64;
    const body = new ReadableStream({
      pull(c) {
        if (pieces.length) c.enqueue(pieces.shift());
        else if (more-- > 0) c.enqueue(enc('x'.repeat(1 << 16)));
        else c.close();
      },
      cancel() {
        cancelled = true;
      },
    });
    const got = [];
    await assert.rejects(readNamedEvents(new Response(body), (e) => got.push(e), bound), tooLarge, what);
    assert.ok(cancelled, `${what}: the stream is cancelled`);
    assert.deepEqual(got, [], what);
  }
  assert.ok(MAX_NAMED_RECORD >= 200 << 20, 'the bound holds the Markdown of the largest document the parse route takes');
});

test("a stream's error event reads as an error with the server's words and code", () => {
  const cases = [
    [{ message: 'the model is not running', code: 'model_not_running' }, ['the model is not running', 'model_not_running']],
    [{ code: 'only_code', extra: 1 }, ['', 'only_code']],
    ['plain words', ['plain words', '']],
    [{ message: { nested: 'x' }, code: { also: 'x' } }, ['', '']],
    [{ message: 42, code: 7 }, ['42', '7']],
    [null, ['', '']],
    [['message'], ['', '']],
  ];
  for (const [data, [message, code]] of cases) {
    const err = streamError(data);
    assert.deepEqual([err.message, err.code], [message, code], JSON.stringify(data));
  }
});

test('after a cancel the stages it kept from running are cancelled; after a failure the stage that ran failed', () => {
  const all = (state) => Object.fromEntries(STEPS.map((s) => [s, state]));
  const cancelCases = [
    [{}, all('cancelled')],
    [{ parse: 'running' }, all('cancelled')],
    [{ parse: 'done', outline: 'running' }, { ...all('cancelled'), parse: 'done' }],
    [
      { parse: 'done', outline: 'fallback', detailed: 'failed', keywords: 'waiting', citations: 'done' },
      { parse: 'done', outline: 'fallback', detailed: 'failed', keywords: 'cancelled', citations: 'done' },
    ],
  ];
  for (const [steps, want] of cancelCases) assert.deepEqual(settleSteps(steps, true), want, 'cancelled ' + JSON.stringify(steps));
  const failCases = [
    [{ parse: 'running' }, { parse: 'failed' }],
    [{ parse: 'done', outline: 'done', detailed: 'running' }, { parse: 'done', outline: 'done', detailed: 'failed' }],
    [{ parse: 'done', outline: 'fallback' }, { parse: 'done', outline: 'fallback' }],
    [{}, {}],
  ];
  for (const [steps, want] of failCases) assert.deepEqual(settleSteps(steps, false), want, 'failed ' + JSON.stringify(steps));
  const steps = { parse: 'running' };
  settleSteps(steps, true);
  settleSteps(steps, false);
  assert.deepEqual(steps, { parse: 'running' }, 'the stages given are left as they were');
});

test('an error answer in place of a stream reads as the service\'s error, else as its status', async () => {
  const cases = [
    [new Response('{"error":{"message":"model not found","code":"MODEL_NOT_FOUND"}}', { status: 404 }), 'model not found', 'MODEL_NOT_FOUND'],
    [new Response('not json', { status: 502, statusText: 'Bad Gateway' }), '502 Bad Gateway', ''],
    [new Response('{"error":"plain"}', { status: 400 }), 'plain', ''],
    [new Response('{"error":{"code":"X"}}', { status: 500 }), '500', 'X'],
  ];
  for (const [res, message, code] of cases) {
    const e = await answerError(res);
    assert.deepEqual([e.message, e.code], [message, code]);
  }
});
