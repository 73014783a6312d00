// Models: the catalogue with its filters, fit scores and recommendations,
// each row with what people pick a model by (size, quantisation,
// parameters, context, the name to type); install with progress and
// cancel, start and stop, uninstall, the launch settings as a form whose
// start keeps them, and the import of a GGUF file or an OpenAI-compatible
// endpoint, whose new row comes first and into view. An action that cannot
// work is shown disabled with the reason.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { call, CallError, onBus, toCallError } from '../../bridge/client';
import { catalogue, chatRecommendations, useKept } from '../../bridge/live';
import { ModelInfo } from '../../bridge/results';
import { useAction } from '../../ui/action';
import { ErrorNote, Progress } from '../../ui/common';
import { bytes, duration, percent } from '../../ui/format';
import { lang, localized, t, TextKey } from '../../ui/i18n';
import { serviceTextIn } from '../../ui/words';
import { LaunchSettings } from '../launch';
import { modelFacts } from '../model_facts';
import './models.css';

interface Download {
  progress: number;
  speed: number;
  done: number;
  total: number;
  stage: string;
}

const FITS = ['perfect', 'good'];
const LEVELS = ['perfect', 'good', 'marginal', 'too_tight'] as const;

// The fit level in the page's words; a level this page does not know is left out rather than shown raw.
function fitWords(level: string): string {
  return (LEVELS as readonly string[]).includes(level) ? t(('models.fitLevel.' + level) as TextKey) : '';
}

// The catalogue is listed once for the panel's life, not on every visit, and
// kept by the model events (bridge/live.ts); load lists it again after an
// action of the page's own.
function useCatalogue() {
  const { value: models, error } = useKept(catalogue);
  const load = () => catalogue.refresh();
  return { models, error, load };
}

function useDownloads() {
  const [downloads, setDownloads] = useState<Record<string, Download>>({});
  useEffect(
    () =>
      onBus((ev) => {
        const name = String(ev.data.model_name ?? '');
        if (!name) return;
        setDownloads((all) => {
          const next = { ...all };
          if (ev.type === 'model_downloaded') {
            const d = ev.data;
            next[name] = {
              progress: Number(d.progress ?? 0),
              speed: Number(d.speed ?? 0),
              done: Number(d.downloaded_bytes ?? all[name]?.done ?? 0),
              total: Number(d.total_bytes ?? all[name]?.total ?? 0),
              stage: 'downloading',
            };
          } else if (ev.type === 'model_installing') {
            next[name] = { ...(all[name] ?? { speed: 0, done: 0, total: 0 }), progress: Number(ev.data.progress ?? 0), stage: String(ev.data.stage ?? '') };
          } else {
            delete next[name];
          }
          return next;
        });
      }, ['model_downloaded', 'model_installing', 'model_installed', 'model_error', 'model_uninstalled']),
    [],
  );
  return downloads;
}

function DownloadLine({ d, label }: { d: Download; label: string }) {
  const left = d.speed > 0 && d.total > d.done ? (d.total - d.done) / d.speed : -1;
  return (
    <div class="download" data-stage={d.stage}>
      <Progress value={d.progress} label={label} />
      <span class="small">
        {percent(d.progress)}
        {d.total > 0 && ` · ${bytes(d.done)} / ${bytes(d.total)}`}
        {d.speed > 0 && ` · ${bytes(d.speed)}/s`}
        {left >= 0 && ` · ${t('models.remaining', { t: duration(left) })}`}
      </span>
    </div>
  );
}

// An action shown but not offered, with the reason beside it.
function Unavailable({ label, aria, reason, id }: { label: string; aria: string; reason: string; id: string }) {
  return (
    <span class="unavailable">
      <button type="button" disabled aria-label={aria} aria-describedby={id}>
        {label}
      </button>
      <span class="reason small muted" id={id}>
        {reason}
      </span>
    </span>
  );
}

