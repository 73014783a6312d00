// The one client of the shell's bridge: typed calls to the registered
// front-end services, the events, and the list of what is registered. It
// speaks only through window.brindell (the window's script handler or the
// headless backend's HTTP bridge, whichever the runtime script picked).
import { EVENTS, MethodName, SERVICES, ServiceName } from './names';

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
      const form = JSON.parse(text);
      if (form && typeof form === 'object') {
        text = typeof form.message === 'string' ? form.message : text;
        if (typeof form.code === 'string') code = form.code;
        if (form.details && typeof form.details === 'object') details = form.details;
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

// Calls service.method with the method's parameters in order.
export async function call<S extends ServiceName>(service: S, method: MethodName<S>, ...args: unknown[]): Promise<any> {
  try {
    return await runtime().call(service, method, args);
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
export interface BootEvent {
  stage?: string;
  progress?: number;
  message?: string;
  done?: boolean;
}

export interface BusEvent {
  id: string;
  type: string;
  timestamp: string;
  data: Record<string, any>;
}

// After the event stream came back from a break, in which events were lost.
export function onReopened(fn: () => void): () => void {
  return runtime().on(EVENTS.reopened, () => fn());
}

// Bus events (model, runtime, config, migration), optionally of some types only.
export function onBus(fn: (ev: BusEvent) => void, types?: string[]): () => void {
  return runtime().on(EVENTS.bus, (d) => {
    let ev = d as BusEvent | string;
    if (typeof ev === 'string') {
      try {
        ev = JSON.parse(ev) as BusEvent;
      } catch {
        return;
      }
    }
    if (!ev || typeof ev !== 'object' || typeof ev.type !== 'string') return;
    if (types && !types.includes(ev.type)) return;
    fn({ ...ev, data: ev.data ?? {} });
  });
}

// Calls a method that takes its parameters as one object of named values
// (the companion-application service reads {"name": ...}).
export async function callNamed<S extends ServiceName>(service: S, method: MethodName<S>, args: Record<string, unknown>): Promise<any> {
  try {
    return await runtime().call(service, method, args);
  } catch (e) {
    throw toCallError(e);
  }
}

// A service's own front-end events ("environment:event": {message, data}).
export function onServiceEvent(name: (typeof EVENTS)[keyof typeof EVENTS], fn: (message: string, data: Record<string, any>) => void): () => void {
  return runtime().on(name, (d) => {
    let ev = d as any;
    if (typeof ev === 'string') {
      try {
        ev = JSON.parse(ev);
      } catch {
        return;
      }
    }
    if (!ev || typeof ev !== 'object') return;
    fn(String(ev.message ?? ''), ev.data && typeof ev.data === 'object' ? ev.data : {});
  });
}

// A service's front-end event whose payload is its own object (the gateway's
// binding sessions: {session}).
export function onEvent(name: (typeof EVENTS)[keyof typeof EVENTS], fn: (data: Record<string, any>) => void): () => void {
  return runtime().on(name, (d) => {
    let ev = d as any;
    if (typeof ev === 'string') {
      try {
        ev = JSON.parse(ev);
      } catch {
        return;
      }
    }
    if (ev && typeof ev === 'object') fn(ev);
  });
}
