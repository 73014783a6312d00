// One turn of the assistant as the page shows it, built event by event from
// the run's AG-UI stream (or from a thread's stored messages): the answer
// text, the thinking block, the research queries and sources, the images,
// the usage figures and how the turn ended (also when the token limit cut
// its answer short). applyEvent changes the turn in
// place and costs O(1) per event, so a fast stream only costs the renders,
// which the page batches per frame.
import { asRecord, at, readPayload } from '../bridge/payload';
import { AguiEvent, AguiMessage } from './agui';

export interface Source {
  n: number; // 1-based: the answer cites it as [n]
  title: string;
  url: string;
}

export interface Research {
  queries: string[];
  found: Source[]; // what the searches found so far, de-duplicated by address
  active: boolean;
  error: string;
}

export interface ImageArtifact {
  key: string;
  name: string;
  url: string; // empty while the picture is announced but not there yet
  prompt: string;
}

export interface Attachment {
  name: string;
  mime: string;
  data: string; // base64
}

export type TurnStatus = 'loading' | 'waiting' | 'streaming' | 'done' | 'stopped' | 'error';

export interface Turn {
  id: string;
  // The id of the question's message: a regenerated turn asks it again
  // under the same id, so the thread keeps the question once.
  messageId: string;
  runId: string;
  prompt: string;
  attachments: Attachment[];
  task: string;
  model: string;
  translation: { source: string; target: string; code: string } | null;
  status: TurnStatus;
  text: string;
  thinking: string;
  thinkingStart: number;
  thinkingEnd: number;
  research: Research | null;
  sources: Source[]; // the numbered sources the answer was written from
  images: ImageArtifact[];
  // By call id, which the model chooses: no prototype, so an id such as
  // "__proto__" or "toString" is a call like any other.
  tools: Record<string, { name: string; args: string }>;
  startedAt: number;
  firstTokenAt: number;
  endedAt: number;
  ttftMs: number; // from the run's usage, else as the page saw it
  tokensPerSecond: number;
  completionTokens: number;
  events: number;
  // The run said an answer ended at the token limit, not where the model ended it.
  cut: boolean;
  error: { message: string; code: string } | null;
}

export function newTurn(init: Partial<Turn> & { id: string; runId: string; prompt: string }): Turn {
  return {
    messageId: init.id,
    attachments: [],
    task: 'chat',
    model: '',
    translation: null,
    status: 'waiting',
    text: '',
    thinking: '',
    thinkingStart: 0,
    thinkingEnd: 0,
    research: null,
    sources: [],
    images: [],
    tools: Object.create(null),
    startedAt: 0,
    firstTokenAt: 0,
    endedAt: 0,
    ttftMs: 0,
    tokensPerSecond: 0,
    completionTokens: 0,
    events: 0,
    cut: false,
    error: null,
    ...init,
  };
}

function research(turn: Turn): Research {
  if (!turn.research) turn.research = { queries: [], found: [], active: true, error: '' };
  return turn.research;
}

function httpURL(u: unknown): string {
  if (typeof u !== 'string') return '';
  try {
    const url = new URL(u, location.href);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : '';
  } catch {
    return '';
  }
}

function addQuery(r: Research, q: unknown) {
  if (typeof q === 'string' && q.trim() && !r.queries.includes(q.trim())) r.queries.push(q.trim());
}

function addFound(r: Research, hits: unknown) {
  if (!Array.isArray(hits)) return;
  for (const h of hits as unknown[]) {
    const url = httpURL(at(h, 'url'));
    if (!url || r.found.some((s) => s.url === url)) continue;
    r.found.push({ n: r.found.length + 1, title: String(at(h, 'title') || url), url });
  }
}

