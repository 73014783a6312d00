// A model's launch settings as a form over the options its start takes: the
// values offered for its type (GetModelStartOptions), the settings its last
// successful start kept, or those of the run in force. "Start with these
// settings" starts it through StartModel, which keeps them for the next
// start. A field left empty leaves the engine's own choice.
import { useEffect, useState } from 'preact/hooks';
import { call, CallError, toCallError } from '../bridge/client';
import { ModelInfo, ModelStartOptions } from '../bridge/results';
import { ErrorNote } from '../ui/common';
import { t, TextKey } from '../ui/i18n';

type Kind = 'int' | 'float' | 'bool' | 'text' | 'cache';

interface Field {
  key: string;
  kind: Kind;
  min?: number;
  max?: number;
  step?: number;
}

// The cache types the llama.cpp start accepts.
const CACHE_TYPES = ['f16', 'bf16', 'f32', 'q8_0', 'q5_1', 'q5_0', 'q4_1', 'q4_0', 'iq4_nl'];

// The start body's sections and the options of each the form offers, as
// the start reads them (its "llamacpp", "asr" and "tts" objects).
export const SECTIONS: Record<'llamacpp' | 'asr' | 'tts', Field[]> = {
  llamacpp: [
    { key: 'context_size', kind: 'int', min: 128 },
    { key: 'gpu_layers', kind: 'int', min: -1 },
    { key: 'threads', kind: 'int', min: 0 },
    { key: 'parallel', kind: 'int', min: 1 },
    { key: 'batch_size', kind: 'int', min: 1 },
    { key: 'cache_type_k', kind: 'cache' },
    { key: 'cache_type_v', kind: 'cache' },
    { key: 'cache_ram', kind: 'int', min: -1 },
    { key: 'no_mmap', kind: 'bool' },
    { key: 'enable_thinking', kind: 'bool' },
    { key: 'max_tokens', kind: 'int', min: 1 },
    { key: 'temperature', kind: 'float', min: 0, max: 2, step: 0.05 },
    { key: 'top_p', kind: 'float', min: 0, max: 1, step: 0.05 },
    { key: 'top_k', kind: 'int', min: 0 },
    { key: 'repeat_penalty', kind: 'float', min: 0, step: 0.05 },
  ],
  asr: [
    { key: 'language', kind: 'text' },
    { key: 'sample_rate', kind: 'int', min: 8000 },
    { key: 'endpoint_silence_ms', kind: 'int', min: 0 },
    { key: 'max_utterance_ms', kind: 'int', min: 0 },
  ],
  tts: [
    { key: 'speaker', kind: 'text' },
    { key: 'speed', kind: 'float', min: 0.25, max: 4, step: 0.05 },
    { key: 'sample_rate', kind: 'int', min: 8000 },
  ],
};

type Section = keyof typeof SECTIONS;
type Values = Record<string, string | boolean>;

// The section a model's start options offer, if the form has one for it.
function sectionOf(opts: ModelStartOptions | null): Section | null {
  if (opts?.asr) return 'asr';
  if (opts?.tts) return 'tts';
  if (opts?.llamacpp && (opts.type === 'text-generation' || opts.type === 'multimodal')) return 'llamacpp';
  return null;
}

// The form's values: the offered ones, then the kept or running ones over them.
function initial(section: Section, ...layers: (Record<string, unknown> | null | undefined)[]): Values {
  const out: Values = {};
  for (const f of SECTIONS[section]) {
    out[f.key] = f.kind === 'bool' ? false : '';
    for (const layer of layers) {
      const v = layer?.[f.key];
      if (v === undefined || v === null) continue;
      if (f.kind === 'bool') out[f.key] = v === true;
      else if (typeof v === 'number' || typeof v === 'string') out[f.key] = String(v);
    }
  }
  return out;
}

// The section's body from the form, or the label of the first field that does not read.
export function bodyOf(section: Section, values: Values): { body: Record<string, unknown> } | { bad: string } {
  const body: Record<string, unknown> = {};
  for (const f of SECTIONS[section]) {
    const v = values[f.key];
    if (f.kind === 'bool') {
      body[f.key] = v === true;
      continue;
    }
    const text = String(v ?? '').trim();
    if (!text) continue;
    if (f.kind === 'text' || f.kind === 'cache') {
      body[f.key] = text;
      continue;
    }
    const n = Number(text);
    if (!Number.isFinite(n) || (f.kind === 'int' && !Number.isInteger(n))) return { bad: f.key };
    body[f.key] = n;
  }
  return { body };
}

