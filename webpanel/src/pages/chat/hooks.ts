// The chat page's state that is not the conversation: the models it offers,
// the model a reopened thread used, the thread list with its saving, renders
// batched to the frame, a picked or pasted picture read for sending, and the
// newest turn kept in view.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { call, CallError, toCallError } from '../../bridge/client';
import { installedModels, useKept } from '../../bridge/live';
import { ModelInfo } from '../../bridge/results';
import { newId } from '../../chat/agui';
import { loadThreads, serialSaver, shownPrint, sorted, ThreadInfo, titleFrom, TurnError, withCut, withOutcome } from '../../chat/threads';
import { Attachment, Turn } from '../../chat/turn';
import { t } from '../../ui/i18n';
import { isChatModel, isImageModel } from './models';

// What one pasted or picked image may weigh (the run's body allows it in base64).
const MAX_ATTACHMENT = 20 << 20;

// The installed chat models and the installed image models, from the
// installed-models listing the panel keeps (Home's), which the model events
// keep current; loaded once the listing has come.
export function useChatModels() {
  const { value, error } = useKept(installedModels);
  return useMemo(
    () => ({ models: (value ?? []).filter(isChatModel), imageModels: (value ?? []).filter(isImageModel), loaded: value !== null, error }),
    [value, error],
  );
}

// The model of a reopened thread, chosen again (choose) once the listing has
// come and still offers it; gone names it when the listing does not.
export function useThreadModel(models: ModelInfo[], loaded: boolean, choose: (name: string) => void) {
  const [wanted, setWanted] = useState('');
  const [gone, setGone] = useState('');
  useEffect(() => {
    if (!wanted || !loaded) return;
    if (models.some((m) => m.name === wanted)) choose(wanted);
    else setGone(wanted);
    setWanted('');
  }, [wanted, models, loaded]);
  const reopened = (model: string) => {
    setGone('');
    setWanted(model);
  };
  return { gone, reopened, clear: () => setGone('') };
}

// Renders at most once per frame however fast events come.
export function useFrameRender(): () => void {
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

// The thread list kept by the history service. latest() is the newest list,
// for a run that ends after the list changed under it; persist shows a list
// at once and saves it; saving holds while a save has not landed (the list
// says so, aria-busy: a reload before then can lose the change).
export function useThreads() {
  const [threads, setThreadsState] = useState<ThreadInfo[]>([]);
  const threadsRef = useRef<ThreadInfo[]>([]);
  const [error, setError] = useState<CallError | null>(null);
  const [pending, setPending] = useState(0);
  const setThreads = (list: ThreadInfo[]) => {
    threadsRef.current = list;
    setThreadsState(list);
  };
  useEffect(() => {
    loadThreads().then(setThreads, (e) => setError(toCallError(e)));
  }, []);
  const save = useRef(serialSaver(() => threadsRef.current)).current;
  const persist = async (next: ThreadInfo[]) => {
    setThreads(sorted(next));
    setPending((n) => n + 1);
    try {
      await save();
      setError(null);
    } catch (e) {
      setError(toCallError(e));
    } finally {
      setPending((n) => n - 1);
    }
  };
  // The thread a question goes to, saved with the question's model on top:
  // the one given, or (for '') a new one titled by the question.
  const enter = async (id: string, model: string, prompt: string): Promise<string> => {
    const now = Date.now();
    if (id) {
      await persist(threadsRef.current.map((th) => (th.id === id ? { ...th, updatedAt: now, model } : th)));
      return id;
    }
    const fresh = newId();
    await persist([{ id: fresh, title: titleFrom(prompt) || t('chat.untitled'), model, updatedAt: now }, ...threadsRef.current]);
    return fresh;
  };
  // Keeps how the newest turn of a question ended: its error when it failed,
  // with what it had shown by then; an error kept before is forgotten once
  // it answered. An answer the token limit cut keeps its mark, forgotten
  // once the question was answered or failed since. A stopped turn changes nothing.
  const keepOutcome = async (threadId: string, turn: Turn) => {
    let outcome: TurnError | null = null;
    const shown = shownPrint(turn.text, turn.images.filter((i) => i.url).length);
    if (turn.status === 'error' && turn.error) {
      outcome = { ...turn.error, prompt: turn.prompt, shown };
    } else if (turn.status !== 'done') {
      return;
    }
    const thread = threadsRef.current.find((th) => th.id === threadId);
    const kept = thread?.failed?.[turn.messageId];
    const cut = turn.status === 'done' && turn.cut ? shown : null;
    const keptCut = thread?.cut?.[turn.messageId];
    if (!outcome && !kept && cut === (keptCut ?? null)) return;
    let list = threadsRef.current;
    if (outcome || kept) list = withOutcome(list, threadId, turn.messageId, outcome);
    if (cut !== (keptCut ?? null)) list = withCut(list, threadId, turn.messageId, cut);
    await persist(list);
  };
  return { threads, latest: () => threadsRef.current, persist, enter, keepOutcome, error, saving: pending > 0 };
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

// The pictures to send with the next question. refusal says why the chosen
// model cannot take pictures ('' when it can): a picture offered then is not
// taken, and the reason shows instead.
export function useAttachments(refusal: () => string) {
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const [attachError, setAttachError] = useState('');
  const attach = async (files: File[]) => {
    setAttachError('');
    const images = files.filter((f) => f.type.startsWith('image/'));
    const refused = images.length > 0 ? refusal() : '';
    if (refused) {
      setAttachError(refused);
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
  const remove = (index: number) => setAttachments((all) => all.filter((_, j) => j !== index));
  return { attachments, setAttachments, attachError, setAttachError, attach, remove };
}

// Keeps the newest turn in view. Where the turns scroll inside the
// conversation (on a phone an open thread's conversation holds the screen,
// its composer at the foot), the list scrolls to its end and an opened
// thread brings the conversation up under the top bar; elsewhere the page
// scrolls to the list's end.
export function useTurnsInView(current: string, turns: Turn[]) {
  const conversation = useRef<HTMLElement>(null);
  const list = useRef<HTMLOListElement>(null);
  const end = useRef<HTMLDivElement>(null);
  const inner = () => (list.current && getComputedStyle(list.current).overflowY === 'auto' ? list.current : null);
  useEffect(() => {
    if (current && inner()) conversation.current?.scrollIntoView?.({ block: 'start' });
  }, [current]);
  useEffect(() => {
    const scroller = inner();
    if (scroller) scroller.scrollTop = scroller.scrollHeight;
    else end.current?.scrollIntoView?.({ block: 'end' });
  }, [current, turns.length, turns[turns.length - 1]?.text.length]);
  return { conversation, list, end };
}
