// The run's artifacts from "/work/artifacts": a text one shown inline, any
// other opened or downloaded.
import { useState } from 'preact/hooks';
import { CallError, toCallError } from '../../bridge/client';
import { ErrorNote } from '../../ui/common';
import { bytes } from '../../ui/format';
import { t } from '../../ui/i18n';

export interface Artifact {
  name: string;
  mime_type: string;
  version: number;
  size: number;
}

export function artifactURL(root: string, thread: string, a: Artifact, download = false) {
  const q = new URLSearchParams({ thread_id: thread, name: a.name, version: String(a.version) });
  if (download) q.set('download', '1');
  return root + '/work/artifacts?' + q.toString();
}

export const TEXT_TYPES = /^(text\/|application\/(json|yaml|x-yaml|xml|javascript))/;

export function Artifacts({ root, thread, items }: { root: string; thread: string; items: Artifact[] }) {
  const [open, setOpen] = useState<{ name: string; kind: 'image' | 'text'; text: string } | null>(null);
  const [error, setError] = useState<CallError | null>(null);
  const show = async (a: Artifact) => {
    setError(null);
    if (a.mime_type.startsWith('image/')) return setOpen({ name: a.name, kind: 'image', text: '' });
    try {
      const res = await fetch(artifactURL(root, thread, a));
      if (!res.ok) throw new CallError((await res.text()).trim() || 'HTTP ' + res.status);
      setOpen({ name: a.name, kind: 'text', text: await res.text() });
    } catch (e) {
      setError(toCallError(e));
    }
  };
  if (!items.length) return null;
  return (
    <section class="card artifacts" aria-label={t('work.artifacts')}>
      <h2>{t('work.artifacts')}</h2>
      <ul class="rows">
        {items.map((a) => (
          <li class="row artifact" key={a.name} data-artifact={a.name}>
            <div class="model-main">
              <strong>{a.name}</strong>
              <span class="muted small"> {a.mime_type.split(';')[0]} · {bytes(a.size)} · v{a.version}</span>
            </div>
            <div class="actions">
              {(a.mime_type.startsWith('image/') || TEXT_TYPES.test(a.mime_type)) && (
                <button type="button" class="small" onClick={() => show(a)} aria-label={`${t('work.open')} ${a.name}`}>{t('work.open')}</button>
              )}
              <a class="button small" href={artifactURL(root, thread, a, true)} download={a.name} aria-label={`${t('work.download')} ${a.name}`}>{t('work.download')}</a>
            </div>
          </li>
        ))}
      </ul>
      <ErrorNote error={error} />
      {open && (
        <figure class="preview" aria-label={t('work.preview', { n: open.name })}>
          <figcaption class="threads-head">
            <strong>{open.name}</strong>
            <button type="button" class="small" onClick={() => setOpen(null)}>{t('common.close')}</button>
          </figcaption>
          {open.kind === 'image' ? (
            <img src={artifactURL(root, thread, items.find((i) => i.name === open.name)!)} alt={open.name} />
          ) : (
            <pre class="code preview-text">{open.text}</pre>
          )}
        </figure>
      )}
    </section>
  );
}
