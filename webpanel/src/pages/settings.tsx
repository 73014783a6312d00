// Settings: the API port and LAN access, the downloads, the storage folders
// with their move, the OpenRouter key and the log level. Each field saves on
// its own; a refused value shows the service's reason at that field.
import { useEffect, useRef, useState } from 'preact/hooks';
import { call, CallError, onBus, toCallError } from '../bridge/client';
import { OpenRouterSettings, SystemConfig } from '../bridge/results';
import { ErrorNote, Progress } from '../ui/common';
import { lang, t, TextKey } from '../ui/i18n';
import { moveStepIn } from '../ui/words';

type Patch = Record<string, Record<string, unknown>>;

function useConfig() {
  const [cfg, setCfg] = useState<SystemConfig | null>(null);
  const [error, setError] = useState<CallError | null>(null);
  const load = () => call('RuntimeService', 'GetSystemConfig').then((r) => setCfg(r?.config ?? null), (e) => setError(toCallError(e)));
  useEffect(() => {
    load();
    return onBus(() => load(), ['config_updated']);
  }, []);
  return { cfg, setCfg, error };
}

// One setting: its input, a save button, and the answer to the last save.
// What the program does with a value the settings file leaves out or sets
// to 0: the downloader then runs this many at once, and the logger, given no
// level it knows, logs at "info".
const DEFAULT_CONCURRENT_DOWNLOADS = 5;
function effectiveLogLevel(level: unknown): string {
  const l = typeof level === 'string' ? level.trim().toLowerCase() : '';
  return ['debug', 'warn', 'error'].includes(l) ? l : 'info';
}

