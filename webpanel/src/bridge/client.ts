// The one client of the shell's bridge: typed calls to the registered
// front-end services, the events, and the list of what is registered. It
// speaks only through window.brindell (the window's script handler or the
// headless backend's HTTP bridge, whichever the runtime script picked).
import { EVENTS, MethodName, SERVICES, ServiceName } from './names';
import { asRecord, Payload, readPayload } from './payload';
import { BootSnapshot, ResultOf } from './results';

interface Runtime {
  call(service: string, method: string, args?: unknown): Promise<unknown>;
  on(name: string, fn: (data: unknown) => void): () => void;
  ready: Promise<void>;
  services?: () => Promise<Record<string, string[]>>;
}

declare global {
  interface Window {
    brindell?: Runtime;
  }
}

// A failed call in the service's own words: the message it gave, and the
// code (and details) when it sent a coded error or a "prefix[CODE]: " text.
export class CallError extends Error {
  code: string;
  details: Record<string, unknown>;
  constructor(message: string, code = '', details: Record<string, unknown> = {}) {
    super(message);
    this.code = code;
    this.details = details;
  }
}

export function toCallError(e: unknown): CallError {
  if (e instanceof CallError) return e;
  const raw = e as { message?: string; code?: unknown; details?: unknown } | undefined;
  let text = raw && typeof raw.message === 'string' ? raw.message : String(e);
  let code = raw && typeof raw.code === 'string' ? raw.code : '';
  let details = raw && raw.details && typeof raw.details === 'object' ? (raw.details as Record<string, unknown>) : {};
  // A coded error arrives as its JSON form in the message.
  if (text.startsWith('{')) {
    try {
      const form = asRecord(JSON.parse(text));
      if (form) {
        text = typeof form.message === 'string' ? form.message : text;
        if (typeof form.code === 'string') code = form.code;
        details = asRecord(form.details) ?? details;
      }
    } catch {
      // not JSON after all: the text stands
    }
  }
  // "start_model[CODE]: message": the code apart, the message as said.
  const m = /^[a-z_]+\[([A-Z0-9_]+)\]:\s*/.exec(text);
  if (m) {
    code = code || m[1];
    text = text.slice(m[0].length);
  }
  return new CallError(text, code, details);
}

function runtime(): Runtime {
  if (!window.brindell) throw new CallError('the bridge runtime (/_brindell/runtime.js) did not load');
  return window.brindell;
}

// Calls service.method with the method's parameters in order; the answer is
// the method's as results.ts says (the service's JSON, unchecked).
export async function call<S extends ServiceName, M extends MethodName<S>>(service: S, method: M, ...args: unknown[]): Promise<ResultOf<S, M>> {
  try {
    return (await runtime().call(service, method, args)) as ResultOf<S, M>;
  } catch (e) {
    throw toCallError(e);
  }
}

export function ready(): Promise<void> {
  return runtime().ready;
}

// The registered services and their methods; every service of the table
// when the runtime cannot tell.
export async function registered(): Promise<Record<string, string[]>> {
  const rt = runtime();
  if (rt.services) return rt.services();
  const all: Record<string, string[]> = {};
  for (const [name, methods] of Object.entries(SERVICES)) all[name] = [...methods];
  return all;
}

// The start-up's progress: GetBootSnapshot's answer, and what the bus's
// "boot_progress" events carry (live.ts keeps it).
export type BootEvent = BootSnapshot;

export interface BusEvent {
  id: string;
  type: string;
  timestamp: string;
  data: Payload;
}

// After the event stream came back from a break, in which events were lost.
export function onReopened(fn: () => void): () => void {
  return runtime().on(EVENTS.reopened, () => fn());
}

// Bus events (model, runtime, config, migration), optionally of some types only.
export function onBus(fn: (ev: BusEvent) => void, types?: string[]): () => void {
  return runtime().on(EVENTS.bus, (d) => {
    const ev = readPayload(d);
    if (!ev || typeof ev.type !== 'string') return;
    if (types && !types.includes(ev.type)) return;
    fn({ id: String(ev.id ?? ''), type: ev.type, timestamp: String(ev.timestamp ?? ''), data: readPayload(ev.data) ?? {} });
  });
}

// Calls a method that takes its parameters as one object of named values
// (the companion-application service reads {"name": ...}).
export async function callNamed<S extends ServiceName, M extends MethodName<S>>(service: S, method: M, args: Record<string, unknown>): Promise<ResultOf<S, M>> {
  try {
    return (await runtime().call(service, method, args)) as ResultOf<S, M>;
  } catch (e) {
    throw toCallError(e);
  }
}

// A service's own front-end events ("environment:event": {message, data}).
// The update service writes its field names capitalised ("Message", "Data").
export function onServiceEvent(name: (typeof EVENTS)[keyof typeof EVENTS], fn: (message: string, data: Payload) => void): () => void {
  return runtime().on(name, (d) => {
    const ev = readPayload(d);
    if (!ev) return;
    fn(String(ev.message ?? ev.Message ?? ''), readPayload(ev.data ?? ev.Data) ?? {});
  });
}

// A service's front-end event whose payload is its own object (the gateway's
// binding sessions: {session}).
export function onEvent(name: (typeof EVENTS)[keyof typeof EVENTS], fn: (data: Payload) => void): () => void {
  return runtime().on(name, (d) => {
    const ev = readPayload(d);
    if (ev) fn(ev);
  });
}