function label(key: string): string {
  return t(('models.opt.' + key) as TextKey);
}

export function LaunchSettings({ m, running, reload }: { m: ModelInfo; running: boolean; reload: () => void }) {
  const name = String(m.name);
  const [loaded, setLoaded] = useState(false);
  const [section, setSection] = useState<Section | null>(null);
  const [values, setValues] = useState<Values | null>(null);
  const [error, setError] = useState<CallError | null>(null);
  const [busy, setBusy] = useState(false);
  const [started, setStarted] = useState(false);
  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const opts = await call('ModelService', 'GetModelStartOptions', name);
        const s = sectionOf(opts);
        let kept: Record<string, unknown> | undefined;
        if (s === 'llamacpp') {
          const last = await call('ModelService', 'GetLatestSuccessfulChatLaunch', name).catch(() => null);
          if (last?.found) kept = last.options;
        }
        if (!live) return;
        setLoaded(true);
        setSection(s);
        if (s) setValues(initial(s, s === 'llamacpp' ? m.parameters : null, opts?.[s], kept, running ? m.runtime_info?.options : null));
      } catch (e) {
        if (live) setError(toCallError(e));
      }
    })();
    return () => {
      live = false;
    };
  }, [name]);
  const id = (key: string) => 'launch-' + name.replace(/[^\w-]/g, '_') + '-' + key;
  if (error && !values) return <ErrorNote error={error} />;
  if (!loaded) return <p class="muted small">{t('common.loading')}</p>;
  // A type whose start takes nothing the form could set.
  if (!section || !values) return <p class="muted small launch-none">{t('models.launchNone')}</p>;
  const set = (key: string, v: string | boolean) => setValues({ ...values, [key]: v });
  const submit = async (e: Event) => {
    e.preventDefault();
    setError(null);
    setStarted(false);
    const read = bodyOf(section, values);
    if ('bad' in read) {
      const whole = SECTIONS[section].find((f) => f.key === read.bad)?.kind === 'int';
      setError(new CallError(t(whole ? 'models.optWhole' : 'models.optInvalid', { f: label(read.bad) })));
      return;
    }
    setBusy(true);
    try {
      await call('ModelService', 'StartModel', JSON.stringify({ model: name, [section]: read.body }));
      setStarted(true);
      reload();
    } catch (err) {
      setError(toCallError(err));
    } finally {
      setBusy(false);
    }
  };
  const why = id('why');
  return (
    <form class="launch-form" onSubmit={submit} aria-label={t('models.launch')} noValidate>
      <div class="launch-fields">
        {SECTIONS[section].map((f) =>
          f.kind === 'bool' ? (
            <label class="check" key={f.key}>
              <input type="checkbox" id={id(f.key)} checked={values[f.key] === true}
                onChange={(e) => set(f.key, (e.target as HTMLInputElement).checked)} />
              {label(f.key)}
            </label>
          ) : f.kind === 'cache' ? (
            <label class="field" key={f.key}>
              <span>{label(f.key)}</span>
              <select id={id(f.key)} value={String(values[f.key])} onChange={(e) => set(f.key, (e.target as HTMLSelectElement).value)}>
                <option value="">{t('models.optDefault')}</option>
                {[...new Set([...CACHE_TYPES, String(values[f.key])])].filter(Boolean).map((c) => (
                  <option key={c} value={c}>{c}</option>
                ))}
              </select>
            </label>
          ) : (
            <label class="field" key={f.key}>
              <span>{label(f.key)}</span>
              <input id={id(f.key)} type={f.kind === 'text' ? 'text' : 'number'} inputMode={f.kind === 'text' ? undefined : f.kind === 'int' ? 'numeric' : 'decimal'}
                min={f.min} max={f.max} step={f.kind === 'int' ? (f.step ?? 1) : (f.step ?? 'any')}
                placeholder={t('models.optDefault')} value={String(values[f.key])}
                onInput={(e) => set(f.key, (e.target as HTMLInputElement).value)} />
            </label>
          ),
        )}
      </div>
      <ErrorNote error={error} />
      {started && (
        <p class="saved" role="status">
          {t('models.startedWith')}
        </p>
      )}
      <div class="actions left">
        <button type="submit" class="primary" disabled={busy || running} aria-describedby={running ? why : undefined}>
          {busy ? t('models.starting') : t('models.startWith')}
        </button>
        {running && (
          <span class="reason small muted" id={why}>
            {t('models.whyRunningSettings')}
          </span>
        )}
      </div>
    </form>
  );
}