// A "gorsel-search-<type>" event's value: the research's live progress.
function applySearch(turn: Turn, type: string, raw: unknown) {
  const r = research(turn);
  const v = asRecord(raw);
  if (!v) return;
  const planned = at(v, 'search_plan', 'queries');
  if (type === 'query_plan' && Array.isArray(planned)) {
    for (const q of planned as unknown[]) addQuery(r, at(q, 'query') ?? q);
  }
  if (Array.isArray(v.queries)) for (const q of v.queries as unknown[]) addQuery(r, q);
  if (type === 'query' || type === 'results') addQuery(r, v.query);
  const called = at(v, 'tool_call', 'args', 'queries');
  if (type === 'tool_call' && Array.isArray(called)) {
    for (const q of called as unknown[]) addQuery(r, q);
  }
  if (Array.isArray(v.results)) addFound(r, v.results);
  const block = at(v, 'source_block', 'results');
  if (type === 'source_block' && Array.isArray(block)) {
    turn.sources = [];
    for (const h of block as unknown[]) {
      const url = httpURL(at(h, 'url'));
      turn.sources.push({ n: turn.sources.length + 1, title: String(at(h, 'title') || url), url });
    }
    addFound(r, block);
  }
  if (type === 'error' && typeof v.error === 'string') r.error = v.error;
  if (type === 'end' || type === 'writer_start' || type === 'writer_end') r.active = false;
}

// A tool result that carries a picture (the image tool answers {"success", "url", "prompt"}).
function imageFromToolResult(turn: Turn, id: string, content: unknown) {
  const v = readPayload(content);
  if (!v) return;
  if (v.success === false && typeof v.error === 'string') {
    turn.images = turn.images.filter((i) => i.url);
    turn.error = { message: v.error, code: 'image_failed' };
    return;
  }
  const url = httpURL(v.url);
  if (!url) return;
  const waiting = turn.images.find((i) => !i.url);
  if (waiting) {
    waiting.url = url;
    waiting.prompt = String(v.prompt ?? '');
  } else {
    turn.images.push({ key: id || url, name: 'AI Image', url, prompt: String(v.prompt ?? '') });
  }
}

function firstToken(turn: Turn, now: number) {
  if (!turn.firstTokenAt) turn.firstTokenAt = now;
  if (turn.status === 'waiting' || turn.status === 'loading') turn.status = 'streaming';
}

// Folds one event of the run into the turn; now is the page's clock (ms).
export function applyEvent(turn: Turn, ev: AguiEvent, now: number) {
  turn.events++;
  switch (ev.type) {
    case 'RUN_STARTED':
      if (!turn.startedAt) turn.startedAt = now;
      break;
    case 'TEXT_MESSAGE_CONTENT':
    case 'TEXT_MESSAGE_CHUNK':
      if (typeof ev.delta === 'string') {
        firstToken(turn, now);
        turn.text += ev.delta;
      }
      break;
    case 'THINKING_START':
    case 'THINKING_TEXT_MESSAGE_START':
      if (!turn.thinkingStart) turn.thinkingStart = now;
      firstToken(turn, now);
      break;
    case 'THINKING_TEXT_MESSAGE_CONTENT':
      if (!turn.thinkingStart) turn.thinkingStart = now;
      firstToken(turn, now);
      if (typeof ev.delta === 'string') turn.thinking += ev.delta;
      break;
    case 'THINKING_TEXT_MESSAGE_END':
    case 'THINKING_END':
      turn.thinkingEnd = now;
      break;
    case 'TOOL_CALL_START':
      turn.tools[String(ev.toolCallId)] = { name: String(ev.toolCallName ?? ''), args: '' };
      if (ev.toolCallName === 'generate_image') turn.images.push({ key: String(ev.toolCallId), name: 'AI Image', url: '', prompt: '' });
      break;
    case 'TOOL_CALL_ARGS':
      if (turn.tools[String(ev.toolCallId)] && typeof ev.delta === 'string') turn.tools[String(ev.toolCallId)].args += ev.delta;
      break;
    case 'TOOL_CALL_RESULT':
      imageFromToolResult(turn, String(ev.toolCallId ?? ''), ev.content);
      break;
    case 'CUSTOM':
      applyCustom(turn, String(ev.name ?? ''), ev.value, now);
      break;
    case 'RUN_ERROR':
      turn.endedAt = now;
      if (ev.code === 'canceled') {
        turn.status = 'stopped';
      } else {
        turn.status = 'error';
        turn.error = { message: String(ev.message ?? ''), code: String(ev.code ?? '') };
      }
      if (turn.research) turn.research.active = false;
      break;
    case 'RUN_FINISHED':
      turn.endedAt = now;
      if (turn.status !== 'error' && turn.status !== 'stopped') turn.status = turn.error ? 'error' : 'done';
      if (turn.research) turn.research.active = false;
      break;
  }
}

