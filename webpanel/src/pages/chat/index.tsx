// Chat: the desktop assistant over the AG-UI routes. The thread list (kept
// by the history service), a thread's turns (stored ones from "/history",
// new ones streamed from "/agui"), and the composer with the model, the task,
// web research, reasoning, translation languages and image attachments.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { call, CallError, toCallError } from '../../bridge/client';
import { installedModels, useKept } from '../../bridge/live';
import { ModelInfo } from '../../bridge/results';
import { AguiMessage, cancelRun, newId, RunInput, RunRefused, runAgent, threadHistory } from '../../chat/agui';
import { sendsOnEnter } from '../../chat/keys';
import { copyText, Markdown, safeHref } from '../../chat/markdown';
import { loadThreads, saveThreads, sorted, ThreadInfo, titleFrom, withOutcome } from '../../chat/threads';
import { applyEvent, Attachment, newTurn, Turn, ttft, turnsFromMessages } from '../../chat/turn';
import { ErrorNote } from '../../ui/common';
import { t, TextKey } from '../../ui/i18n';

// What one pasted or picked image may weigh (the run's body allows it in base64).
const MAX_ATTACHMENT = 20 << 20;
// How long a stop waits for the run to end by itself before the stream is dropped.
const STOP_GRACE_MS = 800;

const LANGUAGES: [string, string][] = [
  ['en', 'English'],
  ['zh', 'Chinese'],
  ['ja', 'Japanese'],
  ['ko', 'Korean'],
  ['fr', 'French'],
  ['de', 'German'],
  ['es', 'Spanish'],
  ['ru', 'Russian'],
];

interface Settings {
  model: string;
  task: 'chat' | 'image' | 'translate';
  // The image model the chat agent's picture tool draws with (the image task).
  imageModel: string;
  webSearch: boolean;
  searchMode: 'speed' | 'balanced' | 'quality';
  reasoning: '' | 'low' | 'medium' | 'high';
  source: string;
  target: string;
}

function isInstalled(m: ModelInfo): boolean {
  return m.status === 'installed' || m.runtime_info?.run_status === 'running';
}

function isChatModel(m: ModelInfo): boolean {
  return isInstalled(m) && /text-generation|chat|vision|multimodal|llm/i.test(String(m.type ?? ''));
}

// The model list marks the models that read images (a vision projector, or
// an engine that takes pictures); the agent refuses a picture for any other.
function readsImages(m: ModelInfo | undefined): boolean {
  return m?.parameters?.supports_image_input === true;
}

function isImageModel(m: ModelInfo): boolean {
  return isInstalled(m) && String(m.type ?? '') === 'image-generation';
}

// The installed chat models and the installed image models, from the
// installed-models listing the panel keeps (Home's), which the model events
// keep current.
function useChatModels() {
  const { value, error } = useKept(installedModels);
  return useMemo(
    () => ({ models: (value ?? []).filter(isChatModel), imageModels: (value ?? []).filter(isImageModel), error }),
    [value, error],
  );
}

function useApiBase() {
  const [base, setBase] = useState('');
  const [error, setError] = useState<CallError | null>(null);
  useEffect(() => {
    call('RuntimeService', 'GetEndpoint').then(
      (ep) => setBase(String(ep?.endpoint ?? '').replace(/\/+$/, '')),
      (e) => setError(toCallError(e)),
    );
  }, []);
  return { base, error };
}

// Renders at most once per frame however fast events come.
function useFrameRender(): () => void {
  const [, setTick] = useState(0);
  const pending = useRef(0);
  useEffect(() => () => cancelAnimationFrame(pending.current), []);
  return () => {
    if (pending.current) return;
    pending.current = requestAnimationFrame(() => {
      pending.current = 0;
      setTick((n) => n + 1);
    });
  };
}

function seconds(ms: number): string {
  return (ms / 1000).toFixed(ms < 10000 ? 1 : 0) + ' s';
}

function readFile(f: File): Promise<Attachment> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onerror = () => reject(r.error);
    r.onload = () => {
      const s = String(r.result ?? '');
      resolve({ name: f.name || 'pasted image', mime: f.type || 'image/png', data: s.slice(s.indexOf(',') + 1) });
    };
    r.readAsDataURL(f);
  });
}

