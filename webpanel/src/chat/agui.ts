// The assistant's AG-UI transport: POST "/agui" with the run input and read
// its server-sent events, POST "/cancel" to stop a thread's run, and POST
// "/history" for a thread's stored messages. The panel speaks the wire
// protocol itself (JSON events framed as SSE "data:" records): it hands each
// event to the page as it arrives and lets the page batch its renders.

export interface AguiEvent {
  type: string;
  [key: string]: unknown;
}

export interface AguiMessage {
  id: string;
  role: string;
  content?: unknown;
  toolCalls?: { id: string; type?: string; function: { name: string; arguments: string } }[];
  toolCallId?: string;
}

export interface RunInput {
  threadId: string;
  runId: string;
  state: Record<string, unknown>;
  messages: AguiMessage[];
  tools: unknown[];
  context: unknown[];
  forwardedProps: Record<string, unknown>;
}

// A run the server refused before streaming (its HTTP status and its words).
export class RunRefused extends Error {
  status: number;
  constructor(status: number, message: string) {
    super(message);
    this.status = status;
  }
}

// Splits a server-sent event stream into the data of its records. Comment
// lines (the server's heartbeats) and fields other than "data" are skipped;
// a record's data lines are joined with "\n" as the SSE rules say.
export class SSEDecoder {
  private rest = '';
  private data: string[] = [];

  push(chunk: string, emit: (data: string) => void) {
    this.rest += chunk;
    let start = 0;
    for (;;) {
      const nl = this.rest.indexOf('\n', start);
      if (nl < 0) break;
      let line = this.rest.slice(start, nl);
      start = nl + 1;
      if (line.endsWith('\r')) line = line.slice(0, -1);
      if (line === '') {
        if (this.data.length) emit(this.data.join('\n'));
        this.data = [];
      } else if (line.startsWith('data:')) {
        this.data.push(line.charCodeAt(5) === 32 ? line.slice(6) : line.slice(5));
      }
    }
    this.rest = this.rest.slice(start);
  }

  // The stream ended: a record the server did not close with a blank line still counts.
  end(emit: (data: string) => void) {
    if (this.rest.startsWith('data:')) this.data.push(this.rest.slice(this.rest.charCodeAt(5) === 32 ? 6 : 5));
    this.rest = '';
    if (this.data.length) emit(this.data.join('\n'));
    this.data = [];
  }
}

async function post(url: string, body: unknown, signal?: AbortSignal): Promise<Response> {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream' },
    body: JSON.stringify(body),
    signal,
  });
  if (!res.ok) {
    const text = (await res.text().catch(() => '')).trim();
    throw new RunRefused(res.status, text || `HTTP ${res.status}`);
  }
  return res;
}

// Reads an event stream to its end, handing each event to onEvent.
export async function readEvents(res: Response, onEvent: (ev: AguiEvent) => void): Promise<void> {
  if (!res.body) return;
  const reader = res.body.getReader();
  const text = new TextDecoder();
  const sse = new SSEDecoder();
  const emit = (data: string) => {
    let ev: unknown;
    try {
      ev = JSON.parse(data);
    } catch {
      return;
    }
    if (ev && typeof ev === 'object' && typeof (ev as AguiEvent).type === 'string') onEvent(ev as AguiEvent);
  };
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    sse.push(text.decode(value, { stream: true }), emit);
  }
  sse.push(text.decode(), emit);
  sse.end(emit);
}

// Starts a run and streams its events until the run's stream ends. The
// assistant runs at base + "/agui"; the work agent's routes sit under
// "/work", so its run is that prefix itself (path "").
export async function runAgent(base: string, input: RunInput, onEvent: (ev: AguiEvent) => void, signal?: AbortSignal, path = '/agui') {
  const res = await post(base + path, input, signal);
  await readEvents(res, onEvent);
}

// Asks the server to stop the thread's run; true when it was running.
export async function cancelRun(base: string, threadId: string, runId: string): Promise<boolean> {
  const res = await fetch(base + '/cancel', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ threadId, runId }),
  });
  if (!res.ok) return false;
  const body = await res.json().catch(() => ({}));
  return !!body?.canceled;
}

// The thread's stored messages; the events of a run still in progress
// follow the snapshot and reach onLive.
export async function threadHistory(base: string, threadId: string, onLive?: (ev: AguiEvent) => void, signal?: AbortSignal): Promise<AguiMessage[]> {
  const res = await post(base + '/history', { threadId, runId: 'history-' + newId(), state: {}, messages: [] }, signal);
  let messages: AguiMessage[] = [];
  let snapshotSeen = false;
  await readEvents(res, (ev) => {
    if (ev.type === 'MESSAGES_SNAPSHOT') {
      messages = Array.isArray(ev.messages) ? ev.messages : [];
      snapshotSeen = true;
    } else if (snapshotSeen && onLive && ev.type !== 'RUN_STARTED' && ev.type !== 'RUN_FINISHED') {
      onLive(ev);
    }
  });
  return messages;
}

export function newId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return Date.now().toString(36) + '-' + Math.random().toString(36).slice(2, 10);
}
