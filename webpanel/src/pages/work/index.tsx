// The work agent's page: its threads (list, new, delete), a turn over "/work"
// with the agent's steps as they stream (each tool call with its name,
// arguments and result; a shell command as a terminal block), the final
// answer, the run's artifacts from "/work/artifacts" and cancel; and the
// work settings, saved through the system configuration.
import { useEffect, useRef, useState } from 'preact/hooks';
import { call, CallError, onBus, toCallError } from '../../bridge/client';
import { readPayload, record } from '../../bridge/payload';
import { SystemConfig, WorkSessionInfo as Thread } from '../../bridge/results';
import { installedModels, useKept } from '../../bridge/live';
import { AguiEvent, cancelRun, newId, RunRefused, runAgent } from '../../chat/agui';
import { sendsOnEnter } from '../../chat/keys';
import { Markdown } from '../../chat/markdown';
import { ErrorNote } from '../../ui/common';
import { enumWord } from '../../ui/words';
import { bytes } from '../../ui/format';
import { t } from '../../ui/i18n';
import { JobSchedule, scheduleWords } from '../../work/jobs';
import { applyWorkEvent, newWorkTurn, parseJSON, Step, ToolStep, WorkTurn, workTurnsFromEvents } from '../../work/steps';

interface Artifact {
  name: string;
  mime_type: string;
  version: number;
  size: number;
}

export function useApiRoot() {
  const [root, setRoot] = useState('');
  const [error, setError] = useState<CallError | null>(null);
  useEffect(() => {
    call('RuntimeService', 'GetEndpoint').then(
      (ep) => setRoot(String(ep?.endpoint ?? '').replace(/\/+$/, '')),
      (e) => setError(toCallError(e)),
    );
  }, []);
  return { root, error };
}

function pretty(text: string): string {
  const v = parseJSON(text);
  return v === undefined ? text : JSON.stringify(v, null, 2);
}

// What a shell command printed: the result's output field when it is a
// record, else the result as it came.
function commandOutput(result: string): string {
  const v = readPayload(result);
  if (v) {
    for (const k of ['output', 'stdout', 'content', 'text']) {
      const out = v[k];
      if (typeof out === 'string') return out + (typeof v.stderr === 'string' ? v.stderr : '');
    }
  }
  return result;
}

function ToolView({ step }: { step: ToolStep }) {
  const args = readPayload(step.args) ?? {};
  const result = readPayload(step.result);
  let body;
  if (step.name === 'exec_command' || step.name === 'write_stdin') {
    body = (
      <pre class="terminal" aria-label={t('work.terminal')}>
        {typeof args.command === 'string' && <span class="prompt">$ {args.command}{'\n'}</span>}
        {typeof args.chars === 'string' && <span class="prompt">{args.chars}{'\n'}</span>}
        {step.done ? commandOutput(step.result) : '…'}
      </pre>
    );
  } else if (step.name === 'cron') {
    const job = (result && record(result, 'job')) ?? result ?? {};
    const next = job.next_run_at ?? job.nextRunAt;
    const schedule = record<JobSchedule>(job, 'schedule');
    body = (
      <div class="tool-job">
        <p>
          {t('work.jobScheduled', { n: String(job.name ?? args.name ?? '') })}
          {schedule && <span class="schedule"> · {scheduleWords(schedule)}</span>}
          {(typeof next === 'string' || typeof next === 'number') && next !== '' && next !== 0 && <span class="next-run"> · {t('work.nextRun')} {new Date(next).toLocaleString()}</span>}
        </p>
        {step.done && (
          <details>
            <summary>{t('work.result')}</summary>
            <pre class="code small">{pretty(step.result)}</pre>
          </details>
        )}
      </div>
    );
  } else {
    const path = args.path ?? args.file_path ?? args.name;
    body = (
      <>
        {typeof path === 'string' && <p class="tool-path"><code>{path}</code></p>}
        <details>
          <summary>{t('work.arguments')}</summary>
          <pre class="code small">{pretty(step.args)}</pre>
        </details>
        {step.done && <pre class="code small tool-result">{pretty(step.result)}</pre>}
      </>
    );
  }
  return (
    <section class="tool-step" data-tool={step.name} data-done={step.done ? 'true' : 'false'} aria-label={t('work.toolCall', { n: step.name })}>
      <h4><span class="badge">{t('work.tool')}</span> {step.name}{!step.done && <span class="muted small"> · {t('work.running')}</span>}</h4>
      {body}
    </section>
  );
}

function StepView({ step }: { step: Step }) {
  if (step.kind === 'tool') return <ToolView step={step} />;
  return (
    <div class="answer">
      <Markdown text={step.text} />
    </div>
  );
}

