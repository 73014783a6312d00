// A meeting's live view (pages/meetings/transcript.ts): how the service's
// "meeting:event" messages change it when they come in order, out of order,
// twice, or damaged, which meeting an event is about, and the texts the page
// shows for its times and errors.
import assert from 'node:assert/strict';
import test from 'node:test';

import { applyMeetingEvent, clock, eventIsFor, fromStored, meetingError, NO_LIVE, shownSource } from '../src/pages/meetings/transcript.ts';

// A stored final segment's event as the service sends it: the delta it came
// from and the row it wrote.
function final(seq, text, { source = 'mix', id = 's' + seq, operation = 'replace', from = seq, to = seq } = {}) {
  const row = { source, segment_id: id, text, is_final: true, sequence: seq, start_time_seconds: seq, duration_seconds: 1 };
  return ['meeting.transcript.delta', { delta: { ...row, meeting_id: 'm1', operation, replace_from_sequence: from, replace_to_sequence: to }, segment: row }];
}

// A preview of a segment still being spoken: the delta alone.
function preview(seq, text, { source = 'mix', id = 's' + seq } = {}) {
  return ['meeting.transcript.delta', { delta: { meeting_id: 'm1', source, segment_id: id, text, is_final: false, sequence: seq, operation: 'replace' } }];
}

function play(events, view = NO_LIVE) {
  return events.reduce((v, [message, data]) => applyMeetingEvent(v, message, data), view);
}

const finals = (v) => v.finals.map((s) => `${s.source}:${s.sequence}:${s.text}`);
const interim = (v) => Object.fromEntries(Object.entries(v.interim).map(([k, s]) => [k, s.text]));

test('the transcript keeps each final segment once, in order, however its events come', () => {
  const cases = [
    ['previews then finals', [preview(1, 'he'), final(1, 'hello'), preview(2, 'wo'), final(2, 'world')], ['mix:1:hello', 'mix:2:world'], {}],
    ['a preview shown until its final', [final(1, 'hello'), preview(2, 'wo')], ['mix:1:hello'], { mix: 'wo' }],
    ['finals out of order', [final(3, 'c'), final(1, 'a'), final(2, 'b')], ['mix:1:a', 'mix:2:b', 'mix:3:c'], {}],
    ['a final sent twice', [final(1, 'a'), final(1, 'a')], ['mix:1:a'], {}],
    ['a final corrected later', [final(1, 'helo'), final(2, 'b'), final(1, 'hello')], ['mix:1:hello', 'mix:2:b'], {}],
    ['a preview that comes after its own final', [preview(1, 'he'), final(1, 'hello'), preview(1, 'hel')], ['mix:1:hello'], {}],
    ['a late preview of an earlier segment does not hide the newer one', [final(1, 'a'), preview(2, 'b…'), preview(1, 'a…')], ['mix:1:a'], { mix: 'b…' }],
    [
      'each source its own preview',
      [preview(1, 'mine', { source: 'mic' }), preview(1, 'theirs', { source: 'speaker' }), final(1, 'mine!', { source: 'mic' })],
      ['mic:1:mine!'],
      { speaker: 'theirs' },
    ],
    [
      'a replacing final stands for the rows of its range, in its source only',
      [final(1, 'a'), final(2, 'b'), final(3, 'c'), final(2, 'other', { source: 'mic' }), final(1, 'abc', { id: 'joined', from: 1, to: 3 })],
      ['mix:1:abc', 'mic:2:other'],
      {},
    ],
    ['the operation as the engine wrote it', [final(1, 'a'), final(2, 'b'), final(1, 'ab', { id: 'j', operation: ' Replace ', from: 1, to: 2 })], ['mix:1:ab'], {}],
    ['an appended final replaces nothing', [final(1, 'a'), final(2, 'b', { operation: 'append', from: 1, to: 2 })], ['mix:1:a', 'mix:2:b'], {}],
  ];
  for (const [what, events, wantFinals, wantInterim] of cases) {
    const v = play(events);
    assert.deepEqual(finals(v), wantFinals, what);
    assert.deepEqual(interim(v), wantInterim, what);
  }
});

test('an event changes a new view and leaves the one it was given', () => {
  const before = play([final(1, 'a'), preview(2, 'b')]);
  const copy = structuredClone(before);
  const after = play([final(2, 'b!'), ['meeting.audio.level', { source: 'mic', level_peak: 0.5 }], ['meeting.summary.delta', { summary: { content: 'n' } }]], before);
  assert.deepEqual(before, copy);
  assert.notDeepEqual(after, before);
});

test('a damaged or unknown event leaves the view as it was', () => {
  const view = play([final(1, 'a'), preview(2, 'b')]);
  const events = [
    ['meeting.transcript.delta', {}],
    ['meeting.transcript.delta', { segment: null, delta: null }],
    ['meeting.transcript.delta', { segment: 'text', delta: 7 }],
    ['meeting.transcript.delta', { segment: [final(3, 'c')[1].segment] }],
    ['meeting.transcript.delta', { delta: { source: 'mix', text: 42, sequence: 3 } }],
    ['meeting.transcript.delta', { segment: { source: 'mix', is_final: true, sequence: 3 } }],
    ['meeting.summary.delta', {}],
    ['meeting.summary.delta', { summary: 'notes' }],
    ['meeting.error', { summary: { content: 'no generation' } }],
    ['meeting.audio.level', {}],
    ['meeting.audio.level', { level_peak: 0.9 }],
    ['meeting.unknown', { segment: final(3, 'c')[1].segment }],
    ['', {}],
  ];
  for (const [message, data] of events) assert.deepEqual(applyMeetingEvent(view, message, data), view, `${message} ${JSON.stringify(data)}`);
});

