// Summaries: a document uploaded (PDF, DOCX, XLSX, EPUB, text) is parsed
// and summarised over the local API's summary routes, whose event streams
// show the stages as they go (parse, outline, sections, keywords,
// citations) and can be cancelled; the summary is rendered and downloaded
// in the formats the export service renders; documents parsed before come
// back from the document cache.
import { useEffect, useRef, useState } from 'preact/hooks';
import { call, CallError, onBus, toCallError } from '../../bridge/client';
import { asRecord, at } from '../../bridge/payload';
import { Markdown } from '../../chat/markdown';
import { ErrorNote, Progress } from '../../ui/common';
import { fixedText } from '../../ui/words';
import { bytes } from '../../ui/format';
import { lang, t, TextKey } from '../../ui/i18n';
import '../areas.css';
import { useApiRoot } from '../work';

interface DocInfo {
  file_name: string;
  markdown: string;
  md_path?: string;
  document_cache_id?: string;
  page_count: number;
  char_count: number;
  parse_ms: number;
  cache_hit?: boolean;
}

interface Section {
  heading: string;
  body: string;
  anchor?: string;
}

interface SummaryResult {
  one_liner: string;
  tldr: string[];
  detailed: Section[];
  outline: { title: string; anchor?: string; page?: number }[];
  keywords: { term: string; anchor?: string }[];
  citations: { index: number; page?: number; snippet?: string }[];
  model_name: string;
  style: string;
  elapsed_ms: number;
}

interface CachedDoc {
  id: string;
  md_path: string;
  file_name: string;
  at: number;
}

type StepState = 'waiting' | 'running' | 'done' | 'fallback' | 'failed' | 'cancelled';

const STEPS = ['parse', 'outline', 'detailed', 'keywords', 'citations'] as const;
const STYLES = ['general', 'study', 'slides', 'mindmap', 'business', 'technical'];
const LENGTHS = ['brief', 'standard', 'detailed'];
const CACHE_KEY = 'summary.documents';
const MAX_CACHED = 30;
// The panel refuses a file larger than the parse route takes.
const MAX_FILE = 200 * 1024 * 1024;
const ACCEPT = '.pdf,.docx,.xlsx,.epub,.txt,.md,.markdown';

interface NamedEvent {
  name: string;
  // The record the event carries, or its text when that is not JSON.
  data: unknown;
}

// Reads a named server-sent event stream ("event:" and "data:" lines) to its end.
async function readNamedEvents(res: Response, onEvent: (ev: NamedEvent) => void): Promise<void> {
  if (!res.body) return;
  const reader = res.body.getReader();
  const text = new TextDecoder();
  let rest = '';
  let name = '';
  let data: string[] = [];
  const flush = () => {
    if (data.length) {
      let parsed: unknown = null;
      try {
        parsed = JSON.parse(data.join('\n'));
      } catch {
        parsed = data.join('\n');
      }
      onEvent({ name: name || 'message', data: parsed });
    }
    name = '';
    data = [];
  };
  const take = (chunk: string) => {
    rest += chunk;
    let at: number;
    while ((at = rest.indexOf('\n')) >= 0) {
      const line = rest.slice(0, at).replace(/\r$/, '');
      rest = rest.slice(at + 1);
      if (line === '') flush();
      else if (line.startsWith('event:')) name = line.slice(6).trim();
      else if (line.startsWith('data:')) data.push(line.slice(line.charCodeAt(5) === 32 ? 6 : 5));
    }
  };
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    take(text.decode(value, { stream: true }));
  }
  take(text.decode() + '\n');
  flush();
}

async function loadCached(): Promise<CachedDoc[]> {
  const raw = await call('HistoryService', 'GetState', CACHE_KEY).catch(() => '');
  if (!raw) return [];
  try {
    const list: unknown = JSON.parse(raw);
    return Array.isArray(list) ? (list as unknown[]).filter((d): d is CachedDoc => typeof at(d, 'id') === 'string' && at(d, 'id') !== '') : [];
  } catch {
    return [];
  }
}

async function remember(doc: DocInfo): Promise<CachedDoc[]> {
  if (!doc.document_cache_id) return loadCached();
  const entry: CachedDoc = { id: doc.document_cache_id, md_path: doc.md_path ?? '', file_name: doc.file_name, at: Date.now() };
  const list = [entry, ...(await loadCached()).filter((d) => d.id !== entry.id)].slice(0, MAX_CACHED);
  await call('HistoryService', 'SetState', CACHE_KEY, JSON.stringify(list)).catch(() => undefined);
  return list;
}