function Field(props: {
  id: string;
  label: TextKey;
  section: string;
  keyName: string;
  value: unknown;
  kind: 'number' | 'text' | 'bool' | 'select';
  options?: string[];
  // What a save says; a setting read only at start-up says so.
  savedText?: TextKey;
  // What the value shown means where the number alone would mislead (a 0
  // that stands for a default or for no limit).
  hint?: string;
  onSaved: (cfg: SystemConfig | undefined) => void;
}) {
  const [value, setValue] = useState<unknown>(props.value);
  const [error, setError] = useState<CallError | null>(null);
  const [saved, setSaved] = useState(false);
  // A new value from the service replaces what the field shows; the effect
  // also runs once after the field first appears, when what was typed
  // meanwhile must stay.
  const shownFrom = useRef(props.value);
  useEffect(() => {
    if (shownFrom.current === props.value) return;
    shownFrom.current = props.value;
    setValue(props.value);
  }, [props.value]);
  const save = async (v: unknown) => {
    setSaved(false);
    setError(null);
    let sent = v;
    if (props.kind === 'number') {
      const text = String(v).trim();
      sent = text === '' || isNaN(Number(text)) ? text : Number(text);
    }
    const patch: Patch = { [props.section]: { [props.keyName]: sent } };
    try {
      const r = await call('RuntimeService', 'UpdateSystemConfig', patch);
      props.onSaved(r?.config);
      setSaved(true);
    } catch (e) {
      setError(toCallError(e));
    }
  };
  const errId = props.id + '-error';
  const described = error ? errId : undefined;
  let input;
  if (props.kind === 'bool') {
    input = (
      <input id={props.id} type="checkbox" checked={!!value} aria-describedby={described}
        onChange={(e) => { const v = (e.target as HTMLInputElement).checked; setValue(v); save(v); }} />
    );
  } else if (props.kind === 'select') {
    input = (
      <select id={props.id} value={String(value ?? '')} aria-describedby={described}
        onChange={(e) => { const v = (e.target as HTMLSelectElement).value; setValue(v); save(v); }}>
        {(props.options ?? []).map((o) => <option value={o} key={o}>{o}</option>)}
      </select>
    );
  } else {
    input = (
      <input id={props.id} inputMode={props.kind === 'number' ? 'numeric' : undefined} value={String(value ?? '')}
        aria-invalid={error ? 'true' : undefined} aria-describedby={described}
        onInput={(e) => setValue((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => e.key === 'Enter' && save(value)} />
    );
  }
  return (
    <div class={'setting' + (error ? ' invalid' : '')}>
      <label for={props.id}>{t(props.label)}</label>
      <div class="setting-control">
        {input}
        {props.kind !== 'bool' && props.kind !== 'select' && (
          <button type="button" onClick={() => save(value)} aria-label={`${t('common.save')} ${t(props.label)}`}>{t('common.save')}</button>
        )}
        {saved && <span class="saved" role="status">{t(props.savedText ?? 'common.saved')}</span>}
      </div>
      {props.hint && <p class="muted small" id={props.id + '-hint'}>{props.hint}</p>}
      <ErrorNote error={error} id={errId} />
    </div>
  );
}

type MoveStep = { code: string; done?: unknown; total?: unknown };
const NO_STEP: MoveStep = { code: '' };

function Storage({ cfg, onSaved }: { cfg: SystemConfig; onSaved: (c: SystemConfig | undefined) => void }) {
  const [root, setRoot] = useState('');
  const [error, setError] = useState<CallError | null>(null);
  // A move under way: how far, and its step by code with what it counts.
  const [move, setMove] = useState<{ progress: number; step: MoveStep } | null>(null);
  useEffect(
    () =>
      onBus((ev) => {
        const step = { code: String(ev.data.code ?? ''), done: ev.data.done, total: ev.data.total };
        if (ev.type === 'migrate_start') setMove({ progress: 0, step });
        if (ev.type === 'migrate_progress') setMove({ progress: Number(ev.data.progress ?? 0), step });
        if (ev.type === 'migrate_success') setMove(null);
        if (ev.type === 'migrate_error') {
          setMove(null);
          setError(new CallError(String(ev.data.error ?? ''), String(ev.data.code ?? '')));
        }
      }, ['migrate_start', 'migrate_progress', 'migrate_success', 'migrate_error']),
    [],
  );
  const start = async () => {
    setError(null);
    setMove({ progress: 0, step: NO_STEP });
    try {
      const r = await call('RuntimeService', 'MigrateDataDirectory', root);
      onSaved(r?.config);
      setRoot('');
    } catch (e) {
      setError(toCallError(e));
    } finally {
      setMove(null);
    }
  };
  return (
    <section class="card" aria-labelledby="storage-title">
      <h2 id="storage-title">{t('settings.storage')}</h2>
      <dl class="facts">
        <dt>{t('settings.modelsDir')}</dt><dd><code id="models-dir">{cfg.storage?.models_dir}</code></dd>
        <dt>{t('settings.runtimesDir')}</dt><dd><code>{cfg.storage?.runtimes_dir}</code></dd>
      </dl>
      <div class="setting">
        <label for="move-root">{t('settings.moveTo')}</label>
        <div class="setting-control">
          <input id="move-root" value={root} onInput={(e) => setRoot((e.target as HTMLInputElement).value)} aria-describedby={error ? 'move-error' : undefined} />
          <button type="button" onClick={start} disabled={!!move || root.trim() === ''}>{t('settings.move')}</button>
        </div>
        {move && (
          <div>
            <Progress value={move.progress} label={t('settings.move')} />
            <span class="small muted">{moveStepIn(move.step.code, move.step, lang) ?? ''}</span>
          </div>
        )}
        <ErrorNote error={error} id="move-error" />
      </div>
    </section>
  );
}

function OpenRouter() {
  const [settings, setSettings] = useState<OpenRouterSettings | null>(null);
  const [key, setKey] = useState('');
  const [error, setError] = useState<CallError | null>(null);
  const [saved, setSaved] = useState(false);
  useEffect(() => {
    call('RuntimeService', 'GetOpenRouterSettings').then(setSettings, (e) => setError(toCallError(e)));
  }, []);
  const save = async () => {
    setError(null);
    setSaved(false);
    try {
      setSettings(await call('RuntimeService', 'UpdateOpenRouterSettings', key));
      setKey('');
      setSaved(true);
    } catch (e) {
      setError(toCallError(e));
    }
  };
  return (
    <section class="card" aria-labelledby="or-title">
      <h2 id="or-title">{t('settings.openrouter')}</h2>
      {settings && (
        <p class="muted small" id="or-state">
          {settings.api_key_configured ? t('settings.keySet', { masked: settings.masked_api_key ?? '' }) : t('settings.keyUnset')}
        </p>
      )}
      <div class="setting">
        <label for="or-key">{t('settings.openrouterKey')}</label>
        <div class="setting-control">
          <input id="or-key" type="password" autocomplete="off" value={key} onInput={(e) => setKey((e.target as HTMLInputElement).value)} aria-describedby={error ? 'or-error' : undefined} />
          <button type="button" onClick={save}>{t('common.save')}</button>
          {saved && <span class="saved" role="status">{t('common.saved')}</span>}
        </div>
        <ErrorNote error={error} id="or-error" />
      </div>
    </section>
  );
}

export function Settings() {
  const { cfg, setCfg, error } = useConfig();
  const saved = (c: SystemConfig | undefined) => c && setCfg(c);
  if (error) return <ErrorNote error={error} />;
  if (!cfg) return <p class="muted">{t('common.loading')}</p>;
  return (
    <div class="grid">
      <section class="card" aria-labelledby="api-settings-title">
        <h2 id="api-settings-title">{t('settings.api')}</h2>
        <Field id="api-port" label="settings.port" section="api" keyName="port" kind="number" value={cfg.api?.port} onSaved={saved} />
        <Field id="api-lan" label="settings.lan" section="api" keyName="lan_accessible" kind="bool" value={cfg.api?.lan_accessible} onSaved={saved} />
      </section>
      <section class="card" aria-labelledby="dl-title">
        <h2 id="dl-title">{t('settings.downloads')}</h2>
        <p class="muted small">{t('settings.source')}</p>
        <Field id="dl-concurrent" label="settings.concurrent" section="download" keyName="concurrent_downloads" kind="number" value={cfg.download?.concurrent_downloads} onSaved={saved}
          hint={!(Number(cfg.download?.concurrent_downloads) > 0) ? t('settings.concurrentDefault', { n: DEFAULT_CONCURRENT_DOWNLOADS }) : undefined} />
        <Field id="dl-retries" label="settings.retries" section="download" keyName="max_retries" kind="number" value={cfg.download?.max_retries} onSaved={saved} />
        <Field id="dl-timeout" label="settings.timeout" section="download" keyName="timeout" kind="number" value={cfg.download?.timeout} onSaved={saved}
          hint={!(Number(cfg.download?.timeout) > 0) ? t('settings.timeoutNone') : undefined} />
      </section>
      <Storage cfg={cfg} onSaved={saved} />
      <OpenRouter />
      <section class="card" aria-labelledby="log-title">
        <h2 id="log-title">{t('settings.logging')}</h2>
        <Field id="log-level" label="settings.logLevel" section="log" keyName="level" kind="select" options={['debug', 'info', 'warn', 'error']} value={effectiveLogLevel(cfg.log?.level)} savedText="settings.afterRestart" onSaved={saved} />
      </section>
    </div>
  );
}
