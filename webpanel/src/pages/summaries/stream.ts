// The summary routes' records and their event streams, with no React: a
// named server-sent event stream read event by event, a stream's error as a
// CallError, and the stages' states after a run ended early.
import { CallError } from '../../bridge/client';
import { asRecord, text } from '../../bridge/payload';
import { t } from '../../ui/i18n';

export interface DocInfo {
  file_name: string;
  markdown: string;
  md_path?: string;
  document_cache_id?: string;
  page_count: number;
  char_count: number;
  parse_ms: number;
  cache_hit?: boolean;
}

export interface Section {
  heading: string;
  body: string;
  anchor?: string;
}

export interface SummaryResult {
  one_liner: string;
  tldr: string[];
  detailed: Section[];
  outline: { title: string; anchor?: string; page?: number }[];
  keywords: { term: string; anchor?: string }[];
  citations: { index: number; page?: number; snippet?: string }[];
  model_name: string;
  style: string;
  elapsed_ms: number;
}

export type StepState = 'waiting' | 'running' | 'done' | 'fallback' | 'failed' | 'cancelled';

export const STEPS = ['parse', 'outline', 'detailed', 'keywords', 'citations'] as const;

export interface NamedEvent {
  name: string;
  // The record the event carries, or its text when that is not JSON.
  data: unknown;
}

// The most a record of these streams may hold, its lines counted as they
// came (UTF-16 units): a parse's final record carries the document's whole
// Markdown, and the parse route takes files up to 200 MiB. All that a stream
// which never ends its record can make the page keep.
export const MAX_NAMED_RECORD = 256 << 20;

// Reads a named server-sent event stream ("event:" and "data:" lines) to its
// end; a record larger than maxRecord fails the read and stops the stream.
export async function readNamedEvents(res: Response, onEvent: (ev: NamedEvent) => void, maxRecord = MAX_NAMED_RECORD): Promise<void> {
  if (!res.body) return;
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let rest = ''; // the line not ended yet
  let size = 0; // the record's data lines so far, without their line ends
  let name = '';
  let data: string[] = [];
  const check = (more: number) => {
    if (size + more > maxRecord) throw new CallError(t('chat.eventTooLarge', { n: maxRecord >> 20 }));
  };
  const flush = () => {
    if (data.length) {
      let parsed: unknown = null;
      try {
        parsed = JSON.parse(data.join('\n'));
      } catch {
        parsed = data.join('\n');
      }
      onEvent({ name: name || 'message', data: parsed });
    }
    name = '';
    data = [];
    size = 0;
  };
  // Only the new piece is searched for line ends, so a record of one long
  // line (a document's Markdown) is read once, not once for every piece.
  const take = (chunk: string) => {
    let start = 0;
    for (;;) {
      const nl = chunk.indexOf('\n', start);
      if (nl < 0) break;
      let line = rest + chunk.slice(start, nl);
      rest = '';
      start = nl + 1;
      if (line.endsWith('\r')) line = line.slice(0, -1);
      check(line.length);
      if (line === '') flush();
      else if (line.startsWith('event:')) name = line.slice(6).trim();
      else if (line.startsWith('data:')) {
        data.push(line.slice(line.charCodeAt(5) === 32 ? 6 : 5));
        size += line.length;
      }
    }
    rest += chunk.slice(start);
    // Its last unit may be the CR of its line end.
    check(rest.length - 1);
  };
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      take(decoder.decode(value, { stream: true }));
    }
    take(decoder.decode() + '\n');
    flush();
  } catch (e) {
    // The server is told the page stopped reading.
    await reader.cancel().catch(() => {});
    throw e;
  }
}

// The error of an "error" event: its record's message and code, or its text.
export function streamError(data: unknown): CallError {
  const rec = asRecord(data);
  if (!rec) return new CallError(typeof data === 'string' ? data : '');
  return new CallError(text(rec, 'message'), text(rec, 'code'));
}

// What a summary route answered in place of its stream or its document: the
// service's own error ({"error": {...}}), else the HTTP status it gave.
export async function answerError(res: Response): Promise<CallError> {
  const body: unknown = await res.json().catch(() => null);
  const e = streamError(asRecord(body)?.error ?? null);
  return e.message ? e : new CallError(String(res.status) + (res.statusText ? ' ' + res.statusText : ''), e.code);
}


// The stages after a run that ended early: a cancel leaves the stages it kept
// from running cancelled, not waiting; a failure fails the stage that ran.
export function settleSteps(steps: Record<string, StepState>, cancelled: boolean): Record<string, StepState> {
  return cancelled
    ? Object.fromEntries(STEPS.map((k) => [k, !steps[k] || steps[k] === 'running' || steps[k] === 'waiting' ? 'cancelled' : steps[k]]))
    : Object.fromEntries(Object.entries(steps).map(([k, v]) => [k, v === 'running' ? 'failed' : v]));
}