function artifactURL(root: string, thread: string, a: Artifact, download = false) {
  const q = new URLSearchParams({ thread_id: thread, name: a.name, version: String(a.version) });
  if (download) q.set('download', '1');
  return root + '/work/artifacts?' + q.toString();
}

const TEXT_TYPES = /^(text\/|application\/(json|yaml|x-yaml|xml|javascript))/;

function Artifacts({ root, thread, items }: { root: string; thread: string; items: Artifact[] }) {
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

function statusLine(turn: WorkTurn): string {
  if (turn.status === 'waiting') return t('chat.waiting');
  if (turn.status === 'running') return t('work.working');
  if (turn.status === 'stopped') return t('chat.stopped');
  return '';
}

function TurnView({ turn }: { turn: WorkTurn }) {
  return (
    <li class="turn" data-status={turn.status} data-turn={turn.id}>
      <div class="bubble user"><p>{turn.prompt}</p></div>
      <div class="bubble assistant" aria-live={turn.status === 'running' ? 'polite' : undefined}>
        {statusLine(turn) && <p class="turn-state muted small">{statusLine(turn)}</p>}
        {turn.steps.map((s, i) => <StepView step={s} key={i} />)}
        {turn.error && <ErrorNote error={new CallError(turn.error.message, turn.error.code)} />}
      </div>
    </li>
  );
}

function Threads(props: { threads: Thread[]; current: string; onOpen: (id: string) => void; onNew: () => void; onDelete: (id: string) => void }) {
  return (
    <aside class="card threads" aria-label={t('chat.threads')}>
      <div class="threads-head">
        <h2>{t('chat.threads')}</h2>
        <button type="button" class="small" onClick={props.onNew}>{t('chat.newThread')}</button>
      </div>
      <ul class="rows">
        {props.threads.map((th) => (
          <li class="thread row" key={th.threadID} data-thread={th.threadID} aria-current={th.threadID === props.current ? 'true' : undefined}>
            <button type="button" class="thread-open" onClick={() => props.onOpen(th.threadID)}>{th.title || th.threadID}</button>
            <button type="button" class="small danger" onClick={() => props.onDelete(th.threadID)} aria-label={`${t('common.delete')} ${th.title || th.threadID}`}>{t('common.delete')}</button>
          </li>
        ))}
      </ul>
    </aside>
  );
}

export function Work() {
  const { root, error: rootError } = useApiRoot();
  const system = useSystemConfig();
  const [threads, setThreads] = useState<Thread[]>([]);
  const [thread, setThread] = useState(newId());
  const [turns, setTurns] = useState<WorkTurn[]>([]);
  const [artifacts, setArtifacts] = useState<Artifact[]>([]);
  const [prompt, setPrompt] = useState('');
  const [error, setError] = useState<CallError | null>(null);
  const [, setTick] = useState(0);
  const running = useRef<{ turn: WorkTurn; abort: AbortController } | null>(null);
  const frame = useRef(0);
  const render = () => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      setTick((n) => n + 1);
    });
  };
  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  const loadThreads = () => call('WorkService', 'ListWorkSessions').then((l) => setThreads(l ?? []), (e) => setError(toCallError(e)));
  const loadArtifacts = async (id: string) => {
    if (!root) return;
    const res = await fetch(root + '/work/artifacts?thread_id=' + encodeURIComponent(id)).catch(() => null);
    setArtifacts(res && res.ok ? await res.json() : []);
  };
  useEffect(() => {
    loadThreads();
  }, []);

  const open = async (id: string) => {
    if (!root || running.current) return;
    setThread(id);
    setError(null);
    try {
      const session = await call('WorkService', 'GetWorkSession', id);
      setTurns(workTurnsFromEvents(session?.events ?? []));
    } catch (e) {
      setError(toCallError(e));
    }
    loadArtifacts(id);
  };
  const fresh = () => {
    if (running.current) return;
    setThread(newId());
    setTurns([]);
    setArtifacts([]);
  };
  const remove = async (id: string) => {
    try {
      await call('WorkService', 'DeleteWorkSession', id);
      if (id === thread) fresh();
      loadThreads();
    } catch (e) {
      setError(toCallError(e));
    }
  };

  const send = async () => {
    const text = prompt.trim();
    if (!text || !root || running.current) return;
    const runId = newId();
    const work = system.cfg?.work;
    const turn = newWorkTurn(newId(), runId, text);
    const abort = new AbortController();
    running.current = { turn, abort };
    setPrompt('');
    setError(null);
    setTurns((l) => [...l, turn]);
    const input = {
      threadId: thread,
      runId,
      // The run's model and working folder are the work settings' (the
      // running agent keeps the ones it was built with otherwise).
      state: {
        ...(turns.length ? {} : { title: text.slice(0, 60) }),
        ...(work?.model ? { model: work.model } : {}),
        ...(work?.workspace_root ? { workspace_root: work.workspace_root } : {}),
      },
      messages: [{ id: turn.id, role: 'user', content: text }],
      tools: [],
      context: [],
      forwardedProps: {},
    };
    try {
      await runAgent(root + '/work', input, (ev: AguiEvent) => {
        applyWorkEvent(turn, ev);
        render();
      }, abort.signal, '');
      if (turn.status === 'running' || turn.status === 'waiting') turn.status = abort.signal.aborted ? 'stopped' : 'done';
    } catch (e) {
      if (abort.signal.aborted) turn.status = 'stopped';
      else {
        turn.status = 'error';
        turn.error = e instanceof RunRefused ? { message: e.message, code: 'HTTP ' + e.status } : { message: String((e as Error)?.message ?? e), code: '' };
      }
    } finally {
      running.current = null;
      render();
      loadThreads();
      loadArtifacts(thread);
    }
  };
  const stop = async () => {
    const r = running.current;
    if (!r || !root) return;
    await cancelRun(root + '/work', thread, r.turn.runId).catch(() => false);
    r.abort.abort();
  };

  return (
    <div class="chat-page work-page">
      <div class="side">
        {/* A thread opens over the API's address, so the list waits for it. */}
        <Threads threads={root ? threads : []} current={thread} onOpen={open} onNew={fresh} onDelete={remove} />
        <WorkSettings system={system} />
      </div>
      <div class="side">
        <section class="card conversation" aria-label={t('nav.work')}>
          <ErrorNote error={rootError ?? error} />
          {turns.length === 0 && <p class="muted">{t('work.empty')}</p>}
          <ol class="turns">
            {turns.map((tu) => <TurnView turn={tu} key={tu.id} />)}
          </ol>
          <form class="composer" onSubmit={(e) => { e.preventDefault(); send(); }}>
            <div class="composer-row">
              <textarea id="work-prompt" rows={3} aria-label={t('chat.message')} placeholder={t('work.placeholder')} value={prompt}
                onInput={(e) => setPrompt((e.target as HTMLTextAreaElement).value)}
                onKeyDown={(e) => { if (sendsOnEnter(e)) { e.preventDefault(); send(); } }} />
              <div class="composer-buttons">
                {running.current ? (
                  <button type="button" class="danger" onClick={stop}>{t('common.stop')}</button>
                ) : (
                  <button type="submit" class="primary" disabled={!root || !prompt.trim()}>{t('chat.send')}</button>
                )}
              </div>
            </div>
          </form>
        </section>
        <Artifacts root={root} thread={thread} items={artifacts} />
      </div>
    </div>
  );
}

