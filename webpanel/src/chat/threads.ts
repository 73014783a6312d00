// The assistant's thread list, kept by the history service (the panel's own
// key-value store) under one key: each thread's id, title, model, the time
// of its last turn and the errors its failed turns ended with. The messages
// themselves live with the agent and come back through "/history", which
// keeps what a failed run streamed but not how it ended: its error is kept
// here, so that a reopened thread shows why a question has no answer, or
// only part of one. The mark of an answer the token limit cut is kept
// here too, though the history now gives it with the answer's message.
import { call } from '../bridge/client';
import { asRecord } from '../bridge/payload';

export interface TurnError {
  message: string;
  code: string;
  // The question, for a run refused before the thread recorded it.
  prompt?: string;
  // What the turn had shown when it failed (shownPrint): the stored turn
  // that shows the same is the failed one; one that shows more or other was
  // answered since. Kept before it: nothing shown.
  shown?: string;
}

// A short print of what a turn shows: its text, blanks aside (the stored
// messages of one run come back joined by blank lines, where the stream gave
// them one after another), and the number of its pictures.
export function shownPrint(text: string, pictures: number): string {
  let h = 0x811c9dc5;
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 32 || (c >= 9 && c <= 13)) continue;
    h = Math.imul(h ^ c, 0x01000193);
    n++;
  }
  return `${n}:${(h >>> 0).toString(16)}:${pictures}`;
}

export interface ThreadInfo {
  id: string;
  title: string;
  model: string;
  updatedAt: number;
  // By the id of the question whose newest turn failed.
  failed?: Record<string, TurnError>;
  // By the id of the question whose newest answer the token limit cut: what
  // that turn showed (shownPrint), so that an answer given since is not marked.
  cut?: Record<string, string>;
}

export const THREADS_KEY = 'assistant.threads';
const MAX_THREADS = 500;
const MAX_TITLE = 120;
// A thread keeps the errors of its newest failed turns, each cut short.
export const MAX_FAILED = 20;
// And the marks of its newest cut answers.
export const MAX_CUT = 20;
const MAX_ERROR = 2000;

function saneFailed(raw: unknown): Record<string, TurnError> | undefined {
  const v = asRecord(raw);
  if (!v) return undefined;
  // Keyed by stored message ids: a table without a prototype, so an id such
  // as "__proto__" is an entry like any other.
  const out: Record<string, TurnError> = Object.create(null);
  for (const [id, e] of Object.entries(v).slice(-MAX_FAILED)) {
    const err = e && typeof e === 'object' ? (e as Record<string, unknown>) : null;
    if (!id || !err) continue;
    out[id] = { message: String(err.message ?? '').slice(0, MAX_ERROR), code: String(err.code ?? '').slice(0, 100), prompt: String(err.prompt ?? '').slice(0, MAX_ERROR) };
    if (err.shown !== undefined) out[id].shown = String(err.shown).slice(0, 100);
  }
  return Object.keys(out).length ? out : undefined;
}

function saneCut(raw: unknown): Record<string, string> | undefined {
  const v = asRecord(raw);
  if (!v) return undefined;
  const out: Record<string, string> = Object.create(null);
  for (const [id, shown] of Object.entries(v).slice(-MAX_CUT)) {
    if (id && typeof shown === 'string') out[id] = shown.slice(0, 100);
  }
  return Object.keys(out).length ? out : undefined;
}

function sane(raw: unknown): ThreadInfo | null {
  const v = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : null;
  if (!v || typeof v.id !== 'string' || !v.id) return null;
  return {
    id: v.id,
    title: String(v.title ?? '').slice(0, MAX_TITLE),
    model: String(v.model ?? ''),
    updatedAt: Number(v.updatedAt) || 0,
    failed: saneFailed(v.failed),
    cut: saneCut(v.cut),
  };
}

// The list with how the newest turn of the question ended in the thread:
// its error kept when it failed, forgotten when it answered.
export function withOutcome(list: ThreadInfo[], threadId: string, messageId: string, error: TurnError | null): ThreadInfo[] {
  return list.map((th) => {
    if (th.id !== threadId) return th;
    const failed: Record<string, TurnError> = Object.assign(Object.create(null), th.failed);
    delete failed[messageId];
    if (error) {
      failed[messageId] = { message: error.message.slice(0, MAX_ERROR), code: error.code.slice(0, 100), prompt: (error.prompt ?? '').slice(0, MAX_ERROR) };
      if (error.shown !== undefined) failed[messageId].shown = error.shown.slice(0, 100);
    }
    const ids = Object.keys(failed);
    for (const id of ids.slice(0, Math.max(0, ids.length - MAX_FAILED))) delete failed[id];
    return { ...th, failed: Object.keys(failed).length ? failed : undefined };
  });
}

// The list with whether the newest answer of the question in the thread was
// cut by the token limit: shown is what that turn showed (shownPrint), null
// for an answer that ended where the model ended it.
export function withCut(list: ThreadInfo[], threadId: string, messageId: string, shown: string | null): ThreadInfo[] {
  return list.map((th) => {
    if (th.id !== threadId) return th;
    const cut: Record<string, string> = Object.assign(Object.create(null), th.cut);
    delete cut[messageId];
    if (shown !== null) cut[messageId] = shown.slice(0, 100);
    const ids = Object.keys(cut);
    for (const id of ids.slice(0, Math.max(0, ids.length - MAX_CUT))) delete cut[id];
    return { ...th, cut: Object.keys(cut).length ? cut : undefined };
  });
}

// Newest first.
export function sorted(list: ThreadInfo[]): ThreadInfo[] {
  return [...list].sort((a, b) => b.updatedAt - a.updatedAt);
}

export async function loadThreads(): Promise<ThreadInfo[]> {
  const raw: string = await call('HistoryService', 'GetState', THREADS_KEY);
  if (!raw) return [];
  try {
    const parsed: unknown = JSON.parse(raw);
    if (!Array.isArray(parsed)) return [];
    return sorted((parsed as unknown[]).map(sane).filter((x): x is ThreadInfo => !!x));
  } catch {
    return [];
  }
}

export async function saveThreads(list: ThreadInfo[]): Promise<void> {
  await call('HistoryService', 'SetState', THREADS_KEY, JSON.stringify(sorted(list).slice(0, MAX_THREADS)));
}

// A saver of the list that runs one save at a time, each with the list
// latest() gives when its turn comes: the list is stored whole, so two saves
// in flight could land in either order and the older list win (a thread
// deleted just after a rename came back).
export function serialSaver(latest: () => ThreadInfo[]): () => Promise<void> {
  let last: Promise<void> = Promise.resolve();
  return () => {
    const next = last.then(() => saveThreads(latest()));
    last = next.catch(() => undefined);
    return next;
  };
}

// A thread's title from its first message: its first line, shortened.
export function titleFrom(text: string): string {
  const line = text.trim().split('\n')[0].trim();
  if (line.length <= 60) return line;
  // Never between the two halves of a character beyond the BMP (an emoji).
  const cut = line.charCodeAt(56) >= 0xd800 && line.charCodeAt(56) <= 0xdbff ? 56 : 57;
  return line.slice(0, cut) + '…';
}
