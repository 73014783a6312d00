// Benchmarks: start a llama.cpp benchmark (models, variants, context sizes),
// follow its progress, read its report (the figures, and charts of tokens
// per second and time to first token by context size), the past runs, and
// the export as Markdown or CSV.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { call, CallError, toCallError } from '../bridge/client';
import { installedModels, useKept } from '../bridge/live';
import { BenchmarkCase as CaseResult, BenchmarkProgress as RunProgress, BenchmarkRun as Run, BenchmarkRunItem as RunItem } from '../bridge/results';
import { useAction } from '../ui/action';
import { ErrorNote, Progress } from '../ui/common';
import { t, TextKey } from '../ui/i18n';
import { enumWord, fixedText } from '../ui/words';

const ACTIVE = ['queued', 'running'];
const STAGES = ['preparing_runtime', 'starting_model', 'request', 'restarting_model', 'stopping_model', 'skipped', 'case_done', 'restoring_model'];

// The runner's stage in the page's words; its own message for a stage this page does not know.
function stageText(p: RunProgress): string {
  const stage = p.stage ?? '';
  if (!STAGES.includes(stage)) return p.message ?? '';
  const text = t(('bench.stage.' + stage) as TextKey, {
    model: p.model_name ?? '',
    variant: p.variant_id ?? '',
    ctx: p.context_size ?? 0,
    r: p.request ?? 0,
    rs: p.requests ?? 0,
  });
  if (stage === 'skipped' && p.message) return `${text}: ${p.message}`;
  return p.percent ? `${text} (${p.percent}%)` : text;
}

function tps(c: CaseResult): number {
  return c.predicted_tokens_tps || c.output_tokens_tps || 0;
}

function fixed(n: number | undefined, d = 1): string {
  return typeof n === 'number' && isFinite(n) ? n.toFixed(d) : '—';
}

// A bar chart of value by context size, one bar per case.
function Chart({ title, cases, value, unit }: { title: string; cases: CaseResult[]; value: (c: CaseResult) => number; unit: string }) {
  const shown = cases.filter((c) => c.status === 'succeeded' || value(c) > 0);
  if (!shown.length) return null;
  const max = Math.max(...shown.map(value), 1);
  const w = 56;
  const h = 140;
  return (
    <figure class="chart">
      <figcaption class="small">{title}</figcaption>
      <svg viewBox={`0 0 ${shown.length * w + 10} ${h + 34}`} role="img" aria-label={title} width={shown.length * w + 10} height={h + 34}>
        {shown.map((c, i) => {
          const v = value(c);
          const bh = Math.max(1, (v / max) * h);
          return (
            <g key={i} transform={`translate(${i * w + 10},0)`}>
              <rect class="bar" x={0} y={h - bh + 14} width={w - 16} height={bh}><title>{`${c.variant_id} · ${c.context_size}: ${fixed(v)} ${unit}`}</title></rect>
              <text x={(w - 16) / 2} y={h - bh + 10} text-anchor="middle" class="chart-value">{fixed(v)}</text>
              <text x={(w - 16) / 2} y={h + 28} text-anchor="middle" class="chart-label">{c.context_size}</text>
            </g>
          );
        })}
      </svg>
    </figure>
  );
}

function download(name: string, text: string, type: string) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// The options people tune, as llama-server's flags name them, of what a case
// ran with; the whole set is in the cell's title and the exports.
const SETTING_FLAGS: [string, string][] = [
  ['context_size', 'ctx'], ['threads', 'threads'], ['gpu_layers', 'ngl'], ['batch_size', 'batch'],
  ['ubatch_size', 'ubatch'], ['parallel', 'np'], ['cache_type_k', 'kv'],
];

function settingsText(c: CaseResult): string {
  const p = c.effective_launch_params;
  if (!p || c.status === 'skipped') return '—';
  // Each case runs at its own context size (its column), not the saved one:
  // the saved settings' context is named only where the run used another.
  const own = (k: string) => k === 'context_size' && Number(p[k]) === c.context_size;
  const parts = SETTING_FLAGS.filter(([k]) => p[k] !== undefined && p[k] !== null && !own(k)).map(([k, flag]) => `${flag} ${String(p[k])}`);
  return `${t(c.kept_launch_settings ? 'bench.keptSettings' : 'bench.ownSettings')}: ${parts.join(' · ')}`;
}

