// Skill operations: what agents ran through the `skill` command (model
// downloads and starts, media jobs, runtime installs, repairs), with their
// status and progress as the store's "skill_operation_updated" events bring
// them, cancel for those still running, and their artifacts to view or save.
import { useEffect, useState } from 'preact/hooks';
import { call, CallError, onBus, toCallError } from '../bridge/client';
import { record } from '../bridge/payload';
import { OperationArtifact as Artifact, SkillOperation as Operation } from '../bridge/results';
import { ErrorNote, Progress } from '../ui/common';
import { bytes } from '../ui/format';
import { lang, t, TextKey } from '../ui/i18n';
import './areas.css';

const ACTIVE = ['queued', 'running', 'cancelling'];
// The most the program hands over in one read; a larger artifact is named by
// its path instead.
const INLINE_LIMIT = 16 * 1024 * 1024;

// RFC 3339 times of the store ("...T12:00:01.5Z") in order, to the nanosecond.
function timeKey(t: string | undefined): string {
  const m = /^([^.Z+]*)(?:\.(\d+))?(.*)$/.exec(t || '');
  if (!m) return '';
  return m[1] + '.' + (m[2] ?? '').padEnd(9, '0').slice(0, 9) + m[3];
}

function newestFirst(list: Operation[]): Operation[] {
  return [...list].sort((a, b) => timeKey(b.updated_at).localeCompare(timeKey(a.updated_at)));
}

// The later of two records of one operation: a cancel's answer may arrive
// after the event of the end it led to.
function later(have: Operation | undefined, got: Operation): Operation {
  if (!have) return got;
  return timeKey(got.updated_at) >= timeKey(have.updated_at) ? got : have;
}

function statusText(status: string): string {
  return t(('ops.status.' + status) as TextKey) || status;
}

function ArtifactView({ op, index, artifact }: { op: Operation; index: number; artifact: Artifact }) {
  const [url, setUrl] = useState('');
  const [error, setError] = useState<CallError | null>(null);
  useEffect(() => () => void (url && URL.revokeObjectURL(url)), [url]);
  const open = async () => {
    setError(null);
    try {
      const c = await call('PanelService', 'ReadSkillOperationArtifact', op.id, index);
      const raw = atob(String(c?.data_base64 ?? ''));
      const buf = new Uint8Array(raw.length);
      for (let i = 0; i < raw.length; i++) buf[i] = raw.charCodeAt(i);
      setUrl(URL.createObjectURL(new Blob([buf], { type: String(c?.mime_type || artifact.mime_type || 'application/octet-stream') })));
    } catch (e) {
      setError(toCallError(e));
    }
  };
  const kind = artifact.mime_type.split('/')[0];
  return (
    <li class="artifact" data-artifact={artifact.name}>
      <span>
        {artifact.name} <span class="small muted">· {artifact.mime_type} · {bytes(artifact.bytes)}</span>
      </span>
      {artifact.bytes > INLINE_LIMIT && artifact.path ? (
        <span class="small muted">{t('ops.tooLarge', { p: artifact.path })}</span>
      ) : !url ? (
        <button type="button" class="small" aria-label={t('ops.open', { n: artifact.name })} onClick={open}>
          {t('ops.show')}
        </button>
      ) : kind === 'image' ? (
        <img class="attachment" src={url} alt={artifact.name} />
      ) : kind === 'audio' ? (
        <audio controls src={url} aria-label={artifact.name} />
      ) : (
        <a href={url} download={artifact.name}>
          {t('ops.save', { n: artifact.name })}
        </a>
      )}
      <ErrorNote error={error} />
    </li>
  );
}

