// A meeting's live view as its page keeps it, with no React: the final
// transcript segments in order, the interim text per source, the audio
// levels and warning, and the notes; how one "meeting:event" message changes
// it; and which of its segments the page shows.
import { asRecord, at, num, Payload, record, text } from '../../bridge/payload';
import { MeetingDetail, MeetingNotes as Notes, TranscriptSegment as Segment } from '../../bridge/results';

export interface LiveView {
  finals: Segment[];
  interim: Record<string, Segment>;
  levels: Record<string, number>;
  warning: string;
  notes: Notes | null;
}

export const NO_LIVE: LiveView = { finals: [], interim: {}, levels: {}, warning: '', notes: null };

// After these the stored meeting is read again.
export const RELOADING = ['meeting.stopped', 'meeting.started', 'meeting.metadata.updated'];
// The notes' own events.
export const NOTES_EVENTS = ['meeting.summary.delta', 'meeting.error'];

// The transcript holds the mixed source when it has one; a meeting recorded
// without the mix shows what it has.
const SHOWN_SOURCES = ['mix', 'clean_mic', 'mic', 'speaker'];

export function clock(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds || 0));
  const mm = String(Math.floor(s / 60) % 60).padStart(2, '0');
  const ss = String(s % 60).padStart(2, '0');
  return s >= 3600 ? `${Math.floor(s / 3600)}:${mm}:${ss}` : `${mm}:${ss}`;
}

export function shownSource(segments: Segment[]): string {
  for (const s of SHOWN_SOURCES) if (segments.some((x) => x.source === s)) return s;
  return 'mix';
}

export function segmentKey(s: Segment): string {
  return s.source + '/' + (s.segment_id || String(s.sequence));
}

// Final segments in order, one per key (a later update replaces an earlier one).
export function mergeSegment(list: Segment[], s: Segment): Segment[] {
  const key = segmentKey(s);
  const next = list.filter((x) => segmentKey(x) !== key);
  next.push(s);
  next.sort((a, b) => a.sequence - b.sequence || a.start_time_seconds - b.start_time_seconds);
  return next;
}

// The view of the stored meeting: its final segments and its notes; the interim text, levels and warning stay.
export function fromStored(v: LiveView, d: MeetingDetail): LiveView {
  return { ...v, finals: (d.transcripts ?? []).filter((s) => s.is_final).sort((a, b) => a.sequence - b.sequence), notes: d.summary };
}

// Whether an event's data is about meeting id (the services name it in one of several places).
export function eventIsFor(id: string, data: Payload): boolean {
  return (data.meeting_id ?? at(data, 'delta', 'meeting_id') ?? at(data, 'summary', 'meeting_id') ?? at(data, 'meeting', 'record', 'id')) === id;
}

// The view after one event of its meeting; an event it does not know leaves it.
export function applyMeetingEvent(v: LiveView, message: string, data: Payload): LiveView {
  switch (message) {
    case 'meeting.transcript.delta': {
      const stored = record<Segment>(data, 'segment');
      const seg = stored ?? record<Segment>(data, 'delta');
      if (!seg || typeof seg.text !== 'string') return v;
      const src = seg.source || 'mix';
      if (!seg.is_final || !stored) {
        // A preview that comes after its segment's final is no newer text.
        const key = segmentKey({ ...seg, source: src });
        if (v.finals.some((x) => segmentKey(x) === key)) return v;
        return { ...v, interim: { ...v.interim, [src]: seg } };
      }
      const d = record(data, 'delta') ?? {};
      // A replacing update stands for the stored rows of its range; the
      // operation is read as the service reads it, whatever its case.
      const replacing = text(d, 'operation').trim().toLowerCase() === 'replace';
      const replaced = (x: Segment) =>
        replacing && x.source === stored.source && x.sequence >= Number(d.replace_from_sequence) && x.sequence <= Number(d.replace_to_sequence);
      const interim = { ...v.interim };
      delete interim[src];
      return { ...v, finals: mergeSegment(v.finals.filter((x) => !replaced(x)), stored), interim };
    }
    case 'meeting.audio.warning':
      return { ...v, warning: text(data, 'error') };
    case 'meeting.audio.level': {
      // A level of no source is of nothing the page shows.
      const source = text(data, 'source');
      return source ? { ...v, levels: { ...v.levels, [source]: num(data, 'level_peak') } } : v;
    }
    case 'meeting.summary.delta': {
      const summary = record<Notes>(data, 'summary');
      return summary ? { ...v, notes: summary } : v;
    }
    case 'meeting.error': {
      // Only a generation's failure carries the notes as they stand.
      const summary = record<Notes>(data, 'summary');
      return data.generation_id !== undefined && summary ? { ...v, notes: summary } : v;
    }
  }
  return v;
}

// What a "meeting.error" event says went wrong: a text, or an object with a message and a code.
export function meetingError(data: Payload): { message: string; code: string } {
  const rec = asRecord(data.error);
  return { message: rec ? text(rec, 'message') : text(data, 'error'), code: rec ? text(rec, 'code') : '' };
}
