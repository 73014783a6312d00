// The assistant's thread list, kept by the history service (the panel's own
// key-value store) under one key: each thread's id, title, model and the
// time of its last turn. The messages themselves live with the agent and
// come back through "/history".
import { call } from '../bridge/client';

export interface ThreadInfo {
  id: string;
  title: string;
  model: string;
  updatedAt: number;
}

export const THREADS_KEY = 'assistant.threads';
const MAX_THREADS = 500;
const MAX_TITLE = 120;

function sane(v: any): ThreadInfo | null {
  if (!v || typeof v !== 'object' || typeof v.id !== 'string' || !v.id) return null;
  return {
    id: v.id,
    title: String(v.title ?? '').slice(0, MAX_TITLE),
    model: String(v.model ?? ''),
    updatedAt: Number(v.updatedAt) || 0,
  };
}

// Newest first.
export function sorted(list: ThreadInfo[]): ThreadInfo[] {
  return [...list].sort((a, b) => b.updatedAt - a.updatedAt);
}

export async function loadThreads(): Promise<ThreadInfo[]> {
  const raw: string = await call('HistoryService', 'GetState', THREADS_KEY);
  if (!raw) return [];
  try {
    const parsed = JSON.parse(raw);
    if (!Array.isArray(parsed)) return [];
    return sorted(parsed.map(sane).filter((x): x is ThreadInfo => !!x));
  } catch {
    return [];
  }
}

export async function saveThreads(list: ThreadInfo[]): Promise<void> {
  await call('HistoryService', 'SetState', THREADS_KEY, JSON.stringify(sorted(list).slice(0, MAX_THREADS)));
}

// A thread's title from its first message: its first line, shortened.
export function titleFrom(text: string): string {
  const line = text.trim().split('\n')[0].trim();
  return line.length > 60 ? line.slice(0, 57) + '…' : line;
}
