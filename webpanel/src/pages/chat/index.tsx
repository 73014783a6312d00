// Chat: the desktop assistant over the AG-UI routes. The thread list (kept
// by the history service), a thread's turns (stored ones from "/history",
// new ones streamed from "/agui"), and the composer with the model, the task,
// web research, reasoning, translation languages and image attachments.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { cancelRun, newId } from '../../chat/agui';
import { Attachment, Turn } from '../../chat/turn';
import { ErrorNote } from '../../ui/common';
import { t } from '../../ui/i18n';
import { Composer } from './composer';
import { loadThread } from './history';
import { useAttachments, useChatModels, useFrameRender, useThreadModel, useThreads, useTurnsInView } from './hooks';
import { useApiRoot } from '../work';
import { readsImages, visionRefusal } from './models';
import { streamTurn } from './run';
import { DEFAULT_SETTINGS, questionTurn, runInput, Settings } from './settings';
import { ThreadList } from './thread_list';
import { TurnView } from './turn_view';

// How long a stop waits for the run to end by itself before the stream is dropped.
const STOP_GRACE_MS = 800;

interface Live {
  threadId: string;
  runId: string;
  turn: Turn;
  abort: AbortController;
}

export function Chat() {
  const { models, imageModels, loaded: modelsLoaded, error: modelsError } = useChatModels();
  const { root: base, error: baseError } = useApiRoot();
  const { threads, latest, persist: persistThreads, enter: enterThread, keepOutcome, error: threadsError, saving } = useThreads();
  const [current, setCurrent] = useState('');
  const [historyError, setHistoryError] = useState('');
  const [draft, setDraft] = useState('');
  const [settings, setSettings] = useState<Settings>(DEFAULT_SETTINGS);
  const { gone: modelGone, reopened, clear: clearModelGone } = useThreadModel(models, modelsLoaded, (m) => setSettings((s) => ({ ...s, model: m })));
  const turnsByThread = useRef(new Map<string, Turn[]>());
  const live = useRef<Live | null>(null);
  const render = useFrameRender();
  const [, setLiveTick] = useState(0);

  const model = models.find((m) => m.name === settings.model);
  // The image task draws through the chat agent's picture tool, which needs an image model.
  const noImageModel = settings.task === 'image' && !settings.imageModel;
  // Pictures go only to a model that reads them; the page says so before anything is sent.
  const blind = !!model && !readsImages(model);
  const { attachments, setAttachments, attachError, setAttachError, attach, remove: removeAttachment } = useAttachments(() => (blind ? visionRefusal(models, settings.model) : ''));
  const pictureRefused = attachments.length > 0 && blind;

  useEffect(() => {
    if (!settings.model && models.length) setSettings((s) => ({ ...s, model: models[0].name }));
  }, [models]);
  useEffect(() => {
    // The chosen image model while it stays installed, else the first one.
    setSettings((s) => (imageModels.some((m) => m.name === s.imageModel) ? s : { ...s, imageModel: imageModels[0]?.name ?? '' }));
  }, [imageModels]);

  const turns = turnsByThread.current.get(current) ?? [];
  const running = !!live.current;
  const inView = useTurnsInView(current, turns);

  const open = async (id: string) => {
    setCurrent(id);
    setHistoryError('');
    reopened(latest().find((th) => th.id === id)?.model ?? '');
    if (turnsByThread.current.has(id) || !base) return render();
    const failed = await loadThread(base, id, turnsByThread.current, () => latest().find((th) => th.id === id), render);
    if (failed) setHistoryError(failed);
    render();
  };

  const start = async (prompt: string, files: Attachment[], replacing?: Turn) => {
    if (!base || !settings.model || live.current || noImageModel) return;
    if (files.length > 0 && blind) {
      setAttachError(visionRefusal(models, settings.model));
      return;
    }
    const threadId = await enterThread(current, settings.model, prompt);
    if (!current) {
      turnsByThread.current.set(threadId, []);
      setCurrent(threadId);
    }
    const runId = newId();
    const list = turnsByThread.current.get(threadId) ?? [];
    const again = !!replacing && list[list.length - 1] === replacing;
    const id = newId();
    const turn = questionTurn(settings, model?.runtime_info?.run_status === 'running', { id, runId, messageId: again && replacing ? replacing.messageId : id }, prompt, files);
    if (again) list.pop();
    list.push(turn);
    turnsByThread.current.set(threadId, list);
    const abort = new AbortController();
    live.current = { threadId, runId, turn, abort };
    setLiveTick((n) => n + 1);
    try {
      await streamTurn(base, runInput(settings, { threadId, runId, messageId: turn.messageId }, prompt, files), turn, abort.signal, render);
    } finally {
      live.current = null;
      setLiveTick((n) => n + 1);
      render();
    }
    await keepOutcome(threadId, turn);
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
  const rename = (id: string, title: string) => persistThreads(threads.map((th) => (th.id === id ? { ...th, title } : th)));
  const remove = (id: string) => {
    turnsByThread.current.delete(id);
    if (current === id) setCurrent('');
    void persistThreads(threads.filter((th) => th.id !== id));
  };
  const newThread = () => {
    setCurrent('');
    clearModelGone();
    setDraft('');
    setAttachments([]);
  };
  const set = <K extends keyof Settings>(k: K, v: Settings[K]) => {
    if (k === 'model') clearModelGone();
    setSettings((s) => ({ ...s, [k]: v }));
  };
  const title = useMemo(() => threads.find((th) => th.id === current)?.title ?? t('chat.newThread'), [threads, current]);

  return (
    <div class="chat-page" data-open={current ? 'true' : undefined}>
      <ThreadList threads={threads} saving={saving} current={current} onOpen={open} onNew={newThread} onRename={rename} onDelete={remove} />
      <section class="card conversation" aria-labelledby="thread-title" ref={inView.conversation}>
        <h2 id="thread-title">{title}</h2>
        <ErrorNote error={threadsError ?? modelsError ?? baseError} />
        {historyError && <p class="error" role="alert">{historyError}</p>}
        {modelGone && <p class="muted small" id="chat-model-gone" role="status">{t('chat.threadModelGone', { m: modelGone })}</p>}
        <ol class="turns" id="turns" ref={inView.list}>
          {turns.map((turn, i) => (
            <TurnView key={turn.id} turn={turn} last={i === turns.length - 1} busy={running} onRetry={retry} />
          ))}
        </ol>
        <div ref={inView.end} />
        <Composer settings={settings} set={set} models={models} imageModels={imageModels}
          attachments={attachments} onRemove={removeAttachment} noImageModel={noImageModel} refusal={pictureRefused ? visionRefusal(models, settings.model) : ''} attachError={attachError}
          draft={draft} setDraft={setDraft} running={running} onSend={send} onAttach={(files) => void attach(files)} onStop={stop}
          canSend={!!settings.model && !!base && !noImageModel && !pictureRefused && (draft.trim() !== '' || attachments.length > 0)} />
      </section>
    </div>
  );
}
