// The update, followed from the panel's start: the update service's
// "ota:event" messages folded into one state that every page's notice and
// the updates card read, and the notice of the first start after an update.
import { useEffect, useState } from 'preact/hooks';
import { call, onServiceEvent } from '../../bridge/client';
import { EVENTS } from '../../bridge/names';
import { Payload } from '../../bridge/payload';
import { lang, t } from '../../ui/i18n';

export interface UpdateState {
  phase: 'idle' | 'checking' | 'upToDate' | 'offered' | 'downloading' | 'downloaded' | 'applying' | 'applied' | 'failed';
  current?: string;
  version?: string;
  notes?: string[];
  progress?: number;
  error?: string;
}

// A version as Home shows it: without the tag's "v" ("v0.6.0-0-g744c9039" is 0.6.0-0-g744c9039).
export function shownVersion(v: string): string {
  return v.replace(/^v(?=\d)/, '');
}

let update: UpdateState = { phase: 'idle' };
const updateListeners = new Set<(s: UpdateState) => void>();

// The update as the events told it so far.
export function currentUpdate(): UpdateState {
  return update;
}

function setUpdate(next: UpdateState) {
  update = next;
  for (const fn of updateListeners) fn(update);
}

function notesOf(raw: unknown): string[] {
  if (!raw || typeof raw !== 'object') return [];
  const m = raw as Record<string, unknown>;
  const list = m[lang === 'zh' ? 'zh-CN' : 'en'] ?? m.en ?? m['zh-CN'] ?? Object.values(m)[0];
  return Array.isArray(list) ? list.map(String) : [];
}

// The update service's events ("ota:event" with "Message" and "Data") as one state.
function onOtaEvent(message: string, data: Payload) {
  const s = update;
  switch (message) {
    case 'ota.checking':
      if (s.phase === 'idle' || s.phase === 'upToDate' || s.phase === 'failed') setUpdate({ ...s, phase: 'checking', error: undefined });
      break;
    case 'ota.checkFailed':
    case 'ota.compareFailed':
      if (s.phase === 'checking' || s.phase === 'idle') setUpdate({ ...s, phase: 'failed', error: String(data.error ?? '') });
      break;
    case 'ota.newVersion':
      if (s.phase !== 'downloading' && s.phase !== 'applying') {
        setUpdate({ phase: 'offered', version: String(data.new_version ?? ''), current: String(data.current_version ?? ''), notes: notesOf(data.release_notes) });
      }
      break;
    case 'ota.upToDate':
      if (s.phase === 'idle' || s.phase === 'checking' || s.phase === 'offered' || s.phase === 'failed') {
        setUpdate({ phase: 'upToDate', current: String(data.current_version ?? ''), version: String(data.remote_version ?? '') });
      }
      break;
    case 'ota.downloadStarted':
      setUpdate({ ...s, phase: 'downloading', version: String(data.version ?? s.version ?? ''), progress: 0, error: undefined });
      break;
    case 'ota.downloadProgress':
      setUpdate({ ...s, phase: 'downloading', progress: Number(data.progress) || 0 });
      break;
    case 'ota.downloadFailed':
      setUpdate({ ...s, phase: 'offered', error: String(data.error ?? '') });
      break;
    case 'ota.downloadComplete':
      setUpdate({ ...s, phase: 'downloaded', progress: 100, version: String(data.version ?? s.version ?? '') });
      break;
    case 'ota.updateApplyStarted':
      setUpdate({ ...s, phase: 'applying', error: undefined });
      break;
    case 'ota.updateApplyFailed':
      setUpdate({ ...s, phase: 'downloaded', error: String(data.error ?? '') });
      break;
    case 'ota.updateApplyComplete':
      setUpdate({ ...s, phase: 'applied' });
      break;
  }
}

if (window.brindell) {
  onServiceEvent(EVENTS.ota, onOtaEvent);
  // A check that ran before the panel opened: its outcome, as the event told it.
  call('OtaService', 'GetLastCheck').then(
    (e) => {
      if (e?.Message && update.phase === 'idle') onOtaEvent(String(e.Message), (e.Data ?? {}) as Payload);
    },
    () => undefined,
  );
}

// The notice of the first start after an update: asked for once, as the
// panel starts (the service hands it out only once), and shown on any page
// until closed.
let restartNotice: { version: string; notes: string[] } | null = null;
const noticeListeners = new Set<(n: typeof restartNotice) => void>();
if (window.brindell) {
  call('StartupNoticeService', 'GetPostOtaRestartNotice').then(
    (n) => {
      if (!n?.show || !n.version) return;
      restartNotice = { version: String(n.version), notes: notesOf(n.release_notes) };
      for (const fn of noticeListeners) fn(restartNotice);
    },
    () => undefined,
  );
}

export function UpdateNotice() {
  const [n, setN] = useState(restartNotice);
  useEffect(() => {
    noticeListeners.add(setN);
    setN(restartNotice);
    return () => void noticeListeners.delete(setN);
  }, []);
  if (!n) return null;
  return (
    <div class="card notice update-notice" role="status">
      <strong>{t('upd.updatedTo', { v: n.version })}</strong>
      {n.notes.length > 0 && (
        <ul>
          {n.notes.map((x, i) => (
            <li key={i}>{x}</li>
          ))}
        </ul>
      )}
      <button
        type="button"
        class="small"
        onClick={() => {
          restartNotice = null;
          for (const fn of noticeListeners) fn(null);
        }}
      >
        {t('common.close')}
      </button>
    </div>
  );
}

export function useUpdate(): UpdateState {
  const [s, setS] = useState(update);
  useEffect(() => {
    updateListeners.add(setS);
    setS(update);
    return () => void updateListeners.delete(setS);
  }, []);
  return s;
}