function streamError(data: unknown): CallError {
  return new CallError(String(at(data, 'message') ?? data ?? ''), String(at(data, 'code') ?? ''));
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

export function Summaries() {
  const { root, error: rootError } = useApiRoot();
  const [file, setFile] = useState<File | null>(null);
  const [style, setStyle] = useState('general');
  const [length, setLength] = useState('standard');
  const [focus, setFocus] = useState('');
  const [model, setModel] = useState('');
  const [steps, setSteps] = useState<Record<string, StepState>>({});
  const [parse, setParse] = useState<{ phase: string; percent: number; message: string } | null>(null);
  const [doc, setDoc] = useState<DocInfo | null>(null);
  const [result, setResult] = useState<SummaryResult | null>(null);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<CallError | null>(null);
  const [cancelled, setCancelled] = useState(false);
  const [cached, setCached] = useState<CachedDoc[]>([]);
  const abort = useRef<AbortController | null>(null);
  useEffect(() => {
    loadCached().then(setCached);
    return () => abort.current?.abort();
  }, []);
  const mark = (step: string, state: StepState) => setSteps((s) => ({ ...s, [step]: state }));

  const summarise = async (d: DocInfo, signal: AbortSignal) => {
    const res = await fetch(root + '/api/summary/stream', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream' },
      body: JSON.stringify({ markdown: d.markdown, style, length, focus: focus.trim(), model_name: model.trim() }),
      signal,
    });
    let failed: CallError | null = null;
    await readNamedEvents(res, (ev) => {
      const step = String(at(ev.data, 'step') ?? '');
      if (ev.name === 'step_start') mark(step, 'running');
      else if (ev.name === 'step_done') mark(step, 'done');
      else if (ev.name === 'step_error') mark(step, at(ev.data, 'fallback') ? 'fallback' : 'failed');
      else if (ev.name === 'final') setResult(asRecord<SummaryResult>(ev.data) ?? null);
      else if (ev.name === 'error') failed = streamError(ev.data);
    });
    if (failed) throw failed;
  };

  const run = async (source: { file?: File; cached?: CachedDoc }) => {
    abort.current?.abort();
    const ctl = new AbortController();
    abort.current = ctl;
    setRunning(true);
    setError(null);
    setCancelled(false);
    setResult(null);
    setDoc(null);
    setParse(null);
    setSteps({ parse: 'running' });
    try {
      let d: DocInfo | null = null;
      if (source.cached) {
        const q = source.cached.md_path ? '?md_path=' + encodeURIComponent(source.cached.md_path) : '';
        const res = await fetch(root + '/api/summary/document-cache/' + encodeURIComponent(source.cached.id) + q, { signal: ctl.signal });
        const body = await res.json().catch(() => null);
        if (!res.ok) throw new CallError(String(body?.error?.message ?? res.status), String(body?.error?.code ?? ''));
        d = body as DocInfo;
      } else if (source.file) {
        const form = new FormData();
        form.append('file', source.file, source.file.name);
        const res = await fetch(root + '/api/summary/parse/stream', { method: 'POST', body: form, signal: ctl.signal });
        let failed: CallError | null = null;
        await readNamedEvents(res, (ev) => {
          if (ev.name === 'progress') setParse({ phase: String(at(ev.data, 'phase') ?? ''), percent: Number(at(ev.data, 'percent')) || 0, message: String(at(ev.data, 'message') ?? '') });
          else if (ev.name === 'final') d = asRecord<DocInfo>(ev.data) ?? null;
          else if (ev.name === 'error') failed = streamError(ev.data);
        });
        if (failed) throw failed;
      }
      if (!d) throw new CallError(t('sum.noDocument'));
      mark('parse', 'done');
      setDoc(d);
      setCached(await remember(d));
      await summarise(d, ctl.signal);
    } catch (e) {
      // A cancel is the person's own doing, not a failure of the step it stopped.
      const stopped = ctl.signal.aborted;
      if (stopped) setCancelled(true);
      else setError(toCallError(e));
      // Stages a cancel kept from running are cancelled too, not left waiting.
      setSteps((s) =>
        stopped
          ? Object.fromEntries(STEPS.map((k) => [k, !s[k] || s[k] === 'running' || s[k] === 'waiting' ? 'cancelled' : s[k]]))
          : Object.fromEntries(Object.entries(s).map(([k, v]) => [k, v === 'running' ? 'failed' : v])),
      );
    } finally {
      if (abort.current === ctl) abort.current = null;
      setRunning(false);
    }
  };

  const tooBig = !!file && file.size > MAX_FILE;
  return (
    <div class="summaries-page">
      <div class="side">
        <section class="card" aria-label={t('sum.upload')}>
          <h2>{t('nav.summaries')}</h2>
          <ErrorNote error={rootError} />
          <label class="field" for="sum-file">
            <span>{t('sum.upload')}</span>
            <input id="sum-file" type="file" accept={ACCEPT} onChange={(e) => setFile((e.target as HTMLInputElement).files?.[0] ?? null)} />
          </label>
          {file && (
            <p class="small muted">
              {file.name} · {bytes(file.size)}
            </p>
          )}
          {tooBig && <p class="error">{t('sum.tooBig')}</p>}
          <div class="grid2">
            <label class="field" for="sum-style">
              <span>{t('sum.style')}</span>
              <select id="sum-style" value={style} onChange={(e) => setStyle((e.target as HTMLSelectElement).value)}>
                {STYLES.map((s) => (
                  <option value={s} key={s}>{t(('sum.style.' + s) as TextKey)}</option>
                ))}
              </select>
            </label>
            <label class="field" for="sum-length">
              <span>{t('sum.length')}</span>
              <select id="sum-length" value={length} onChange={(e) => setLength((e.target as HTMLSelectElement).value)}>
                {LENGTHS.map((s) => (
                  <option value={s} key={s}>{t(('sum.length.' + s) as TextKey)}</option>
                ))}
              </select>
            </label>
          </div>
          <label class="field" for="sum-focus">
            <span>{t('sum.focus')}</span>
            <input id="sum-focus" value={focus} maxLength={500} onInput={(e) => setFocus((e.target as HTMLInputElement).value)} />
          </label>
          <label class="field" for="sum-model">
            <span>{t('sum.model')}</span>
            <input id="sum-model" value={model} maxLength={200} placeholder={t('sum.modelAuto')} onInput={(e) => setModel((e.target as HTMLInputElement).value)} />
          </label>
          {!model.trim() && root && <AutomaticModel root={root} />}
          <div class="actions left">
            <button type="button" class="primary" id="sum-run" disabled={!file || tooBig || running || !root} onClick={() => file && run({ file })}>
              {t('sum.run')}
            </button>
            {running && (
              <button type="button" id="sum-cancel" onClick={() => abort.current?.abort()}>
                {t('common.cancel')}
              </button>
            )}
          </div>
        </section>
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
                <button type="button" class="small" disabled={running || !root} aria-label={t('sum.again', { n: c.file_name })} onClick={() => run({ cached: c })}>
                  {t('sum.summarise')}
                </button>
              </li>
            ))}
            {cached.length === 0 && <li class="muted small">{t('sum.cacheNone')}</li>}
          </ul>
        </section>
      </div>
      <div class="side">
        {(running || Object.keys(steps).length > 0) && (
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
        )}
        {result && <SummaryView result={result} doc={doc} />}
      </div>
    </div>
  );
}