function Report({ run, onChanged }: { run: Run; onChanged: () => void }) {
  // A queued run carries no cases yet, and a stored one may omit empty lists.
  const cases = run.cases ?? [];
  const cfg = run.config ?? ({} as Run['config']);
  const active = ACTIVE.includes(run.status);
  const models = cfg.model_names?.length ? cfg.model_names : [cfg.model_name ?? ''];
  const progress = active ? run.progress : undefined;
  const total = Math.max(1, progress?.total_cases || models.length * (cfg.variants?.length || 1) * (cfg.context_sizes?.length || 1));
  const done = cases.filter((c) => !ACTIVE.includes(c.status)).length;
  // Within a case the requests sent so far move the bar on.
  const within = progress?.stage === 'request' && progress.requests ? ((progress.request ?? 1) - 1) / progress.requests : 0;
  const skipped = cases.filter((c) => c.status === 'skipped');
  const reasons = [...new Set(skipped.map((c) => c.error ?? '').filter(Boolean))];
  const { run: act, error } = useAction(onChanged);
  const exportAs = (kind: 'markdown' | 'csv') =>
    act(async () => {
      const p = await call('BenchmarkService', 'ExportRun', run.id);
      if (kind === 'markdown') download(`benchmark-${run.id}.md`, String(p?.markdown ?? ''), 'text/markdown');
      else download(`benchmark-${run.id}.csv`, String(p?.csv ?? ''), 'text/csv');
    });
  return (
    <section class="card report" aria-label={t('bench.report')} data-run={run.id} data-status={run.status}>
      <div class="threads-head">
        <h2>{t('bench.report')} · {models.join(', ')}</h2>
        <span class={'badge' + (run.status === 'succeeded' ? ' on' : '')}>{enumWord(run.status)}</span>
      </div>
      {active && (
        <>
          <Progress value={((done + within) / total) * 100} label={t('bench.progress')} />
          <p class="small muted" id="bench-progress" data-stage={progress?.stage ?? ''}>
            {progress?.case_index
              ? `${t('bench.caseOf', { i: progress.case_index, n: progress.total_cases })}` +
                (progress.model_name && progress.stage !== 'restoring_model' ? ` · ${progress.model_name} · ${progress.variant_id ?? ''} · ${progress.context_size ?? ''}` : '') +
                ` — ${stageText(progress)}`
              : t('bench.cases', { d: done, n: total })}
          </p>
        </>
      )}
      {skipped.length > 0 && (
        <p class="small" id="bench-counts">
          {t('bench.casesRun', { r: cases.length - skipped.length, n: active ? total : cases.length, s: skipped.length })}: {reasons.join('; ')}
        </p>
      )}
      {run.error_message && <p class="error">{run.error_message}</p>}
      <dl class="facts figures">
        <dt class="muted">{t('bench.avgTps')}</dt><dd id="bench-avg-tps">{fixed(run.summary?.avg_tps)}</dd>
        <dt class="muted">{t('bench.avgTtft')}</dt><dd>{fixed(run.summary?.avg_ttft_ms, 0)} ms</dd>
        <dt class="muted">{t('bench.succeeded')}</dt><dd>{run.summary?.succeeded ?? 0} / {run.summary?.total_cases ?? 0}</dd>
      </dl>
      <div class="charts">
        <Chart title={t('bench.tpsByContext')} cases={cases} value={tps} unit="tok/s" />
        <Chart title={t('bench.ttftByContext')} cases={cases} value={(c) => c.ttft_ms_avg ?? 0} unit="ms" />
      </div>
      {cases.length > 0 && (
        <div class="scroll-x">
          <table class="cases small">
            <thead><tr><th>{t('bench.model')}</th><th>{t('bench.variant')}</th><th>{t('bench.context')}</th><th>{t('bench.status')}</th><th>tok/s</th><th>TTFT ms</th><th>{t('bench.settings')}</th></tr></thead>
            <tbody>
              {cases.map((c, i) => (
                <tr key={i} data-status={c.status}>
                  <td>{c.model_name}</td><td>{c.variant_id}</td><td>{c.context_size}</td><td>{enumWord(c.status)}{c.error ? ` · ${fixedText(c.error)}` : ''}</td><td>{c.status === 'skipped' ? '—' : fixed(tps(c))}</td><td>{fixed(c.ttft_ms_avg, 0)}</td>
                  <td class="settings" title={c.effective_launch_params ? JSON.stringify(c.effective_launch_params) : undefined}>{settingsText(c)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      <div class="actions">
        {active ? (
          <button type="button" class="danger" onClick={() => act(() => call('BenchmarkService', 'CancelRun', run.id))}>{t('common.cancel')}</button>
        ) : (
          <>
            <button type="button" onClick={() => exportAs('markdown')}>{t('bench.exportMd')}</button>
            <button type="button" onClick={() => exportAs('csv')}>{t('bench.exportCsv')}</button>
          </>
        )}
      </div>
      <ErrorNote error={error} />
    </section>
  );
}

function StartForm({ onStarted }: { onStarted: (run: Run) => void }) {
  const installed = useKept(installedModels).value;
  const models = useMemo(
    () => (installed ?? []).filter((m) => m?.status === 'installed' && /text-generation|chat|llm/i.test(String(m.type ?? ''))).map((m) => String(m.name)),
    [installed],
  );
  const [variants, setVariants] = useState<string[]>(['standard']);
  const [model, setModel] = useState('');
  const [chosen, setChosen] = useState<string[]>(['standard']);
  const [sizes, setSizes] = useState('2048, 4096');
  const [repeat, setRepeat] = useState('1');
  const [prompt, setPrompt] = useState('Write a short story about a lighthouse keeper.');
  const [error, setError] = useState<CallError | null>(null);
  const [sizeError, setSizeError] = useState('');
  useEffect(() => {
    call('RuntimeService', 'ListRuntimes').then((l) => {
      const llama = (l ?? []).find((r) => /llama/i.test(String(r?.name ?? '')));
      const ids = (Array.isArray(llama?.meta?.variants) ? llama.meta.variants : []).map((v) => String(v?.variant_id ?? '')).filter(Boolean);
      if (ids.length) setVariants([...new Set(['standard', ...ids])] as string[]);
    }, () => undefined);
  }, []);
  useEffect(() => setModel((m) => m || models[0] || ''), [models]);
  const why = !model ? t('bench.why.noModel') : !chosen.length ? t('bench.why.noVariant') : !prompt.trim() ? t('bench.why.noPrompt') : '';
  const start = async () => {
    setError(null);
    setSizeError('');
    const list = sizes.split(/[\s,]+/).filter(Boolean).map(Number);
    if (!list.length || list.some((n) => !Number.isInteger(n) || n < 128 || n > 1048576)) return setSizeError(t('bench.sizesInvalid'));
    const config = {
      model_name: model,
      variants: chosen,
      context_sizes: list,
      repeat_count: Math.max(1, Number(repeat) || 1),
      request: { user_prompt: prompt, max_tokens: 128 },
    };
    try {
      onStarted(await call('BenchmarkService', 'StartRun', JSON.stringify(config)));
    } catch (e) {
      setError(toCallError(e));
    }
  };
  return (
    <section class="card" aria-label={t('bench.new')}>
      <h2>{t('bench.new')}</h2>
      <form onSubmit={(e) => { e.preventDefault(); start(); }}>
        <div class="field">
          <label for="bench-model">{t('work.model')}</label>
          <select id="bench-model" value={model} onChange={(e) => setModel((e.target as HTMLSelectElement).value)}>
            {models.map((m) => <option value={m} key={m}>{m}</option>)}
          </select>
        </div>
        <fieldset class="field">
          <legend>{t('bench.variants')}</legend>
          {variants.map((v) => (
            <label class="check" key={v}>
              <input type="checkbox" checked={chosen.includes(v)} onChange={(e) => setChosen((c) => ((e.target as HTMLInputElement).checked ? [...c, v] : c.filter((x) => x !== v)))} />
              {v}
            </label>
          ))}
        </fieldset>
        <div class={'field' + (sizeError ? ' invalid' : '')}>
          <label for="bench-sizes">{t('bench.sizes')}</label>
          <input id="bench-sizes" value={sizes} aria-invalid={sizeError ? 'true' : undefined} aria-describedby={sizeError ? 'bench-sizes-error' : undefined} onInput={(e) => setSizes((e.target as HTMLInputElement).value)} />
          {sizeError && <p class="error small" id="bench-sizes-error" role="alert">{sizeError}</p>}
        </div>
        <div class="field">
          <label for="bench-prompt">{t('bench.prompt')}</label>
          <textarea id="bench-prompt" rows={2} value={prompt} onInput={(e) => setPrompt((e.target as HTMLTextAreaElement).value)} />
        </div>
        <div class="field">
          <label for="bench-repeat">{t('bench.repeat')}</label>
          <input id="bench-repeat" inputMode="numeric" value={repeat} onInput={(e) => setRepeat((e.target as HTMLInputElement).value)} />
        </div>
        <button type="submit" class="primary" disabled={!!why} aria-describedby={why ? 'bench-start-why' : undefined}>{t('bench.start')}</button>
        {why && <p class="small disabled-reason" id="bench-start-why">{why}</p>}
        <ErrorNote error={error} id="bench-start-error" />
      </form>
    </section>
  );
}

export function Benchmarks() {
  const [runs, setRuns] = useState<RunItem[]>([]);
  const [current, setCurrent] = useState<Run | null>(null);
  const [error, setError] = useState<CallError | null>(null);
  const loadRuns = () => call('BenchmarkService', 'ListRuns').then((l) => setRuns(l ?? []), (e) => setError(toCallError(e)));
  const open = (id: string) => call('BenchmarkService', 'GetRun', id).then(setCurrent, (e) => setError(toCallError(e)));
  useEffect(() => {
    loadRuns();
  }, []);
  // A run in progress is read again every second until it ends.
  useEffect(() => {
    if (!current || !ACTIVE.includes(current.status)) return;
    const timer = setTimeout(() => {
      open(current.id);
      loadRuns();
    }, 1000);
    return () => clearTimeout(timer);
  }, [current]);
  const remove = async (id: string) => {
    try {
      await call('BenchmarkService', 'DeleteRun', id);
      if (current?.id === id) setCurrent(null);
      loadRuns();
    } catch (e) {
      setError(toCallError(e));
    }
  };
  return (
    <div class="grid models-page">
      <div class="side">
        {current ? <Report run={current} onChanged={() => open(current.id)} /> : <section class="card"><h2>{t('bench.report')}</h2><p class="muted">{t('bench.noneOpen')}</p></section>}
      </div>
      <div class="side">
        <StartForm onStarted={(r) => { setCurrent(r); loadRuns(); }} />
        <section class="card" aria-label={t('bench.past')}>
          <h2>{t('bench.past')}</h2>
          <ErrorNote error={error} />
          <ul class="rows" id="bench-runs">
            {runs.map((r) => (
              <li class="row" key={r.id} data-run={r.id}>
                <button type="button" class="thread-open" onClick={() => open(r.id)}>{r.model_name} · {new Date(r.created_at).toLocaleString()}</button>
                <span class="badge">{enumWord(r.status)}</span>
                {!ACTIVE.includes(r.status) && <button type="button" class="small danger" onClick={() => remove(r.id)} aria-label={`${t('common.delete')} ${r.model_name} ${r.created_at}`}>{t('common.delete')}</button>}
              </li>
            ))}
          </ul>
        </section>
      </div>
    </div>
  );
}
