// The summary routes' records and their event streams, with no React: a
// named server-sent event stream read event by event, a stream's error as a
// CallError, and the stages' states after a run ended early.
import { CallError } from '../../bridge/client';
import { at } from '../../bridge/payload';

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

// Reads a named server-sent event stream ("event:" and "data:" lines) to its end.
export async function readNamedEvents(res: Response, onEvent: (ev: NamedEvent) => void): Promise<void> {
  if (!res.body) return;
  const reader = res.body.getReader();
  const text = new TextDecoder();
  let rest = '';
  let name = '';
  let data: string[] = [];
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
  };
  const take = (chunk: string) => {
    rest += chunk;
    let at: number;
    while ((at = rest.indexOf('\n')) >= 0) {
      const line = rest.slice(0, at).replace(/\r$/, '');
      rest = rest.slice(at + 1);
      if (line === '') flush();
      else if (line.startsWith('event:')) name = line.slice(6).trim();
      else if (line.startsWith('data:')) data.push(line.slice(line.charCodeAt(5) === 32 ? 6 : 5));
    }
  };
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    take(text.decode(value, { stream: true }));
  }
  take(text.decode() + '\n');
  flush();
}

export function streamError(data: unknown): CallError {
  return new CallError(String(at(data, 'message') ?? data ?? ''), String(at(data, 'code') ?? ''));
}


// The stages after a run that ended early: a cancel leaves the stages it kept
// from running cancelled, not waiting; a failure fails the stage that ran.
export function settleSteps(steps: Record<string, StepState>, cancelled: boolean): Record<string, StepState> {
  return cancelled
    ? Object.fromEntries(STEPS.map((k) => [k, !steps[k] || steps[k] === 'running' || steps[k] === 'waiting' ? 'cancelled' : steps[k]]))
    : Object.fromEntries(Object.entries(steps).map(([k, v]) => [k, v === 'running' ? 'failed' : v]));
}