function statusText(turn: Turn): string {
  switch (turn.status) {
    case 'loading':
      return t('chat.loadingModel', { m: turn.model });
    case 'waiting':
      return t('chat.waiting');
    case 'streaming':
      return turn.research?.active ? t('chat.researching') : t('chat.answering');
    case 'stopped':
      return t('chat.stopped');
    default:
      return '';
  }
}

function TurnView({ turn, last, busy, onRetry }: { turn: Turn; last: boolean; busy: boolean; onRetry: (turn: Turn) => void }) {
  const [copied, setCopied] = useState(false);
  const live = turn.status === 'loading' || turn.status === 'waiting' || turn.status === 'streaming';
  const thinkingMs = turn.thinkingStart ? (turn.thinkingEnd || (live ? performance.now() : turn.thinkingStart)) - turn.thinkingStart : 0;
  const first = ttft(turn);
  const r = turn.research;
  return (
    <li class="turn" data-status={turn.status} data-turn={turn.id}>
      <div class="bubble user">
        {turn.attachments.map((a, i) =>
          a.data ? <img key={i} class="attachment" src={`data:${a.mime};base64,${a.data}`} alt={a.name || t('chat.attachment')} /> : null,
        )}
        <p>{turn.prompt}</p>
      </div>
      <div class="bubble assistant" aria-live={live ? 'polite' : undefined}>
        {statusText(turn) && <p class="turn-state muted small">{statusText(turn)}</p>}
        {r && (
          <section class="research" aria-label={t('chat.research')} data-active={r.active ? 'true' : 'false'}>
            <h4>{r.active ? t('chat.searching') : t('chat.searched', { n: r.queries.length })}</h4>
            {r.queries.length > 0 && (
              <ul class="queries">
                {r.queries.map((q) => (
                  <li key={q} class="query">
                    {q}
                  </li>
                ))}
              </ul>
            )}
            {r.found.length > 0 && (
              <ol class="sources">
                {(turn.sources.length ? turn.sources : r.found).map((s) => {
                  const href = safeHref(s.url);
                  return (
                    <li key={s.n} class="source">
                      {href ? (
                        <a href={href} target="_blank" rel="noopener noreferrer">
                          {s.title}
                        </a>
                      ) : (
                        s.title
                      )}
                      <span class="muted small"> {href ? new URL(href).host : ''}</span>
                    </li>
                  );
                })}
              </ol>
            )}
            {r.error && <p class="error small">{r.error}</p>}
          </section>
        )}
        {(turn.thinking || turn.thinkingStart > 0) && (
          <details class="thinking">
            <summary>{turn.thinkingEnd || !live ? t('chat.thought', { t: seconds(thinkingMs) }) : t('chat.thinking')}</summary>
            <div class="thinking-text">{turn.thinking}</div>
          </details>
        )}
        {turn.translation && turn.text && (
          <p class="translation-head small muted">
            {t('chat.translation', { s: turn.translation.source, t: turn.translation.target })}
          </p>
        )}
        {turn.text && (
          <div class={'answer' + (turn.translation ? ' translation' : '')} lang={turn.translation ? turn.translation.code : undefined}>
            <Markdown text={turn.text} sources={turn.sources.length ? turn.sources : (r?.found ?? [])} />
          </div>
        )}
        {turn.images.map((img) => (
          <figure class="image" key={img.key}>
            {img.url ? (
              <a href={img.url} target="_blank" rel="noopener noreferrer">
                <img src={img.url} alt={img.prompt || img.name} />
              </a>
            ) : (
              <div class="image-pending muted">{t('chat.imageComing', { n: img.name })}</div>
            )}
            {img.url && (
              <figcaption class="small">
                <a href={img.url} target="_blank" rel="noopener noreferrer">
                  {t('chat.openImage')}
                </a>
              </figcaption>
            )}
          </figure>
        ))}
        {!live && turn.status === 'done' && !turn.runId && !turn.text && turn.images.length === 0 && !turn.error && turn.prompt && (
          <p class="muted small no-answer">{t('chat.noAnswerKept')}</p>
        )}
        {turn.error && (
          <ErrorNote class="run-error" error={new CallError(turn.error.message, turn.error.code)} onRetry={last ? () => onRetry(turn) : undefined} retryDisabled={busy} />
        )}
        {!live && (
          <div class="turn-foot">
            {(first > 0 || turn.tokensPerSecond > 0) && (
              <span class="usage muted small">
                {first > 0 && <span class="ttft">{t('chat.ttft', { t: Math.round(first) + ' ms' })}</span>}
                {turn.tokensPerSecond > 0 && <span class="tps">{t('chat.tps', { n: turn.tokensPerSecond.toFixed(1) })}</span>}
              </span>
            )}
            {turn.text && (
              <button
                type="button"
                class="small"
                aria-label={t('chat.copyAnswer')}
                onClick={async () => {
                  await copyText(turn.text);
                  setCopied(true);
                  setTimeout(() => setCopied(false), 1500);
                }}
              >
                {copied ? t('home.copied') : t('home.copy')}
              </button>
            )}
            {last && !turn.error && turn.prompt && (
              <button type="button" class="small" onClick={() => onRetry(turn)} disabled={busy}>
                {t('chat.regenerate')}
              </button>
            )}
          </div>
        )}
      </div>
    </li>
  );
}