function OperationRow({ op, onChanged }: { op: Operation; onChanged: (o: Operation) => void }) {
  const [error, setError] = useState<CallError | null>(null);
  const active = ACTIVE.includes(op.status);
  const cancel = async () => {
    setError(null);
    try {
      onChanged(await call('PanelService', 'CancelSkillOperation', op.id));
    } catch (e) {
      setError(toCallError(e));
    }
  };
  const target = op.model || op.runtime || '';
  return (
    <li class="row operation" data-operation={op.id} data-status={op.status}>
      <div class="model-main">
        <strong>{t(('ops.kind.' + op.kind) as TextKey) || op.kind}</strong>
        {target && <span class="muted"> · {target}</span>}
        <span class={'badge status-' + op.status}>{statusText(op.status)}</span>
        <div class="small muted">
          {op.stage && <span>{op.stage} · </span>}
          {new Date(op.updated_at || op.created_at).toLocaleString(lang === 'zh' ? 'zh-CN' : 'en-US')}
        </div>
        {active && typeof op.progress === 'number' && (
          <>
            <Progress value={op.progress} label={t('ops.progress', { n: op.id })} />
            <span class="small muted">
              {Math.round(op.progress)}%
              {op.total_bytes ? ` · ${bytes(op.downloaded_bytes)} / ${bytes(op.total_bytes)}` : ''}
              {op.speed_bps ? ` · ${bytes(op.speed_bps)}/s` : ''}
            </span>
          </>
        )}
        <ErrorNote error={op.error} />
        {op.audio_result?.text && <p class="small">{op.audio_result.text}</p>}
        {(op.artifacts ?? []).length > 0 && (
          <ul class="rows artifacts">
            {op.artifacts!.map((a, i) => (
              <ArtifactView op={op} index={i} artifact={a} key={a.sha256 + i} />
            ))}
          </ul>
        )}
        <ErrorNote error={error} />
      </div>
      {active && op.status !== 'cancelling' && (
        <div class="actions">
          <button type="button" class="small" aria-label={t('ops.cancel', { n: op.id })} onClick={cancel}>
            {t('common.cancel')}
          </button>
        </div>
      )}
    </li>
  );
}

export function Operations() {
  const [ops, setOps] = useState<Operation[] | null>(null);
  const [error, setError] = useState<CallError | null>(null);
  const [activeOnly, setActiveOnly] = useState(false);
  const put = (o: Operation) =>
    setOps((list) => {
      const have = (list ?? []).find((x) => x.id === o.id);
      return newestFirst([later(have, o), ...(list ?? []).filter((x) => x.id !== o.id)]);
    });
  // Events may be dropped under load: the running ones are read again now and then.
  const activeIds = (ops ?? []).filter((o) => ACTIVE.includes(o.status)).map((o) => o.id);
  const activeKey = activeIds.join(',');
  useEffect(() => {
    if (!activeKey) return;
    const timer = setInterval(() => {
      call('PanelService', 'ListSkillOperations', activeKey.split(',')).then(
        (l) => (Array.isArray(l) ? l : []).forEach(put),
        () => undefined,
      );
    }, 3000);
    return () => clearInterval(timer);
  }, [activeKey]);
  useEffect(() => {
    call('PanelService', 'ListSkillOperations', null).then(
      (l) => setOps(newestFirst(Array.isArray(l) ? l : [])),
      (e) => setError(toCallError(e)),
    );
    return onBus((ev) => {
      const o = record<Operation>(ev.data, 'operation');
      if (o && typeof o.id === 'string') put(o);
    }, ['skill_operation_updated']);
  }, []);
  const shown = (ops ?? []).filter((o) => !activeOnly || ACTIVE.includes(o.status));
  return (
    <section class="card operations" aria-label={t('nav.operations')}>
      <div class="threads-head">
        <h2>{t('nav.operations')}</h2>
        <label class="check">
          <input type="checkbox" checked={activeOnly} onChange={(e) => setActiveOnly((e.target as HTMLInputElement).checked)} />
          {t('ops.activeOnly')}
        </label>
      </div>
      <ErrorNote error={error} />
      {ops === null && !error && <p class="muted">{t('common.loading')}</p>}
      <ul class="rows">
        {shown.map((o) => (
          <OperationRow op={o} key={o.id} onChanged={put} />
        ))}
      </ul>
      {ops !== null && shown.length === 0 && <p class="muted">{t('ops.none')}</p>}
    </section>
  );
}
