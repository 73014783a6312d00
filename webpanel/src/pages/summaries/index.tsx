// Summaries: a document uploaded (PDF, DOCX, XLSX, EPUB, text) is parsed
// and summarised over the local API's summary routes, whose event streams
// show the stages as they go (parse, outline, sections, keywords,
// citations) and can be cancelled; the summary is rendered and downloaded
// in the formats the export service renders; documents parsed before come
// back from the document cache.
import { useEffect, useRef, useState } from 'preact/hooks';
import { CallError, toCallError } from '../../bridge/client';
import { asRecord, at } from '../../bridge/payload';
import { lang, t } from '../../ui/i18n';
import '../areas.css';
import { useApiRoot } from '../work';
import { CachedDoc, loadCached, remember } from './cache';
import { CacheCard, StagesCard, SummaryForm, UploadCard } from './cards';
import { answerError, DocInfo, readNamedEvents, settleSteps, StepState, streamError, SummaryResult } from './stream';
import { SummaryView } from './view';

export function Summaries() {
  const { root, error: rootError } = useApiRoot();
  const [form, setForm] = useState<SummaryForm>({ file: null, style: 'general', length: 'standard', focus: '', model: '' });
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
  const set = <K extends keyof SummaryForm>(k: K, v: SummaryForm[K]) => setForm((f) => ({ ...f, [k]: v }));

  const summarise = async (d: DocInfo, signal: AbortSignal) => {
    const res = await fetch(root + '/api/summary/stream', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream' },
      body: JSON.stringify({ markdown: d.markdown, style: form.style, length: form.length, focus: form.focus.trim(), model_name: form.model.trim(), language: lang === 'zh' ? 'zh-CN' : 'en-US' }),
      signal,
    });
    if (!res.ok) throw await answerError(res);
    let failed: CallError | null = null;
    let finished = false;
    await readNamedEvents(res, (ev) => {
      const step = String(at(ev.data, 'step') ?? '');
      if (ev.name === 'step_start') mark(step, 'running');
      else if (ev.name === 'step_done') mark(step, 'done');
      else if (ev.name === 'step_error') mark(step, at(ev.data, 'fallback') ? 'fallback' : 'failed');
      else if (ev.name === 'final') {
        finished = true;
        setResult(asRecord<SummaryResult>(ev.data) ?? null);
      } else if (ev.name === 'error') failed = streamError(ev.data);
    });
    if (failed) throw failed;
    // A stream that closed without its end is a failure, not stages left running.
    if (!finished) throw new CallError(t('sum.noSummary'));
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
        if (!res.ok) throw await answerError(res);
        d = asRecord<DocInfo>(await res.json().catch(() => null)) ?? null;
      } else if (source.file) {
        const form = new FormData();
        form.append('file', source.file, source.file.name);
        const res = await fetch(root + '/api/summary/parse/stream', { method: 'POST', body: form, signal: ctl.signal });
        if (!res.ok) throw await answerError(res);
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
      setSteps((s) => settleSteps(s, stopped));
    } finally {
      if (abort.current === ctl) abort.current = null;
      setRunning(false);
    }
  };

  return (
    <div class="summaries-page">
      <div class="side">
        <UploadCard form={form} set={set} root={root} rootError={rootError} running={running}
          onRun={() => form.file && run({ file: form.file })} onCancel={() => abort.current?.abort()} />
        <CacheCard cached={cached} running={running} root={root} onRun={(c) => run({ cached: c })} />
      </div>
      <div class="side">
        {(running || Object.keys(steps).length > 0) && <StagesCard steps={steps} parse={parse} doc={doc} cancelled={cancelled} error={error} />}
        {result && <SummaryView result={result} doc={doc} />}
      </div>
    </div>
  );
}
