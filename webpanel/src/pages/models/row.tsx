// One catalogue row: what people pick a model by, its download, and its
// actions (install, cancel, start, stop, launch settings, uninstall), an
// action that cannot work shown disabled with the reason.
import { useEffect, useState } from 'preact/hooks';
import { call, onBus, toCallError } from '../../bridge/client';
import { ModelInfo } from '../../bridge/results';
import { useAction } from '../../ui/action';
import { ErrorNote } from '../../ui/common';
import { enumWord } from '../../ui/words';
import { localized, t, TextKey } from '../../ui/i18n';
import { LaunchSettings } from '../launch';
import { endpointKeyWhere, endpointWhere, modelFacts, readyElsewhere, servedHere } from '../model_facts';
import { Download, DownloadLine } from './downloads';

export const FITS = ['perfect', 'good'];
export const LEVELS = ['perfect', 'good', 'marginal', 'too_tight'] as const;

// The fit level in the page's words; a level this page does not know is left out rather than shown raw.
export function fitWords(level: string): string {
  return (LEVELS as readonly string[]).includes(level) ? t(('models.fitLevel.' + level) as TextKey) : '';
}

// The catalogue is listed once for the panel's life, not on every visit, and
// kept by the model events (bridge/live.ts); load lists it again after an
// action of the page's own.
export function Unavailable({ label, aria, reason, id }: { label: string; aria: string; reason: string; id: string }) {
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

export interface InstallFailure {
  message: string;
  code: string;
}

// The last failure of each model's install as its event reported it: the
// install runs after InstallModel answered, so only the event can say why.
// One listener for the page, not one per row: a catalogue holds hundreds.
export function useInstallFailures() {
  const [failures, setFailures] = useState<ReadonlyMap<string, InstallFailure>>(() => new Map());
  const set = (name: string, failure: InstallFailure | null) =>
    setFailures((all) => {
      if (!failure && !all.has(name)) return all;
      const next = new Map(all);
      if (failure) next.set(name, failure);
      else next.delete(name);
      return next;
    });
  useEffect(
    () =>
      onBus((ev) => {
        const name = String(ev.data.model_name ?? ev.data.name ?? '');
        if (!name) return;
        const message = String(ev.data.error ?? ev.data.message ?? '');
        set(name, ev.type === 'model_error' && message ? { message, code: String(ev.data.code ?? '') } : null);
      }, ['model_error', 'model_downloaded', 'model_installing', 'model_installed']),
    [],
  );
  return { failures, clear: (name: string) => set(name, null) };
}

export function ModelRow({ m, download, failure, clearFailure, reload, fresh }: {
  m: ModelInfo;
  download?: Download;
  failure?: InstallFailure;
  clearFailure: (name: string) => void;
  reload: () => void;
  fresh: boolean;
}) {
  const [confirming, setConfirming] = useState(false);
  const [showLaunch, setShowLaunch] = useState(false);
  // A start may first download its engine: say so at once, and offer the start again when it failed.
  const [starting, setStarting] = useState(false);
  const [startFailed, setStartFailed] = useState(false);
  const title = localized(m.display_name, m.name);
  const installed = m.status === 'installed';
  const running = servedHere(m);
  const available = readyElsewhere(m);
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
    clearFailure(m.name);
    setStarting(method === 'StartModel');
    setStartFailed(false);
    const done = await run(() => call('ModelService', method, arg));
    setStartFailed(!done && method === 'StartModel');
    setStarting(false);
  };
  return (
    <li class={'row model' + (fresh ? ' fresh' : '')} data-model={m.name} data-status={running ? 'running' : available ? 'available' : m.status}>
      <div class="model-main">
        <div>
          <strong>{title}</strong> <span class="muted small model-type">{enumWord(m.type)}</span>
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
          {available && (
            <span class="badge" title={t('models.availableWhy')}>
              {t('models.available')}
            </span>
          )}
          {!running && !available && installed && <span class="badge">{t('models.installed')}</span>}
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
        <div class="muted small model-about">
          {endpoint && imported ? endpointWhere(m) : <>{localized(m.description)}{m.author && ` · ${m.author}`}</>}
        </div>
        {endpoint && imported && (
          <p class="small muted" data-key-kept>
            {endpointKeyWhere(m)}
          </p>
        )}
        {missing && <p class="error small">{t('models.fileMissing', { p: m.source_main_path || m.install_path || '' })}</p>}
        {download && <DownloadLine d={download} label={`${t('models.install')} ${title}`} />}
        {starting && <p class="small muted model-starting" role="status">{t('words.startingModel', { n: title })}</p>}
        <ErrorNote error={error} onRetry={startFailed ? () => act('StartModel', JSON.stringify({ model: m.name })) : undefined} />
        {failure && !installed && <ErrorNote error={toCallError(failure)} class="install-failure" />}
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
        {!installed && !installing && !imported && m.no_download && (
          <Unavailable label={t('models.install')} aria={`${t('models.install')} ${title}`} reason={t('words.disabled.noDownload')} id={rid('install')} />
        )}
        {!installed && !installing && !imported && !m.no_download && (
          <button type="button" disabled={busy} onClick={() => act('InstallModel', m.name)} aria-label={`${t('models.install')} ${title}`}>
            {t('models.install')}
          </button>
        )}
        {installing && (
          <button type="button" disabled={busy} onClick={() => act('CancelInstallModel', m.name)} aria-label={`${t('common.cancel')} ${title}`}>
            {t('common.cancel')}
          </button>
        )}
        {installed && !running && !available && (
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