test('levels, the audio warning and the notes follow their events', () => {
  const cases = [
    [[['meeting.audio.level', { source: 'mic', level_peak: 0.25 }]], { levels: { mic: 0.25 } }],
    [[['meeting.audio.level', { source: 'mic', level_peak: 'loud' }]], { levels: { mic: 0 } }],
    [[['meeting.audio.level', { source: '__proto__', level_peak: 0.5 }]], { levels: { ['__proto__']: 0.5 } }],
    [[['meeting.audio.warning', { error: 'no microphone' }]], { warning: 'no microphone' }],
    [[['meeting.audio.warning', { error: 'x' }], ['meeting.audio.warning', {}]], { warning: '' }],
    [[['meeting.audio.warning', { error: { message: 'nested' } }]], { warning: '' }],
    [[['meeting.summary.delta', { summary: { content: 'one' } }], ['meeting.summary.delta', { summary: { content: 'two' } }]], { notes: { content: 'two' } }],
    [[['meeting.error', { generation_id: 'g', summary: { content: 'as far as it got' } }]], { notes: { content: 'as far as it got' } }],
    [[['meeting.summary.delta', { summary: { content: 'kept' } }], ['meeting.error', { error: 'boom' }]], { notes: { content: 'kept' } }],
  ];
  for (const [events, want] of cases) {
    const v = play(events);
    for (const [k, w] of Object.entries(want)) assert.deepEqual(v[k], w, JSON.stringify(events));
    assert.equal(Object.getPrototypeOf(v.levels), Object.prototype, 'a source named __proto__ is a key like any other');
  }
});

test('the stored meeting gives the finals and notes; what only the live events know stays', () => {
  const live = play([preview(5, 'still talking'), ['meeting.audio.level', { source: 'mic', level_peak: 0.3 }], ['meeting.audio.warning', { error: 'w' }]]);
  const seg = (sequence, is_final) => ({ source: 'mix', text: 't' + sequence, is_final, sequence, start_time_seconds: 0, duration_seconds: 0 });
  const v = fromStored(live, { record: {}, participants: null, transcripts: [seg(2, true), seg(3, false), seg(1, true)], summary: { content: 'n' } });
  assert.deepEqual(v.finals.map((s) => s.sequence), [1, 2]);
  assert.deepEqual([v.notes, v.interim, v.levels, v.warning], [{ content: 'n' }, live.interim, live.levels, 'w']);
  assert.deepEqual(fromStored(live, { record: {}, participants: null, transcripts: null, summary: null }).finals, []);
});

test('an event is about the meeting that one of its known places names', () => {
  const cases = [
    [{ meeting_id: 'm1' }, true],
    [{ delta: { meeting_id: 'm1' } }, true],
    [{ summary: { meeting_id: 'm1' } }, true],
    [{ meeting: { record: { id: 'm1' } } }, true],
    [{ meeting_id: null, delta: { meeting_id: 'm1' } }, true],
    [{ meeting_id: 'm2', delta: { meeting_id: 'm1' } }, false],
    [{ meeting_id: 'm10' }, false],
    [{ meeting_id: ['m1'] }, false],
    [{ meeting: { id: 'm1' } }, false],
    [{ delta: 'm1' }, false],
    [{}, false],
  ];
  for (const [data, want] of cases) assert.equal(eventIsFor('m1', data), want, JSON.stringify(data));
  assert.equal(eventIsFor('1', { meeting_id: 1 }), false, 'a number is not the id');
});

test("a meeting error's words and code, whatever form its error has", () => {
  const cases = [
    [{ error: 'disk full' }, { message: 'disk full', code: '' }],
    [{ error: { message: 'no model', code: 'model_missing' } }, { message: 'no model', code: 'model_missing' }],
    [{ error: { code: 'only_code' } }, { message: '', code: 'only_code' }],
    [{ error: { message: { nested: true }, code: ['x'] } }, { message: '', code: '' }],
    [{ error: null }, { message: '', code: '' }],
    [{ error: ['disk full'] }, { message: '', code: '' }],
    [{ error: 7 }, { message: '7', code: '' }],
    [{}, { message: '', code: '' }],
  ];
  for (const [data, want] of cases) assert.deepEqual(meetingError(data), want, JSON.stringify(data));
});

test('times read as minutes and seconds, with hours once there are any', () => {
  const cases = [
    [0, '00:00'],
    [59.9, '00:59'],
    [61, '01:01'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3661, '1:01:01'],
    [36000 + 5, '10:00:05'],
    [-5, '00:00'],
    [NaN, '00:00'],
    [undefined, '00:00'],
  ];
  for (const [s, want] of cases) assert.equal(clock(s), want, String(s));
});

test('the transcript shows the mix when there is one, else the cleanest source there is', () => {
  const of = (...sources) => sources.map((source, i) => ({ source, sequence: i }));
  const cases = [
    [of('mic', 'mix', 'speaker'), 'mix'],
    [of('mic', 'clean_mic', 'speaker'), 'clean_mic'],
    [of('speaker', 'mic'), 'mic'],
    [of('speaker'), 'speaker'],
    [of(), 'mix'],
  ];
  for (const [segments, want] of cases) assert.equal(shownSource(segments), want, segments.map((s) => s.source).join(','));
});
