// The assistant's AG-UI transport: POST "/agui" with the run input and read
// its server-sent events, POST "/cancel" to stop a thread's run, and POST
// "/history" for a thread's stored messages. The panel speaks the wire
// protocol itself (JSON events framed as SSE "data:" records): it hands each
// event to the page as it arrives and lets the page batch its renders.
import { t } from '../ui/i18n';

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
  // How an answer ended where its run said it was cut short ("length").
  finishReason?: string;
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

// The most a record of the stream may hold, its lines counted as they
// came (UTF-16 units): far above the largest event a run sends (a thread's
// whole history in one snapshot), and all that a stream which never ends
// its record can make the page keep.
export const MAX_SSE_RECORD = 8 << 20;

// Splits a server-sent event stream into the data of its records. Comment
// lines (the server's heartbeats) and fields other than "data" are skipped;
// a record's data lines are joined with "\n" as the SSE rules say. A record
// larger than MAX_SSE_RECORD fails the stream.
export class SSEDecoder {
  private rest = ''; // the line not ended yet
  private data: string[] = [];
  private size = 0; // the record's data lines so far, as they came, without their line ends

  private check(more: number) {
    if (this.size + more <= MAX_SSE_RECORD) return;
    this.rest = '';
    this.data = [];
    this.size = 0;
    throw new Error(t('chat.eventTooLarge', { n: MAX_SSE_RECORD >> 20 }));
  }

  push(chunk: string, emit: (data: string) => void) {
    // Only the new piece is searched for line ends, so a long line that
    // comes in many pieces is read once.
    let start = 0;
    for (;;) {
      const nl = chunk.indexOf('\n', start);
      if (nl < 0) break;
      let line = this.rest + chunk.slice(start, nl);
      this.rest = '';
      start = nl + 1;
      if (line.endsWith('\r')) line = line.slice(0, -1);
      this.check(line.length);
      if (line === '') {
        if (this.data.length) emit(this.data.join('\n'));
        this.data = [];
        this.size = 0;
      } else if (line.startsWith('data:')) {
        this.data.push(line.charCodeAt(5) === 32 ? line.slice(6) : line.slice(5));
        this.size += line.length;
      }
    }
    this.rest += chunk.slice(start);
    // Its last unit may be the CR of its line end.
    this.check(this.rest.length - 1);
  }

  // The stream ended: a record the server did not close with a blank line still counts.
  end(emit: (data: string) => void) {
    this.check(this.rest.length);
    if (this.rest.startsWith('data:')) this.data.push(this.rest.slice(this.rest.charCodeAt(5) === 32 ? 6 : 5));
    this.rest = '';
    this.size = 0;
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
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      sse.push(text.decode(value, { stream: true }), emit);
    }
    sse.push(text.decode(), emit);
    sse.end(emit);
  } catch (e) {
    // The server is told the page stopped reading; the error is the page's to show.
    await reader.cancel().catch(() => {});
    throw e;
  }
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
