// The documents parsed before, kept in the history service so a summary can
// start again from the document cache without parsing the file again.
import { call } from '../../bridge/client';
import { at } from '../../bridge/payload';
import { DocInfo } from './stream';

const CACHE_KEY = 'summary.documents';
const MAX_CACHED = 30;

export interface CachedDoc {
  id: string;
  md_path: string;
  file_name: string;
  at: number;
}

export async function loadCached(): Promise<CachedDoc[]> {
  const raw = await call('HistoryService', 'GetState', CACHE_KEY).catch(() => '');
  if (!raw) return [];
  try {
    const list: unknown = JSON.parse(raw);
    return Array.isArray(list) ? (list as unknown[]).filter((d): d is CachedDoc => typeof at(d, 'id') === 'string' && at(d, 'id') !== '') : [];
  } catch {
    return [];
  }
}

export async function remember(doc: DocInfo): Promise<CachedDoc[]> {
  if (!doc.document_cache_id) return loadCached();
  const entry: CachedDoc = { id: doc.document_cache_id, md_path: doc.md_path ?? '', file_name: doc.file_name, at: Date.now() };
  const list = [entry, ...(await loadCached()).filter((d) => d.id !== entry.id)].slice(0, MAX_CACHED);
  await call('HistoryService', 'SetState', CACHE_KEY, JSON.stringify(list)).catch(() => undefined);
  return list;
}