// Hands the browser a file to save as a download of its own.
function download(name: string, mime: string, content: string) {
  const url = URL.createObjectURL(new Blob([content], { type: mime + ';charset=utf-8' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  // The browser reads the address as the download starts; keep it a while for a slow one.
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

function SummaryView({ result, doc }: { result: SummaryResult; doc: DocInfo | null }) {
  const [format, setFormat] = useState('markdown');
  const [saved, setSaved] = useState<{ name: string; bytes: number } | null>(null);
  const [error, setError] = useState<CallError | null>(null);
  const [busy, setBusy] = useState(false);
  const exportIt = async (e: Event) => {
    e.preventDefault();
    setError(null);
    setSaved(null);
    setBusy(true);
    try {
      const file = await call('SummaryExportService', 'ExportSummaryContent', {
        format,
        locale: lang === 'zh' ? 'zh-CN' : 'en-US',
        result,
        docInfo: doc,
      });
      const content = String(file?.content ?? '');
      const name = String(file?.file_name || 'summary.md');
      download(name, String(file?.mime_type || 'text/plain'), content);
      setSaved({ name, bytes: new TextEncoder().encode(content).length });
    } catch (err) {
      setError(toCallError(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="card summary-result" aria-label={t('sum.result')}>
      <h2>{t('sum.result')}</h2>
      {result.one_liner && <p class="one-liner">{fixedText(result.one_liner)}</p>}
      {(result.tldr ?? []).length > 0 && (
        <ul class="tldr">
          {result.tldr.map((x, i) => (
            <li key={i}>{x}</li>
          ))}
        </ul>
      )}
      {(result.detailed ?? []).map((s, i) => (
        <div class="md section" key={s.anchor || i} id={s.anchor}>
          <h3>{s.heading || t('sum.untitled')}</h3>
          <Markdown text={s.body} />
        </div>
      ))}
      {(result.keywords ?? []).length > 0 && (
        <p class="keywords">
          {result.keywords.map((k) => (
            <span class="badge" key={k.term}>
              {k.term}
            </span>
          ))}
        </p>
      )}
      <p class="small muted">
        {result.model_name} · {(result.elapsed_ms / 1000).toFixed(1)} s
      </p>
      <h3>{t('sum.export')}</h3>
      <form class="inline-form" onSubmit={exportIt}>
        <select id="sum-format" aria-label={t('sum.format')} value={format} onChange={(e) => setFormat((e.target as HTMLSelectElement).value)}>
          <option value="markdown">Markdown (.md)</option>
          <option value="json">JSON (.json)</option>
        </select>
        <button type="submit" id="sum-export" disabled={busy}>{t('sum.download')}</button>
      </form>
      {saved && (
        <p class="saved" id="sum-exported" role="status">
          {t('sum.downloaded', { p: saved.name, n: bytes(saved.bytes) })}
        </p>
      )}
      <ErrorNote error={error} id="sum-export-error" />
    </section>
  );
}
