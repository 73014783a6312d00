// One turn of the work agent as its page shows it: the agent's steps in the
// order they happened (text it wrote, and each tool call with its name,
// arguments and result), built event by event from the run's AG-UI stream or
// from a thread's stored session events. applyWorkEvent costs O(1) per event.
import { asRecord, list, record } from '../bridge/payload';
import { AguiEvent } from '../chat/agui';

export interface ToolStep {
  kind: 'tool';
  id: string;
  name: string;
  args: string;
  result: string;
  done: boolean;
}

export interface TextStep {
  kind: 'text';
  text: string;
}

export type Step = ToolStep | TextStep;

export type WorkStatus = 'waiting' | 'running' | 'done' | 'stopped' | 'error';

export interface WorkTurn {
  id: string;
  runId: string;
  prompt: string;
  status: WorkStatus;
  steps: Step[];
  tools: Record<string, ToolStep>; // by call id; no prototype, as the model names the ids
  error: { message: string; code: string } | null;
}

export function newWorkTurn(id: string, runId: string, prompt: string, status: WorkStatus = 'waiting'): WorkTurn {
  return { id, runId, prompt, status, steps: [], tools: Object.create(null), error: null };
}

function contentText(content: unknown): string {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) {
    return content.map((p) => (p && typeof p === 'object' && typeof p.text === 'string' ? p.text : '')).join('');
  }
  return content == null ? '' : JSON.stringify(content);
}

function addText(turn: WorkTurn, delta: string) {
  const last = turn.steps[turn.steps.length - 1];
  if (last && last.kind === 'text') last.text += delta;
  else turn.steps.push({ kind: 'text', text: delta });
}

function addTool(turn: WorkTurn, id: string, name: string, args = ''): ToolStep {
  const step: ToolStep = { kind: 'tool', id, name, args, result: '', done: false };
  turn.tools[id] = step;
  turn.steps.push(step);
  return step;
}

export function applyWorkEvent(turn: WorkTurn, ev: AguiEvent) {
  switch (ev.type) {
    case 'RUN_STARTED':
      if (turn.status === 'waiting') turn.status = 'running';
      break;
    case 'TEXT_MESSAGE_CONTENT':
    case 'TEXT_MESSAGE_CHUNK':
      if (typeof ev.delta === 'string') {
        turn.status = 'running';
        addText(turn, ev.delta);
      }
      break;
    case 'TOOL_CALL_START':
      turn.status = 'running';
      addTool(turn, String(ev.toolCallId ?? ''), String(ev.toolCallName ?? ''));
      break;
    case 'TOOL_CALL_ARGS': {
      const step = turn.tools[String(ev.toolCallId ?? '')];
      if (step && typeof ev.delta === 'string') step.args += ev.delta;
      break;
    }
    case 'TOOL_CALL_RESULT': {
      const id = String(ev.toolCallId ?? '');
      const step = turn.tools[id] ?? addTool(turn, id, '');
      step.result = contentText(ev.content);
      step.done = true;
      break;
    }
    case 'RUN_ERROR':
      if (ev.code === 'canceled') turn.status = 'stopped';
      else {
        turn.status = 'error';
        turn.error = { message: String(ev.message ?? ''), code: String(ev.code ?? '') };
      }
      break;
    case 'RUN_FINISHED':
      if (turn.status !== 'error' && turn.status !== 'stopped') turn.status = 'done';
      break;
  }
}

export function parseJSON(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// The turns of a thread's stored session events (WorkService.GetWorkSession):
// each event holds one message in its "response"; a user message opens a
// turn, the agent's tool calls, their results and its text fill it. Unlike
// the AG-UI snapshot, these keep every step of the run.
export function workTurnsFromEvents(events: unknown[]): WorkTurn[] {
  const turns: WorkTurn[] = [];
  let cur: WorkTurn | null = null;
  for (const raw of Array.isArray(events) ? events : []) {
    const ev = asRecord(raw) ?? {};
    const choice = asRecord(list(record(ev, 'response') ?? {}, 'choices')[0]);
    const m = choice && record(choice, 'message');
    if (!m) continue;
    if (m.role === 'user') {
      cur = newWorkTurn(String(ev.id ?? turns.length), '', contentText(m.content), 'done');
      turns.push(cur);
      continue;
    }
    if (!cur) {
      cur = newWorkTurn('early-' + String(ev.id ?? ''), '', '', 'done');
      turns.push(cur);
    }
    if (m.role === 'assistant') {
      const text = contentText(m.content);
      if (text) addText(cur, text);
      for (const raw of list(m, 'tool_calls')) {
        const c = asRecord(raw) ?? {};
        const fn = record(c, 'function') ?? {};
        addTool(cur, String(c.id ?? ''), String(c.name ?? fn.name ?? ''), String(c.arguments ?? fn.arguments ?? ''));
      }
    } else if (m.role === 'tool') {
      const id = String(m.tool_id ?? '');
      const step = cur.tools[id] ?? addTool(cur, id, String(m.tool_name ?? ''));
      step.result = contentText(m.content);
      step.done = true;
    }
  }
  return turns;
}