// ---- the work settings ----

function useSystemConfig() {
  const [cfg, setCfg] = useState<SystemConfig | null>(null);
  const [error, setError] = useState<CallError | null>(null);
  useEffect(() => {
    const load = () => call('RuntimeService', 'GetSystemConfig').then((r) => setCfg(r?.config ?? null), (e) => setError(toCallError(e)));
    load();
    return onBus(() => load(), ['config_updated']);
  }, []);
  return { cfg, setCfg, error };
}

const PROFILES = ['full', 'shell_first', 'adaptive'];
const TOOLS = ['web_search', 'file', 'http_fetch', 'browser'];

function WorkSettings({ system }: { system: ReturnType<typeof useSystemConfig> }) {
  const { cfg, setCfg, error } = system;
  const installed = useKept(installedModels).value;
  const models = (installed ?? [])
    .filter((m) => m?.status === 'installed' && /text-generation|chat|vision|multimodal|llm/i.test(String(m.type ?? '')))
    .map((m) => String(m.name));
  const [fieldErrors, setFieldErrors] = useState<Record<string, CallError | null>>({});
  const [saved, setSaved] = useState('');
  const [root, setRoot] = useState('');
  const [limit, setLimit] = useState('');
  const work = cfg?.work;
  // Each field follows its own stored value only, so saving one field
  // leaves what is being typed in another alone.
  useEffect(() => setRoot(String(work?.workspace_root ?? '')), [work?.workspace_root]);
  useEffect(() => setLimit(String(work?.memory?.preload_limit ?? '')), [work?.memory?.preload_limit]);
  if (!work) return <section class="card"><h2>{t('work.settings')}</h2><ErrorNote error={error} /></section>;

  const fail = (field: string, e: unknown) => setFieldErrors((m) => ({ ...m, [field]: toCallError(e) }));
  const save = async (field: string, patch: Record<string, unknown>) => {
    setSaved('');
    setFieldErrors((m) => ({ ...m, [field]: null }));
    try {
      const r = await call('RuntimeService', 'UpdateSystemConfig', { work: patch });
      if (r?.config) setCfg(r.config);
      setSaved(field);
    } catch (e) {
      fail(field, e);
    }
  };
  const saveRoot = async () => {
    setFieldErrors((m) => ({ ...m, root: null }));
    try {
      await call('WorkService', 'ValidateWorkspaceDir', root);
    } catch (e) {
      return fail('root', e);
    }
    save('root', { workspace_root: root });
  };
  const saveLimit = () => {
    const n = Number(limit.trim());
    if (!/^\d+$/.test(limit.trim()) || n > 1000) return fail('limit', new CallError(t('work.limitInvalid')));
    save('limit', { memory: { ...work.memory, preload_limit: n } });
  };
  const note = (field: string) => (
    <>
      {saved === field && <span class="saved" role="status">{t('common.saved')}</span>}
      <ErrorNote error={fieldErrors[field] ?? null} id={'work-' + field + '-error'} />
    </>
  );
  const modelOptions = !work.model || models.includes(work.model) ? models : [work.model, ...models];
  return (
    <section class="card work-settings" aria-label={t('work.settings')}>
      <h2>{t('work.settings')}</h2>
      <div class="setting">
        <label for="work-model">{t('work.model')}</label>
        <select id="work-model" value={work.model ?? ''} onChange={(e) => save('model', { model: (e.target as HTMLSelectElement).value })}>
          <option value="">{t('work.noModel')}</option>
          {modelOptions.map((m) => <option value={m} key={m}>{m}</option>)}
        </select>
        {note('model')}
      </div>
      <div class={'setting' + (fieldErrors.root ? ' invalid' : '')}>
        <label for="work-root">{t('work.workspace')}</label>
        <div class="setting-control">
          <input id="work-root" value={root} aria-invalid={fieldErrors.root ? 'true' : undefined}
            aria-describedby={fieldErrors.root ? 'work-root-error' : undefined}
            onInput={(e) => setRoot((e.target as HTMLInputElement).value)} onKeyDown={(e) => e.key === 'Enter' && saveRoot()} />
          <button type="button" onClick={saveRoot} aria-label={`${t('common.save')} ${t('work.workspace')}`}>{t('common.save')}</button>
        </div>
        {note('root')}
      </div>
      <div class="setting">
        <label for="work-profile">{t('work.profile')}</label>
        <select id="work-profile" value={work.tool_profile || 'full'} onChange={(e) => save('profile', { tool_profile: (e.target as HTMLSelectElement).value })}>
          {PROFILES.map((p) => <option value={p} key={p}>{p}</option>)}
        </select>
        {note('profile')}
      </div>
      <fieldset class="setting">
        <legend>{t('work.tools')}</legend>
        <label class="check">
          <input type="checkbox" checked={!!work.tools?.exec_command?.enabled}
            onChange={(e) => save('tools', { tools: { ...work.tools, exec_command: { ...work.tools?.exec_command, enabled: (e.target as HTMLInputElement).checked } } })} />
          {enumWord('exec_command')}
        </label>
        {TOOLS.map((k) => (
          <label class="check" key={k}>
            <input type="checkbox" checked={!!work.tools?.[k]} onChange={(e) => save('tools', { tools: { ...work.tools, [k]: (e.target as HTMLInputElement).checked } })} />
            {enumWord(k)}
          </label>
        ))}
        {note('tools')}
      </fieldset>
      <fieldset class="setting">
        <legend>{t('work.memory')}</legend>
        <label class="check">
          <input type="checkbox" checked={!!work.memory?.enabled} onChange={(e) => save('memory', { memory: { ...work.memory, enabled: (e.target as HTMLInputElement).checked } })} />
          {t('work.memoryOn')}
        </label>
        <label class="check">
          <input type="checkbox" checked={!!work.memory?.auto_extract} onChange={(e) => save('memory', { memory: { ...work.memory, auto_extract: (e.target as HTMLInputElement).checked } })} />
          {t('work.autoExtract')}
        </label>
        {note('memory')}
        <div class={'setting-control' + (fieldErrors.limit ? ' invalid' : '')}>
          <label for="work-limit">{t('work.preload')}</label>
          <input id="work-limit" inputMode="numeric" value={limit} aria-invalid={fieldErrors.limit ? 'true' : undefined}
            onInput={(e) => setLimit((e.target as HTMLInputElement).value)} onKeyDown={(e) => e.key === 'Enter' && saveLimit()} />
          <button type="button" onClick={saveLimit} aria-label={`${t('common.save')} ${t('work.preload')}`}>{t('common.save')}</button>
        </div>
        {note('limit')}
      </fieldset>
    </section>
  );
}
