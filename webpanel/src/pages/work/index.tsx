// The work agent's page: its threads (list, new, delete), a turn over "/work"
// with the agent's steps as they stream (each tool call with its name,
// arguments and result; a shell command as a terminal block), the final
// answer, the run's artifacts from "/work/artifacts" and cancel; and the
// work settings, saved through the system configuration.
import { useEffect, useRef, useState } from 'preact/hooks';
import { call, CallError, toCallError } from '../../bridge/client';
import { apiEndpoint, useKept } from '../../bridge/live';
import { WorkSessionInfo as Thread } from '../../bridge/results';
import { AguiEvent, cancelRun, newId, RunRefused, runAgent } from '../../chat/agui';
import { sendsOnEnter } from '../../chat/keys';
import { ErrorNote } from '../../ui/common';
import { t } from '../../ui/i18n';
import { applyWorkEvent, newWorkTurn, WorkTurn, workTurnsFromEvents } from '../../work/steps';
import { Artifact, Artifacts } from './artifacts';
import { useSystemConfig, WorkSettings } from './settings';
import { TurnView } from './steps_view';
import { Threads } from './threads';

// Where the local API listens now: it follows the server when its port
// moves, as Home does, so that the pages' requests go where it listens.
export function useApiRoot() {
  const { value, error } = useKept(apiEndpoint);
  return { root: String(value?.endpoint ?? '').replace(/\/+$/, ''), error };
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

