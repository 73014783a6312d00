// One run of the chat agent streamed into its turn (pages/chat/run.ts), and
// how it ended: finished, failed in the server's words, refused, cut off,
// or stopped by the person, whatever the stream did after the run's own
// ending.
import assert from 'node:assert/strict';
import test from 'node:test';

import { newTurn } from '../src/chat/turn.ts';
import { streamTurn } from '../src/pages/chat/run.ts';
import { loadTexts } from '../src/ui/i18n.ts';

await loadTexts('en');

const sse = (ev) => `data: ${JSON.stringify(ev)}\n\n`;
const STARTED = sse({ type: 'RUN_STARTED', threadId: 't', runId: 'r' });
const text = (delta) => sse({ type: 'TEXT_MESSAGE_CONTENT', messageId: 'm', delta });
const FINISHED = sse({ type: 'RUN_FINISHED', threadId: 't', runId: 'r' });
const failed = (message, code) => sse({ type: 'RUN_ERROR', message, code });
// Steps of a script that are no records: the person stops the run, the
// connection breaks.
const STOP = Symbol('stop');
const BREAK = Symbol('break');

// The agent's route answering with the script's records as the body, one
// piece each; a stop aborts the run's signal, and the body then fails as a
// browser's does, unless the script goes on. The requests it was given.
function agent(script, { status = 200, refusal = '', fails = null } = {}) {
  const requests = [];
  const abort = new AbortController();
  globalThis.fetch = async (url, init) => {
    requests.push({ url, method: init.method, body: JSON.parse(init.body) });
    if (fails) throw fails;
    if (init.signal.aborted) throw new DOMException('This operation was aborted', 'AbortError');
    if (status !== 200) return new Response(refusal, { status });
    const steps = [...script];
    const body = new ReadableStream({
      pull(c) {
        for (;;) {
          if (!steps.length) return c.close();
          const step = steps.shift();
          if (step === STOP) {
            abort.abort();
            if (!steps.length) return c.error(new DOMException('This operation was aborted', 'AbortError'));
            continue;
          }
          if (step === BREAK) return c.error(new TypeError('network error'));
          return c.enqueue(new TextEncoder().encode(step));
        }
      },
    });
    return new Response(body, { headers: { 'Content-Type': 'text/event-stream' } });
  };
  return { requests, signal: abort.signal, abort };
}

async function run(script, opts) {
  const a = agent(script, opts);
  const turn = newTurn({ id: 'q1', runId: 'r', prompt: 'hi', status: 'loading' });
  let changes = 0;
  const input = { threadId: 't', runId: 'r', state: {}, messages: [], tools: [], context: [], forwardedProps: {} };
  await streamTurn('http://127.0.0.1:9/api/agents', input, turn, a.signal, () => changes++);
  return { turn, changes, requests: a.requests };
}

const ENDED = 'The answer stream ended before the run finished';

test('a run ends its turn as the run and the stream ended it', async () => {
  const cases = [
    ['finished', [STARTED, text('hel'), text('lo'), FINISHED], 'done', null, 'hello'],
    ['failed in the server words', [STARTED, text('par'), failed('the model crashed', 'engine_exit')], 'error', { message: 'the model crashed', code: 'engine_exit' }, 'par'],
    ['cancelled on the server', [STARTED, text('a'), failed('stopped', 'canceled')], 'stopped', null, 'a'],
    ['the stream ended before the run', [STARTED, text('half')], 'error', { message: ENDED, code: '' }, 'half'],
    ['nothing streamed', [], 'error', { message: ENDED, code: '' }, ''],
    ['only records that are no events', ['data: nope\n\n', 'data: {"no":"type"}\n\n', ': ping\n\n'], 'error', { message: ENDED, code: '' }, ''],
    ['the connection broke', [STARTED, text('kept'), BREAK], 'error', { message: 'network error', code: '' }, 'kept'],
    ['stopped by the person while streaming', [STARTED, text('so far'), STOP], 'stopped', null, 'so far'],
    ['stopped, and the stream then closed', [STARTED, text('so far'), STOP, text(' more')], 'stopped', null, 'so far more'],
    ['finished, then the person stopped it', [STARTED, text('all'), FINISHED, STOP], 'done', null, 'all'],
    ['finished, then the connection broke', [STARTED, text('all'), FINISHED, BREAK], 'done', null, 'all'],
    ['failed, then the connection broke', [STARTED, failed('out of memory', 'oom'), BREAK], 'error', { message: 'out of memory', code: 'oom' }, ''],
    ['failed, then the person stopped it', [STARTED, failed('out of memory', 'oom'), STOP], 'error', { message: 'out of memory', code: 'oom' }, ''],
    ['finished twice', [STARTED, text('x'), FINISHED, FINISHED], 'done', null, 'x'],
  ];
  for (const [what, script, status, error, answer] of cases) {
    const { turn, changes } = await run(script);
    assert.deepEqual([turn.status, turn.error, turn.text], [status, error, answer], what);
    assert.ok(turn.startedAt > 0 && turn.endedAt >= turn.startedAt, `${what}: the turn has its times`);
    assert.equal(changes, turn.events, `${what}: the page hears of every event`);
  }
});

test('a run refused before it streamed, or never sent, fails its turn in the words it got', async () => {
  const cases = [
    ['refused with words', { status: 409, refusal: '  a run is already active\n' }, 'error', 'a run is already active'],
    ['refused without words', { status: 503 }, 'error', 'HTTP 503'],
    ['no connection', { fails: new TypeError('fetch failed') }, 'error', 'fetch failed'],
    ['a failure that is no error', { fails: 'odd' }, 'error', 'odd'],
  ];
  for (const [what, opts, status, message] of cases) {
    const { turn, requests } = await run([], opts);
    assert.deepEqual([turn.status, turn.error], [status, { message, code: '' }], what);
    assert.deepEqual(
      requests.map((r) => [r.url, r.method, r.body.threadId]),
      [['http://127.0.0.1:9/api/agents/agui', 'POST', 't']],
      what,
    );
  }
});

test('a run the person stopped before it was sent is stopped, not failed', async () => {
  const a = agent([STARTED, FINISHED]);
  a.abort.abort();
  const turn = newTurn({ id: 'q1', runId: 'r', prompt: 'hi' });
  await streamTurn('http://127.0.0.1:9', { threadId: 't', runId: 'r', state: {}, messages: [], tools: [], context: [], forwardedProps: {} }, turn, a.signal, () => {});
  assert.deepEqual([turn.status, turn.error, turn.text], ['stopped', null, '']);
});