function ThreadList({ threads, current, onOpen, onNew, onRename, onDelete }: {
  threads: ThreadInfo[];
  current: string;
  onOpen: (id: string) => void;
  onNew: () => void;
  onRename: (id: string, title: string) => void;
  onDelete: (id: string) => void;
}) {
  const [editing, setEditing] = useState('');
  const [draft, setDraft] = useState('');
  const [confirming, setConfirming] = useState('');
  return (
    <aside class="threads card" aria-labelledby="threads-title">
      <div class="threads-head">
        <h2 id="threads-title">{t('chat.threads')}</h2>
        <button type="button" class="primary" onClick={onNew} id="new-thread">
          {t('chat.new')}
        </button>
      </div>
      {threads.length === 0 && <p class="muted small">{t('chat.noThreads')}</p>}
      <ul class="rows thread-list">
        {threads.map((th) => (
          <li key={th.id} class="thread" data-thread={th.id} aria-current={th.id === current ? 'true' : undefined}>
            {editing === th.id ? (
              <form
                class="rename"
                onSubmit={(e) => {
                  e.preventDefault();
                  if (draft.trim()) onRename(th.id, draft.trim());
                  setEditing('');
                }}
              >
                <input value={draft} onInput={(e) => setDraft((e.target as HTMLInputElement).value)} aria-label={t('chat.threadTitle')} maxLength={120} />
                <button type="submit">{t('common.save')}</button>
              </form>
            ) : (
              <button type="button" class="thread-open" onClick={() => onOpen(th.id)}>
                {th.title || t('chat.untitled')}
              </button>
            )}
            <div class="thread-actions">
              <button type="button" class="small" aria-label={t('chat.rename') + ' ' + (th.title || t('chat.untitled'))} onClick={() => { setEditing(th.id); setDraft(th.title); }}>
                {t('chat.rename')}
              </button>
              {confirming === th.id ? (
                <button type="button" class="small danger" aria-label={t('chat.confirmDelete') + ' ' + (th.title || t('chat.untitled'))} onClick={() => { setConfirming(''); onDelete(th.id); }}>
                  {t('chat.confirmDelete')}
                </button>
              ) : (
                <button type="button" class="small danger" aria-label={t('chat.delete') + ' ' + (th.title || t('chat.untitled'))} onClick={() => setConfirming(th.id)}>
                  {t('chat.delete')}
                </button>
              )}
            </div>
          </li>
        ))}
      </ul>
    </aside>
  );
}

interface Live {
  threadId: string;
  runId: string;
  turn: Turn;
  abort: AbortController;
}

