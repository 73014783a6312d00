// The summaries page's cards: the upload with the summary's style, length,
// focus and model (and which model an empty one means), the documents
// parsed before, and the stages of a run as they go.
import { useEffect, useState } from 'preact/hooks';
import { CallError, onBus, toCallError } from '../../bridge/client';
import { ErrorNote, Progress } from '../../ui/common';
import { bytes } from '../../ui/format';
import { lang, t, TextKey } from '../../ui/i18n';
import { CachedDoc } from './cache';
import { DocInfo, StepState, STEPS } from './stream';

const STYLES = ['general', 'study', 'slides', 'mindmap', 'business', 'technical'];
const LENGTHS = ['brief', 'standard', 'detailed'];
const ACCEPT = '.pdf,.docx,.xlsx,.epub,.txt,.md,.markdown';
// The panel refuses a file larger than the parse route takes.
export const MAX_FILE = 200 * 1024 * 1024;

export interface SummaryForm {
  file: File | null;
  style: string;
  length: string;
  focus: string;
  model: string;
}

// The model a summary with the model field left empty will use, asked of the
// service (which starts nothing), so the page says where the document goes
// before it is sent; with nothing local it shows the service's refusal.
function AutomaticModel({ root }: { root: string }) {
  const [choice, setChoice] = useState<{ model_name: string; running: boolean } | null>(null);
  const [error, setError] = useState<CallError | null>(null);
  useEffect(() => {
    if (!root) return;
    const load = () =>
      fetch(root + '/api/summary/model').then(
        async (res) => {
          const body = await res.json().catch(() => ({}));
          if (res.ok) {
            setChoice(body);
            setError(null);
          } else {
            setChoice(null);
            setError(new CallError(String(body?.error?.message ?? res.statusText), String(body?.error?.code ?? '')));
          }
        },
        (e) => setError(toCallError(e)),
      );
    load();
    return onBus(() => load(), ['model_installed', 'model_uninstalled', 'model_state_changed']);
  }, [root]);
  if (error) return <ErrorNote error={error} id="sum-auto-model-error" />;
  if (!choice) return null;
  return (
    <p class="muted small" id="sum-auto-model">
      {t(choice.running ? 'sum.autoModel' : 'sum.autoModelIdle', { name: choice.model_name })}
    </p>
  );
}

export function UploadCard({ form, set, root, rootError, running, onRun, onCancel }: {
  form: SummaryForm;
  set: <K extends keyof SummaryForm>(k: K, v: SummaryForm[K]) => void;
  root: string;
  rootError: CallError | null;
  running: boolean;
  onRun: () => void;
  onCancel: () => void;
}) {
  const tooBig = !!form.file && form.file.size > MAX_FILE;
  return (
    <section class="card" aria-label={t('sum.upload')}>
      <h2>{t('nav.summaries')}</h2>
      <ErrorNote error={rootError} />
      <label class="field" for="sum-file">
        <span>{t('sum.upload')}</span>
        <input id="sum-file" type="file" accept={ACCEPT} onChange={(e) => set('file', (e.target as HTMLInputElement).files?.[0] ?? null)} />
      </label>
      {form.file && (
        <p class="small muted">
          {form.file.name} · {bytes(form.file.size)}
        </p>
      )}
      {tooBig && <p class="error">{t('sum.tooBig')}</p>}
      <div class="grid2">
        <label class="field" for="sum-style">
          <span>{t('sum.style')}</span>
          <select id="sum-style" value={form.style} onChange={(e) => set('style', (e.target as HTMLSelectElement).value)}>
            {STYLES.map((s) => (
              <option value={s} key={s}>{t(('sum.style.' + s) as TextKey)}</option>
            ))}
          </select>
        </label>
        <label class="field" for="sum-length">
          <span>{t('sum.length')}</span>
          <select id="sum-length" value={form.length} onChange={(e) => set('length', (e.target as HTMLSelectElement).value)}>
            {LENGTHS.map((s) => (
              <option value={s} key={s}>{t(('sum.length.' + s) as TextKey)}</option>
            ))}
          </select>
        </label>
      </div>
      <label class="field" for="sum-focus">
        <span>{t('sum.focus')}</span>
        <input id="sum-focus" value={form.focus} maxLength={500} onInput={(e) => set('focus', (e.target as HTMLInputElement).value)} />
      </label>
      <label class="field" for="sum-model">
        <span>{t('sum.model')}</span>
        <input id="sum-model" value={form.model} maxLength={200} placeholder={t('sum.modelAuto')} onInput={(e) => set('model', (e.target as HTMLInputElement).value)} />
      </label>
      {!form.model.trim() && root && <AutomaticModel root={root} />}
      <div class="actions left">
        <button type="button" class="primary" id="sum-run" disabled={!form.file || tooBig || running || !root} onClick={onRun}>
          {t('sum.run')}
        </button>
        {running && (
          <button type="button" id="sum-cancel" onClick={onCancel}>
            {t('common.cancel')}
          </button>
        )}
      </div>
    </section>
  );
}

export function CacheCard({ cached, running, root, onRun }: { cached: CachedDoc[]; running: boolean; root: string; onRun: (c: CachedDoc) => void }) {
  return (
    <section class="card" aria-label={t('sum.cache')}>
      <h2>{t('sum.cache')}</h2>
      <ul class="rows doc-cache">
        {cached.map((c) => (
          <li class="row" key={c.id} data-doc={c.id}>
            <span class="model-main">
              {c.file_name}
              <br />
              <span class="small muted">{new Date(c.at).toLocaleString(lang === 'zh' ? 'zh-CN' : 'en-US')}</span>
            </span>
            <button type="button" class="small" disabled={running || !root} aria-label={t('sum.again', { n: c.file_name })} onClick={() => onRun(c)}>
              {t('sum.summarise')}
            </button>
          </li>
        ))}
        {cached.length === 0 && <li class="muted small">{t('sum.cacheNone')}</li>}
      </ul>
    </section>
  );
}

export function StagesCard({ steps, parse, doc, cancelled, error }: {
  steps: Record<string, StepState>;
  parse: { phase: string; percent: number; message: string } | null;
  doc: DocInfo | null;
  cancelled: boolean;
  error: CallError | null;
}) {
  return (
    <section class="card" aria-label={t('sum.progress')}>
      <h2>{t('sum.progress')}</h2>
      <ol class="stages">
        {STEPS.map((s) => (
          <li class="stage" key={s} data-step={s} data-state={steps[s] ?? 'waiting'}>
            <span>{t(('sum.step.' + s) as TextKey)}</span>
            <span class="small muted"> {t(('sum.state.' + (steps[s] ?? 'waiting')) as TextKey)}</span>
            {s === 'parse' && steps.parse === 'running' && parse && (
              <>
                <Progress value={parse.percent} label={t('sum.step.parse')} />
                <span class="small muted">{parse.message || parse.phase}</span>
              </>
            )}
          </li>
        ))}
      </ol>
      {doc && (
        <p class="small muted doc-facts">
          {doc.file_name} · {t('sum.pages', { n: doc.page_count })} · {t('sum.chars', { n: doc.char_count })}
          {doc.cache_hit ? ' · ' + t('sum.cacheHit') : ''}
        </p>
      )}
      {cancelled && (
        <p class="muted" id="sum-cancelled" role="status">
          {t('sum.cancelledNote')}
        </p>
      )}
      <ErrorNote error={error} id="sum-error" />
    </section>
  );
}