function ModelRow({ m, download, reload, fresh }: { m: ModelInfo; download?: Download; reload: () => void; fresh: boolean }) {
  const [confirming, setConfirming] = useState(false);
  const [showLaunch, setShowLaunch] = useState(false);
  // A start may first download its engine: say so at once, and offer the start again when it failed.
  const [starting, setStarting] = useState(false);
  const [startFailed, setStartFailed] = useState(false);
  const title = localized(m.display_name, m.name);
  const installed = m.status === 'installed';
  const running = m.runtime_info?.run_status === 'running';
  const installing = !!download || m.status === 'downloading' || m.status === 'installing';
  const imported = m.origin === 'imported';
  // An imported model whose file went away: nothing starts it until it is imported again.
  const missing = imported && m.status === 'error';
  const endpoint = m.source_type === 'openai-compatible' || (m.inference_engines ?? []).some((e) => /openai/i.test(e));
  const facts = modelFacts(m);
  // The types whose start takes settings the launch form offers.
  const settable = !endpoint && ['text-generation', 'multimodal', 'asr', 'tts'].includes(m.type);
  const rid = (what: string) => 'why-' + what + '-' + String(m.name).replace(/[^\w-]/g, '_');
  const { run, error, busy } = useAction(reload, true);
  const act = async (method: 'InstallModel' | 'CancelInstallModel' | 'UninstallModel' | 'StartModel' | 'StopModel', arg: string) => {
    setStarting(method === 'StartModel');
    setStartFailed(false);
    const done = await run(() => call('ModelService', method, arg));
    setStartFailed(!done && method === 'StartModel');
    setStarting(false);
  };
  return (
    <li class={'row model' + (fresh ? ' fresh' : '')} data-model={m.name} data-status={running ? 'running' : m.status}>
      <div class="model-main">
        <div>
          <strong>{title}</strong> <span class="muted small">{m.type}</span>
          {title !== m.name && (
            <code class="model-id small" title={t('models.typedName')}>
              {m.name}
            </code>
          )}
          {m.fit_level && (
            <span class={'badge fit-' + m.fit_level} title={t('models.fit')}>
              {t('models.fit')} {Math.round(m.fit_score ?? 0)} · {fitWords(m.fit_level)}
            </span>
          )}
          {running && <span class="badge on">{t('models.running')}</span>}
          {!running && installed && <span class="badge">{t('models.installed')}</span>}
        </div>
        {facts.length > 0 && (
          <dl class="facts small">
            {facts.map((f) => (
              <div key={f.key} data-fact={f.key} title={f.title}>
                <dt>{t(('models.fact.' + f.key) as TextKey)}</dt>
                <dd>{f.value}</dd>
              </div>
            ))}
          </dl>
        )}
        <div class="muted small">
          {localized(m.description)}
          {m.author && ` · ${m.author}`}
        </div>
        {missing && <p class="error small">{t('models.fileMissing', { p: m.source_main_path || m.install_path || '' })}</p>}
        {download && <DownloadLine d={download} label={`${t('models.install')} ${title}`} />}
        {starting && <p class="small muted model-starting" role="status">{t('words.startingModel', { n: title })}</p>}
        <ErrorNote error={error} onRetry={startFailed ? () => act('StartModel', JSON.stringify({ model: m.name })) : undefined} />
        {confirming && (
          <div class="confirm" role="alertdialog" aria-label={t('models.uninstall')}>
            <span>{t(imported ? 'models.confirmRemove' : running ? 'models.confirmStopUninstall' : 'models.confirmUninstall', { name: title })}</span>
            <button type="button" class="danger" onClick={() => { setConfirming(false); act('UninstallModel', m.name); }}>
              {t(imported ? 'models.remove' : 'models.uninstall')}
            </button>
            <button type="button" onClick={() => setConfirming(false)}>{t('common.cancel')}</button>
          </div>
        )}
        {showLaunch && <LaunchSettings m={m} running={running} reload={reload} />}
      </div>
      <div class="actions">
        {!installed && !installing && !imported && (
          <button type="button" disabled={busy} onClick={() => act('InstallModel', m.name)} aria-label={`${t('models.install')} ${title}`}>
            {t('models.install')}
          </button>
        )}
        {installing && (
          <button type="button" disabled={busy} onClick={() => act('CancelInstallModel', m.name)} aria-label={`${t('common.cancel')} ${title}`}>
            {t('common.cancel')}
          </button>
        )}
        {installed && !running && (
          <button type="button" class="primary" disabled={busy}
            onClick={() => act('StartModel', JSON.stringify({ model: m.name }))} aria-label={`${t('common.start')} ${title}`}>
            {busy ? t('models.starting') : t('common.start')}
          </button>
        )}
        {missing && (
          <Unavailable label={t('common.start')} aria={`${t('common.start')} ${title}`} reason={t('models.whyMissing')} id={rid('start')} />
        )}
        {running && (
          <button type="button" disabled={busy} onClick={() => act('StopModel', m.name)} aria-label={`${t('common.stop')} ${title}`}>
            {t('common.stop')}
          </button>
        )}
        {installed && settable && (
          <button type="button" aria-expanded={showLaunch} onClick={() => setShowLaunch(!showLaunch)} aria-label={`${t('models.launch')} ${title}`}>
            {t('models.launch')}
          </button>
        )}
        {installed && !settable && (
          <Unavailable label={t('models.launch')} aria={`${t('models.launch')} ${title}`}
            reason={t(endpoint ? 'models.whyEndpoint' : 'models.whyNoSettings')} id={rid('launch')} />
        )}
        {(installed || missing) && (
          <button type="button" class="danger" disabled={busy} onClick={() => setConfirming(true)} aria-label={`${t(imported ? 'models.remove' : 'models.uninstall')} ${title}`}>
            {t(imported ? 'models.remove' : 'models.uninstall')}
          </button>
        )}
      </div>
    </li>
  );
}