function applyCustom(turn: Turn, name: string, raw: unknown, now: number) {
  if (name.startsWith('gorsel-search-')) {
    applySearch(turn, name.slice('gorsel-search-'.length), raw);
    return;
  }
  const value = asRecord(raw);
  if (name === 'llm_usage' && value) {
    const perSecond = at(value, 'server_timings', 'predicted_per_second');
    if (typeof perSecond === 'number' && perSecond > 0) turn.tokensPerSecond = perSecond;
    if (typeof value.completion_tokens === 'number') turn.completionTokens += value.completion_tokens;
    const ttft = at(value, 'timing_info', 'time_to_first_token');
    if (typeof ttft === 'number' && ttft > 0 && !turn.ttftMs) turn.ttftMs = ttft / 1e6;
    // Without the engine's timings: the generated tokens over the time the text streamed.
    if (!turn.tokensPerSecond && turn.completionTokens > 0 && turn.firstTokenAt && now > turn.firstTokenAt) {
      turn.tokensPerSecond = (turn.completionTokens * 1000) / (now - turn.firstTokenAt);
    }
    return;
  }
  if (name === 'finish_reason' && value && value.finishReason === 'length') {
    turn.cut = true;
    return;
  }
  if (name === 'artifact-start' && value && value.type === 'image') {
    const meta = asRecord(value.meta) ?? {};
    const url = httpURL(meta.url ?? meta.Url);
    if (!turn.images.some((i) => !i.url)) {
      turn.images.push({ key: 'artifact-' + turn.images.length, name: String(meta.name || 'AI Image'), url, prompt: '' });
    }
  }
}

// The time to first token the turn shows: the run's own figure, else the page's.
export function ttft(turn: Turn): number {
  if (turn.ttftMs) return turn.ttftMs;
  return turn.firstTokenAt && turn.startedAt ? turn.firstTokenAt - turn.startedAt : 0;
}

function textOf(content: unknown): { text: string; attachments: Attachment[] } {
  if (typeof content === 'string') return { text: content, attachments: [] };
  const out = { text: '', attachments: [] as Attachment[] };
  if (!Array.isArray(content)) return out;
  for (const p of content) {
    if (p?.type === 'text' && typeof p.text === 'string') out.text += p.text;
    else if (p?.type === 'binary' && typeof p.mimeType === 'string') {
      out.attachments.push({ name: String(p.filename ?? ''), mime: p.mimeType, data: typeof p.data === 'string' ? p.data : '' });
    }
  }
  return out;
}

// The turns of a thread's stored messages: each user message opens a turn,
// the assistant, reasoning and tool messages after it fill it.
export function turnsFromMessages(messages: AguiMessage[]): Turn[] {
  const turns: Turn[] = [];
  let cur: Turn | null = null;
  for (const m of Array.isArray(messages) ? messages : []) {
    if (!m || typeof m !== 'object') continue;
    if (m.role === 'user') {
      const { text, attachments } = textOf(m.content);
      cur = newTurn({ id: m.id, runId: '', prompt: text, attachments, status: 'done' });
      turns.push(cur);
      continue;
    }
    if (!cur) {
      cur = newTurn({ id: 'early-' + m.id, runId: '', prompt: '', status: 'done' });
      turns.push(cur);
    }
    if (m.role === 'assistant') {
      const { text } = textOf(m.content);
      if (text) cur.text += (cur.text ? '\n\n' : '') + text;
      if (m.finishReason === 'length') cur.cut = true;
      // A stored call that is not one is skipped; the others are kept.
      for (const c of Array.isArray(m.toolCalls) ? m.toolCalls : []) {
        if (!c || typeof c !== 'object') continue;
        cur.tools[c.id] = { name: String(c.function?.name ?? ''), args: String(c.function?.arguments ?? '') };
      }
    } else if (m.role === 'reasoning') {
      cur.thinking += textOf(m.content).text;
    } else if (m.role === 'tool') {
      imageFromToolResult(cur, m.toolCallId ?? m.id, m.content);
    }
  }
  return turns;
}