export function Chat() {
  const { models, imageModels, error: modelsError } = useChatModels();
  const { base, error: baseError } = useApiBase();
  const [threads, setThreadsState] = useState<ThreadInfo[]>([]);
  // The newest list, for a run that ends after the list changed under it.
  const threadsRef = useRef<ThreadInfo[]>([]);
  const setThreads = (list: ThreadInfo[]) => {
    threadsRef.current = list;
    setThreadsState(list);
  };
  const [threadsError, setThreadsError] = useState<CallError | null>(null);
  const [current, setCurrent] = useState('');
  const [historyError, setHistoryError] = useState('');
  const [draft, setDraft] = useState('');
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const [attachError, setAttachError] = useState('');
  const [settings, setSettings] = useState<Settings>({ model: '', task: 'chat', imageModel: '', webSearch: false, searchMode: 'balanced', reasoning: '', source: 'en', target: 'zh' });
  const turnsByThread = useRef(new Map<string, Turn[]>());
  const live = useRef<Live | null>(null);
  const render = useFrameRender();
  const [, setLiveTick] = useState(0);
  const listEnd = useRef<HTMLDivElement>(null);

  useEffect(() => {
    loadThreads().then(setThreads, (e) => setThreadsError(toCallError(e)));
  }, []);
  useEffect(() => {
    if (!settings.model && models.length) setSettings((s) => ({ ...s, model: models[0].name }));
  }, [models]);
  useEffect(() => {
    // The chosen image model while it stays installed, else the first one.
    setSettings((s) => (imageModels.some((m) => m.name === s.imageModel) ? s : { ...s, imageModel: imageModels[0]?.name ?? '' }));
  }, [imageModels]);

  const turns = turnsByThread.current.get(current) ?? [];
  const running = !!live.current;
  useEffect(() => listEnd.current?.scrollIntoView?.({ block: 'end' }), [turns.length, turns[turns.length - 1]?.text.length]);

  const persistThreads = async (next: ThreadInfo[]) => {
    setThreads(sorted(next));
    try {
      await saveThreads(next);
      setThreadsError(null);
    } catch (e) {
      setThreadsError(toCallError(e));
    }
  };

  const open = async (id: string) => {
    setCurrent(id);
    setHistoryError('');
    if (turnsByThread.current.has(id) || !base) return render();
    try {
      const messages = await threadHistory(base, id, (ev) => {
        const list = turnsByThread.current.get(id);
        const last = list?.[list.length - 1];
        if (last) {
          applyEvent(last, ev, performance.now());
          render();
        }
      });
      if (!turnsByThread.current.has(id)) {
        // A question whose run failed has no answer in the thread: its error was kept with the thread.
        const failed = threadsRef.current.find((th) => th.id === id)?.failed ?? {};
        const list = turnsFromMessages(messages);
        const seen = new Set(list.map((turn) => turn.id));
        for (const turn of list) {
          const err = failed[turn.id];
          if (err && !turn.text && turn.images.length === 0) {
            turn.status = 'error';
            turn.error = { message: err.message, code: err.code };
          }
        }
        // A run refused before it began left the thread no trace of its question.
        for (const [mid, err] of Object.entries(failed)) {
          if (!seen.has(mid) && err.prompt) list.push(newTurn({ id: mid, runId: '', prompt: err.prompt, status: 'error', error: { message: err.message, code: err.code } }));
        }
        turnsByThread.current.set(id, list);
      }
    } catch (e) {
      setHistoryError(e instanceof Error ? e.message : String(e));
    }
    render();
  };

  const newThread = () => {
    setCurrent('');
    setDraft('');
    setAttachments([]);
  };

  const model = models.find((m) => m.name === settings.model);
  // The image task draws through the chat agent's picture tool, which needs an image model.
  const noImageModel = settings.task === 'image' && !settings.imageModel;
  // Pictures go only to a model that reads them; the page says so before anything is sent.
  const blind = !!model && !readsImages(model);
  const pictureRefused = attachments.length > 0 && blind;
  const seeing = models.filter(readsImages).map((m) => m.name);
  const blindWords = () =>
    seeing.length
      ? t('chat.noVision', { m: settings.model, list: seeing.slice(0, 3).join(', ') })
      : t('chat.noVisionModel', { m: settings.model });

  const start = async (prompt: string, files: Attachment[], replacing?: Turn) => {
    if (!base || !settings.model || live.current || noImageModel) return;
    if (files.length > 0 && blind) {
      setAttachError(blindWords());
      return;
    }
    let threadId = current;
    const now = Date.now();
    if (!threadId) {
      threadId = newId();
      await persistThreads([{ id: threadId, title: titleFrom(prompt) || t('chat.untitled'), model: settings.model, updatedAt: now }, ...threadsRef.current]);
      turnsByThread.current.set(threadId, []);
      setCurrent(threadId);
    } else {
      await persistThreads(threadsRef.current.map((th) => (th.id === threadId ? { ...th, updatedAt: now, model: settings.model } : th)));
    }
    const runId = newId();
    const list = turnsByThread.current.get(threadId) ?? [];
    const again = !!replacing && list[list.length - 1] === replacing;
    const lang = (code: string) => LANGUAGES.find((l) => l[0] === code)?.[1] ?? code;
    const id = newId();
    const turn = newTurn({
      id,
      messageId: again && replacing ? replacing.messageId : id,
      runId,
      prompt,
      attachments: files,
      task: settings.task,
      model: settings.model,
      status: model?.runtime_info?.run_status === 'running' ? 'waiting' : 'loading',
      translation: settings.task === 'translate' ? { source: lang(settings.source), target: lang(settings.target), code: settings.target } : null,
    });
    if (again) list.pop();
    list.push(turn);
    turnsByThread.current.set(threadId, list);
    const content: AguiMessage['content'] = files.length
      ? [{ type: 'text', text: prompt }, ...files.map((f) => ({ type: 'binary', mimeType: f.mime, data: f.data, filename: f.name }))]
      : prompt;
    const passThrough: Record<string, unknown> = {
      web_search_enabled: settings.task === 'chat' && settings.webSearch,
      web_search_mode: settings.searchMode,
      image_generation_enabled: settings.task === 'image',
    };
    if (settings.task === 'image') passThrough.image_generation_model = settings.imageModel;
    if (settings.reasoning) {
      passThrough.reasoning_mode = 'thinking';
      passThrough.reasoning_enabled = true;
      passThrough.reasoning_effort = settings.reasoning;
    }
    if (settings.task === 'translate') {
      passThrough.source_language = lang(settings.source);
      passThrough.target_language = lang(settings.target);
      passThrough.source_language_code = settings.source;
      passThrough.target_language_code = settings.target;
    }
    const input: RunInput = {
      threadId,
      runId,
      state: {
        model: settings.model,
        tools: [],
        webSearch: settings.task === 'chat' && settings.webSearch,
        task_type: settings.task === 'image' ? 'chat' : settings.task,
        pass_through: passThrough,
      },
      messages: [{ id: turn.messageId, role: 'user', content }],
      tools: [],
      context: [],
      forwardedProps: {},
    };
    const abort = new AbortController();
    live.current = { threadId, runId, turn, abort };
    setLiveTick((n) => n + 1);
    turn.startedAt = performance.now();
    try {
      await runAgent(base, input, (ev) => {
        applyEvent(turn, ev, performance.now());
        render();
      }, abort.signal);
      if (turn.status !== 'done' && turn.status !== 'error' && turn.status !== 'stopped') {
        turn.status = abort.signal.aborted ? 'stopped' : 'error';
        if (turn.status === 'error') turn.error = { message: t('chat.streamEnded'), code: '' };
      }
    } catch (e) {
      if (abort.signal.aborted) {
        turn.status = 'stopped';
      } else {
        turn.status = 'error';
        turn.error = { message: e instanceof RunRefused || e instanceof Error ? e.message : String(e), code: '' };
      }
    } finally {
      if (!turn.endedAt) turn.endedAt = performance.now();
      live.current = null;
      setLiveTick((n) => n + 1);
      render();
    }
    const kept = threadsRef.current.find((th) => th.id === threadId)?.failed?.[turn.messageId];
    if (turn.status === 'error' && turn.error) await persistThreads(withOutcome(threadsRef.current, threadId, turn.messageId, { ...turn.error, prompt }));
    else if (turn.status === 'done' && kept) await persistThreads(withOutcome(threadsRef.current, threadId, turn.messageId, null));
  };

  const send = (e?: Event) => {
    e?.preventDefault();
    const prompt = draft.trim();
    if (!prompt && attachments.length === 0) return;
    if (pictureRefused) return;
    setDraft('');
    setAttachments([]);
    setAttachError('');
    void start(prompt, attachments);
  };

  const stop = async () => {
    const l = live.current;
    if (!l) return;
    await cancelRun(base, l.threadId, l.runId).catch(() => false);
    // The run ends with its cancel event; a run that does not is cut off.
    setTimeout(() => {
      if (live.current === l) l.abort.abort();
    }, STOP_GRACE_MS);
  };

  const retry = (turn: Turn) => void start(turn.prompt, turn.attachments, turn);

  const attach = async (files: File[]) => {
    setAttachError('');
    const images = files.filter((f) => f.type.startsWith('image/'));
    if (images.length > 0 && blind) {
      setAttachError(blindWords());
      return;
    }
    for (const f of images) {
      if (f.size > MAX_ATTACHMENT) {
        setAttachError(t('chat.tooLarge', { n: f.name }));
        continue;
      }
      const a = await readFile(f);
      setAttachments((all) => [...all, a]);
    }
  };

  const rename = (id: string, title: string) => persistThreads(threads.map((th) => (th.id === id ? { ...th, title } : th)));
  const remove = (id: string) => {
    turnsByThread.current.delete(id);
    if (current === id) setCurrent('');
    void persistThreads(threads.filter((th) => th.id !== id));
  };

  const set = <K extends keyof Settings>(k: K, v: Settings[K]) => setSettings((s) => ({ ...s, [k]: v }));
  const title = useMemo(() => threads.find((th) => th.id === current)?.title ?? t('chat.newThread'), [threads, current]);

  return (
    <div class="chat-page">
      <ThreadList threads={threads} current={current} onOpen={open} onNew={newThread} onRename={rename} onDelete={remove} />
      <section class="card conversation" aria-labelledby="thread-title">
        <h2 id="thread-title">{title}</h2>
        <ErrorNote error={threadsError ?? modelsError ?? baseError} />
        {historyError && (
          <p class="error" role="alert">
            {historyError}
          </p>
        )}
        <ol class="turns" id="turns">
          {turns.map((turn, i) => (
            <TurnView key={turn.id} turn={turn} last={i === turns.length - 1} busy={running} onRetry={retry} />
          ))}
        </ol>
        <div ref={listEnd} />
        <form class="composer" onSubmit={send}>
          <div class="composer-options">
            <label class="field inline">
              <span>{t('chat.model')}</span>
              <select id="chat-model" value={settings.model} onChange={(e) => set('model', (e.target as HTMLSelectElement).value)}>
                {models.length === 0 && <option value="">{t('chat.noModels')}</option>}
                {models.map((m) => (
                  <option key={m.name} value={m.name}>
                    {m.name}
                    {m.runtime_info?.run_status === 'running' ? ' · ' + t('models.running') : ''}
                  </option>
                ))}
              </select>
            </label>
            <label class="field inline">
              <span>{t('chat.task')}</span>
              <select id="chat-task" value={settings.task} onChange={(e) => set('task', (e.target as HTMLSelectElement).value as Settings['task'])}>
                {(['chat', 'image', 'translate'] as const).map((k) => (
                  <option key={k} value={k}>
                    {t(('chat.task.' + k) as TextKey)}
                  </option>
                ))}
              </select>
            </label>
            {settings.task === 'chat' && (
              <>
                <label class="check">
                  <input type="checkbox" id="chat-web" checked={settings.webSearch} onChange={(e) => set('webSearch', (e.target as HTMLInputElement).checked)} />
                  {t('chat.webSearch')}
                </label>
                {settings.webSearch && (
                  <select id="chat-search-mode" aria-label={t('chat.searchMode')} value={settings.searchMode} onChange={(e) => set('searchMode', (e.target as HTMLSelectElement).value as Settings['searchMode'])}>
                    {(['speed', 'balanced', 'quality'] as const).map((k) => (
                      <option key={k} value={k}>
                        {t(('chat.mode.' + k) as TextKey)}
                      </option>
                    ))}
                  </select>
                )}
                <label class="field inline">
                  <span>{t('chat.reasoning')}</span>
                  <select id="chat-reasoning" value={settings.reasoning} onChange={(e) => set('reasoning', (e.target as HTMLSelectElement).value as Settings['reasoning'])}>
                    {(['', 'low', 'medium', 'high'] as const).map((k) => (
                      <option key={k} value={k}>
                        {t(('chat.effort.' + (k || 'off')) as TextKey)}
                      </option>
                    ))}
                  </select>
                </label>
              </>
            )}
            {settings.task === 'image' && imageModels.length > 0 && (
              <label class="field inline">
                <span>{t('chat.imageModel')}</span>
                <select id="chat-image-model" value={settings.imageModel} onChange={(e) => set('imageModel', (e.target as HTMLSelectElement).value)}>
                  {imageModels.map((m) => (
                    <option key={m.name} value={m.name}>
                      {m.name}
                    </option>
                  ))}
                </select>
              </label>
            )}
            {settings.task === 'translate' && (
              <>
                <label class="field inline">
                  <span>{t('chat.from')}</span>
                  <select id="chat-source" value={settings.source} onChange={(e) => set('source', (e.target as HTMLSelectElement).value)}>
                    {LANGUAGES.map(([c, n]) => (
                      <option key={c} value={c}>
                        {n}
                      </option>
                    ))}
                  </select>
                </label>
                <label class="field inline">
                  <span>{t('chat.to')}</span>
                  <select id="chat-target" value={settings.target} onChange={(e) => set('target', (e.target as HTMLSelectElement).value)}>
                    {LANGUAGES.map(([c, n]) => (
                      <option key={c} value={c}>
                        {n}
                      </option>
                    ))}
                  </select>
                </label>
              </>
            )}
          </div>
          {attachments.length > 0 && (
            <ul class="attachments">
              {attachments.map((a, i) => (
                <li key={i}>
                  <img class="attachment" src={`data:${a.mime};base64,${a.data}`} alt={a.name} />
                  <button type="button" class="small" aria-label={t('chat.removeAttachment') + ' ' + a.name} onClick={() => setAttachments((all) => all.filter((_, j) => j !== i))}>
                    ×
                  </button>
                </li>
              ))}
            </ul>
          )}
          {noImageModel && (
            <p class="muted small" id="chat-no-image-model" role="status">
              {t('chat.noImageModels')}
            </p>
          )}
          {pictureRefused && (
            <p class="error small" id="chat-picture-refused" role="alert">
              {blindWords()}
            </p>
          )}
          {attachError && !pictureRefused && (
            <p class="error small" id="chat-attach-error" role="alert">
              {attachError}
            </p>
          )}
          <div class="composer-row">
            <textarea
              id="chat-input"
              aria-label={t('chat.message')}
              placeholder={t('chat.placeholder')}
              rows={3}
              value={draft}
              onInput={(e) => setDraft((e.target as HTMLTextAreaElement).value)}
              onKeyDown={(e) => {
                if (sendsOnEnter(e)) send(e);
              }}
              onPaste={(e) => {
                const files = [...(e.clipboardData?.files ?? [])];
                if (files.some((f) => f.type.startsWith('image/'))) {
                  e.preventDefault();
                  void attach(files);
                }
              }}
            />
            <div class="composer-buttons">
              <label class="attach-button button" title={t('chat.attach')}>
                <input
                  type="file"
                  id="chat-attach"
                  accept="image/*"
                  aria-label={t('chat.attach')}
                  onChange={(e) => {
                    const input = e.target as HTMLInputElement;
                    void attach([...(input.files ?? [])]);
                    input.value = '';
                  }}
                />
                {t('chat.attach')}
              </label>
              {running ? (
                <button type="button" class="danger" id="chat-stop" onClick={stop}>
                  {t('common.stop')}
                </button>
              ) : (
                <button type="submit" class="primary" id="chat-send" disabled={!settings.model || !base || noImageModel || pictureRefused || (!draft.trim() && attachments.length === 0)}>
                  {t('chat.send')}
                </button>
              )}
            </div>
          </div>
        </form>
      </section>
    </div>
  );
}