function Import({ done }: { done: (name: string) => void }) {
  const [kind, setKind] = useState<'gguf' | 'openai'>('gguf');
  const [form, setForm] = useState({ path: '', name: '', base_url: '', model_id: '', api_key: '' });
  const [error, setError] = useState<CallError | null>(null);
  const [busy, setBusy] = useState(false);
  const [imported, setImported] = useState('');
  const set = (k: keyof typeof form) => (e: Event) => setForm({ ...form, [k]: (e.target as HTMLInputElement).value });
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setImported('');
    const body =
      kind === 'gguf'
        ? { source: 'gguf', type: 'text-generation', name: form.name, main_gguf_path: form.path }
        : { source: 'openai-compatible', type: 'text-generation', name: form.name, base_url: form.base_url, model_id: form.model_id, api_key: form.api_key };
    try {
      const info = await call('ModelService', 'ImportLocalModel', JSON.stringify(body));
      const name = String(info?.name ?? form.name);
      setForm({ path: '', name: '', base_url: '', model_id: '', api_key: '' });
      setImported(name);
      done(name);
    } catch (err) {
      setError(toCallError(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="card import" onSubmit={submit} aria-labelledby="import-title">
      <h2 id="import-title">{t('models.import')}</h2>
      <div role="radiogroup" aria-label={t('models.import')} class="tabs">
        <label><input type="radio" name="import-kind" checked={kind === 'gguf'} onChange={() => setKind('gguf')} /> {t('models.importFile')}</label>
        <label><input type="radio" name="import-kind" checked={kind === 'openai'} onChange={() => setKind('openai')} /> {t('models.importEndpoint')}</label>
      </div>
      {kind === 'gguf' ? (
        <label class="field">
          <span>{t('models.path')}</span>
          <input id="import-path" value={form.path} onInput={set('path')} placeholder="/home/me/models/model.gguf" required />
        </label>
      ) : (
        <>
          <label class="field"><span>{t('models.baseUrl')}</span><input id="import-base-url" value={form.base_url} onInput={set('base_url')} placeholder="https://api.example.com/v1" required /></label>
          <label class="field"><span>{t('models.modelId')}</span><input id="import-model-id" value={form.model_id} onInput={set('model_id')} required /></label>
          <label class="field"><span>{t('models.apiKey')}</span><input id="import-api-key" type="password" autocomplete="off" value={form.api_key} onInput={set('api_key')} /></label>
        </>
      )}
      <label class="field"><span>{t('models.name')}</span><input id="import-name" value={form.name} onInput={set('name')} /></label>
      <ErrorNote error={error} id="import-error" />
      {imported && (
        <p class="saved" id="import-done" role="status">
          {t('models.importedAs', { name: imported })}
        </p>
      )}
      <button type="submit" class="primary" disabled={busy}>{t('models.doImport')}</button>
    </form>
  );
}

function Recommendations({ models }: { models: ModelInfo[] }) {
  const recs = (useKept(chatRecommendations).value ?? []).filter((x) => x.is_recommended).slice(0, 3);
  if (recs.length === 0) return null;
  return (
    <section class="card" aria-labelledby="rec-title">
      <h2 id="rec-title">{t('models.recommended')}</h2>
      <ul class="rows">
        {recs.map((r) => (
          <li class="row" key={r.model_name}>
            <div>
              <strong>{localized(models.find((m) => m.name === r.model_name)?.display_name, r.model_name)}</strong> <span class="badge">{Math.round(r.recommend_score ?? 0)}</span>
              <div class="muted small">{(r.reasons ?? []).map((x) => serviceTextIn(x, lang)).filter(Boolean).join(' · ')}</div>
            </div>
          </li>
        ))}
      </ul>
    </section>
  );
}

export function Models() {
  const { models, error, load } = useCatalogue();
  // The model just imported: first in the list and scrolled to, whatever the filters.
  const [fresh, setFresh] = useState('');
  const downloads = useDownloads();
  const [type, setType] = useState('');
  const [installedOnly, setInstalledOnly] = useState(false);
  const [fitsOnly, setFitsOnly] = useState(false);
  const [query, setQuery] = useState('');
  const searchRef = useRef<HTMLInputElement>(null);
  const types = useMemo(() => [...new Set((models ?? []).map((m) => m.type).filter(Boolean))].sort(), [models]);
  const shown = (models ?? []).filter(
    (m) =>
      m.name === fresh ||
      ((!type || m.type === type) &&
        (!installedOnly || m.status === 'installed') &&
        (!fitsOnly || FITS.includes(m.fit_level ?? '')) &&
        (!query || (m.name + ' ' + localized(m.display_name)).toLowerCase().includes(query.toLowerCase()))),
  );
  const at = fresh ? shown.findIndex((m) => m.name === fresh) : -1;
  if (at > 0) shown.unshift(...shown.splice(at, 1));
  const listed = at >= 0;
  useEffect(() => {
    if (!listed) return;
    const row = document.querySelector(`#catalogue li.model[data-model="${CSS.escape(fresh)}"]`);
    row?.scrollIntoView?.({ block: 'center', behavior: 'smooth' });
  }, [fresh, listed]);
  return (
    <div class="grid models-page">
      <section class="card wide" aria-labelledby="cat-title">
        <h2 id="cat-title">{t('models.catalogue')}</h2>
        <div class="filters">
          <label class="field inline"><span>{t('models.search')}</span><input ref={searchRef} type="search" value={query} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} /></label>
          <label class="field inline">
            <span>{t('models.type')}</span>
            <select value={type} onChange={(e) => setType((e.target as HTMLSelectElement).value)}>
              <option value="">{t('models.allTypes')}</option>
              {types.map((x) => <option value={x} key={x}>{x}</option>)}
            </select>
          </label>
          <label class="check"><input type="checkbox" checked={installedOnly} onChange={(e) => setInstalledOnly((e.target as HTMLInputElement).checked)} /> {t('models.installedOnly')}</label>
          <label class="check"><input type="checkbox" checked={fitsOnly} onChange={(e) => setFitsOnly((e.target as HTMLInputElement).checked)} /> {t('models.fitsOnly')}</label>
        </div>
        <ErrorNote error={error} />
        {models === null && !error && <p class="muted">{t('common.loading')}</p>}
        {models !== null && shown.length === 0 && <p class="muted">{t('models.none')}</p>}
        <ul class="rows" id="catalogue">
          {shown.map((m) => <ModelRow key={m.name} m={m} download={downloads[m.name]} reload={load} fresh={m.name === fresh} />)}
        </ul>
      </section>
      <div class="side">
        <Import done={(name) => { setFresh(name); void load(); }} />
        {models && <Recommendations models={models} />}
      </div>
    </div>
  );
}
