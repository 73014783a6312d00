// What the program announces by events, fetched once and then kept current
// by them rather than asked for again on a timer or on every visit: the
// start-up's progress, the installed models with their run state (Home), the
// whole catalogue and the recommendations (Models). Each piece subscribes
// before it asks, and asks only once the event stream is open, so no event
// can fall between the answer and the subscription: a page opened before,
// during or after the start-up shows the state the program is in.
import { useEffect, useState } from 'preact/hooks';
import { BootEvent, BusEvent, call, CallError, onBus, onReopened, ready, toCallError } from './client';
import { record } from './payload';
import { Endpoint, ModelInfo, ModelRecommendation, ModelRuntimeInfo } from './results';

type Watcher = () => void;

// One number for every ask, so that answers can be ordered by when they
// were asked for.
let asks = 0;

// A value fetched once, kept while the page lives. With nobody watching, an
// event that needs a new fetch only marks it stale; the next watcher fetches.
export class Kept<T> {
  value: T | null = null;
  error: CallError | null = null;
  private watchers = new Set<Watcher>();
  private stale = true;
  private latest = 0;
  private subscribed = false;

  // fetcher asks for the value; listen subscribes to the events that change it.
  constructor(
    private readonly fetcher: () => Promise<T> = () => Promise.reject(new CallError('nothing to fetch')),
    private readonly listen: (kept: Kept<T>) => void = () => undefined,
  ) {}

  watch(fn: Watcher): () => void {
    this.watchers.add(fn);
    this.open();
    return () => {
      this.watchers.delete(fn);
    };
  }

  // Subscribes and fetches unless the value is current, watched or not: a
  // page asks ahead for what it shows first, and its watch finds the answer
  // on its way or in.
  open() {
    if (!this.subscribed) {
      this.subscribed = true;
      this.subscribe();
      onReopened(() => this.invalidate());
    }
    if (this.stale) void this.refresh();
  }

  // Fetches again now when someone watches, else at the next watch.
  invalidate() {
    this.stale = true;
    if (this.watchers.size > 0) void this.refresh();
  }

  // Fetches now; an answer overtaken by a later ask is dropped.
  refresh(): Promise<void> {
    this.stale = false;
    const mine = ++asks;
    this.latest = mine;
    return ready()
      .then(() => this.fetch())
      .then(
        (v) => {
          if (mine !== this.latest) return;
          this.value = this.settle(v, mine);
          this.error = null;
          this.notify();
        },
        (e) => {
          if (mine !== this.latest) return;
          this.error = toCallError(e);
          this.stale = true;
          this.notify();
        },
      );
  }

  // Changes the kept value in place (nothing to change before the first answer).
  update(fn: (v: T) => T) {
    if (this.value === null) return;
    this.value = fn(this.value);
    this.notify();
  }

  protected fetch(): Promise<T> {
    return this.fetcher();
  }

  protected subscribe() {
    this.listen(this);
  }

  // The fetched value as kept; a subclass puts back what it learnt since it asked.
  protected settle(v: T, _asked: number): T {
    return v;
  }

  protected notify() {
    for (const w of [...this.watchers]) w();
  }
}

// Answers asked for before the page that shows them is drawn, while the
// frame still waits to hear which services are registered: the page's first
// ask takes the answer on its way instead of asking again.
const ahead = new Map<string, Promise<unknown>>();

export function askAhead(key: string, ask: () => Promise<unknown>) {
  if (ahead.has(key)) return;
  const answer = ask();
  // Whoever takes it handles its failure; nobody may.
  answer.catch(() => undefined);
  ahead.set(key, answer);
}

// The answer asked ahead under key, once; after that (or without one) asks.
export function takeAhead<T>(key: string, ask: () => Promise<T>): Promise<T> {
  const answer = ahead.get(key);
  if (!answer) return ask();
  ahead.delete(key);
  return answer as Promise<T>;
}

// Forgets the answers nobody took (the page asked for is not offered).
export function dropAhead() {
  ahead.clear();
}

// The value of kept for a component, rendered again on every change.
export function useKept<T>(kept: Kept<T>): { value: T | null; error: CallError | null } {
  const [, tick] = useState(0);
  const shown = { value: kept.value, error: kept.error };
  useEffect(() => {
    const stop = kept.watch(() => tick((n) => n + 1));
    // An answer that came after the render and before this effect (one asked
    // ahead, say) notified nobody: draw it now.
    if (kept.value !== shown.value || kept.error !== shown.error) tick((n) => n + 1);
    return stop;
  }, [kept]);
  return shown;
}

// The model events that change one model's run state; the record's other
// fields stay as listed.
const RUN_EVENTS = ['model_state_changed', 'model_runtime_error'];
// The events after which a listing is no longer the catalogue.
const CATALOGUE_EVENTS = ['model_installed', 'model_uninstalled', 'model_error', 'model_catalog_changed'];

// A ListModels listing kept by the events: a run-state change asks only for
// that model's runtime record (GetModelRuntimeInfo, a few hundred bytes), an
// install, uninstall or catalogue change for the listing again.
export class ModelListing extends Kept<ModelInfo[]> {
  // Runtime records fetched since, by model: put back into a listing that
  // was asked for before them.
  private patches = new Map<string, { asked: number; info: ModelRuntimeInfo }>();
  private patchAsked = new Map<string, number>();

  constructor(
    private readonly filter: string,
    private readonly relistOn: string[],
  ) {
    super();
  }

  protected fetch(): Promise<ModelInfo[]> {
    return call('ModelService', 'ListModels', this.filter).then((list) => list ?? []);
  }

  protected subscribe() {
    onBus((ev) => this.heard(ev), [...RUN_EVENTS, ...this.relistOn]);
  }

  // Asks for name's runtime record now (after a stop or start of its own).
  patchRuntime(name: string): Promise<void> {
    const mine = ++asks;
    this.patchAsked.set(name, mine);
    return call('ModelService', 'GetModelRuntimeInfo', name).then(
      (info) => {
        if (this.patchAsked.get(name) !== mine || !info) return;
        this.patches.set(name, { asked: mine, info });
        this.update((list) => list.map((m) => (m.name === name ? { ...m, runtime_info: info } : m)));
      },
      () => undefined,
    );
  }

  protected settle(list: ModelInfo[], asked: number): ModelInfo[] {
    for (const [name, p] of this.patches) {
      if (p.asked < asked) this.patches.delete(name);
    }
    if (this.patches.size === 0) return list;
    // A model that changed after this listing was taken and is not in it
    // came since: the listing is asked for again.
    if ([...this.patches.keys()].some((name) => !list.some((m) => m.name === name))) {
      void Promise.resolve().then(() => this.invalidate());
    }
    return list.map((m) => {
      const p = this.patches.get(m.name);
      return p ? { ...m, runtime_info: p.info } : m;
    });
  }

  private heard(ev: BusEvent) {
    const name = String(ev.data.model_name ?? '');
    if (!RUN_EVENTS.includes(ev.type)) {
      this.invalidate();
    } else if (name && (this.value === null || this.value.some((m) => m.name === name))) {
      // Before the listing has come, the listing may still be older than the
      // event: the record asked for now is put back into it.
      void this.patchRuntime(name);
    } else {
      // A model this listing does not hold has started: a new import, say.
      this.invalidate();
    }
  }
}

// Home, and the model pickers of Chat, Work and Benchmarks: only installed
// models can run here, and the installed ones are a few where the catalogue
// holds dozens. A catalogue change may change what an installed model is
// (its type, whether it reads images), which the pickers show.
export const installedModels = new ModelListing(JSON.stringify({ installed: true }), [
  'model_installed',
  'model_uninstalled',
  'model_catalog_changed',
]);
// Models: the whole catalogue.
export const catalogue = new ModelListing('', CATALOGUE_EVENTS);
// Models: the chat recommendations change with the catalogue only.
export const chatRecommendations = new Kept<ModelRecommendation[]>(
  () => call('ModelService', 'RecommendModelsByScenario', 'chat', false).then((r) => r ?? []),
  (self) => {
    onBus(() => self.invalidate(), ['model_installed', 'model_uninstalled', 'model_catalog_changed']);
  },
);

// Where the local API listens. The server may listen elsewhere than the
// settings say (their port was taken) and moves when the port is changed:
// each of its starts announces itself, and the address is asked for again.
export const apiEndpoint = new Kept<Endpoint>(
  () => call('RuntimeService', 'GetEndpoint').then((e) => e ?? {}),
  (self) => {
    onBus(() => self.invalidate(), ['api_endpoint_changed']);
  },
);

export interface BootState extends BootEvent {
  message_key?: string;
  message_params?: Record<string, string>;
}

// The start-up's progress: "boot_progress" events on the bus, the last of
// them stage "complete", then "system_startup". Done never goes back.
class BootProgress extends Kept<BootState> {
  private heardSince = 0;

  protected fetch(): Promise<BootState> {
    const before = this.heardSince;
    return call('BootService', 'GetBootSnapshot').then((s: BootState | null) => {
      // Events heard while the answer was on its way are at least as new.
      if (this.value !== null && this.heardSince !== before) return { ...this.value, done: !!this.value.done || !!s?.done };
      return { ...(s ?? {}), done: !!s?.done || !!this.value?.done };
    });
  }

  protected subscribe() {
    onBus((ev) => this.heard(ev), ['boot_progress', 'system_startup']);
  }

  private heard(ev: BusEvent) {
    this.heardSince++;
    const was = this.value ?? {};
    const d = ev.data;
    const next: BootState =
      ev.type === 'system_startup'
        ? { ...was, done: true }
        : {
            stage: String(d.stage ?? ''),
            progress: Number(d.progress ?? 0),
            message: typeof d.message === 'string' ? d.message : '',
            message_key: typeof d.message_key === 'string' ? d.message_key : undefined,
            message_params: record<Record<string, string>>(d, 'message_params'),
            done: !!was.done || d.stage === 'complete',
          };
    this.value = next;
    this.notify();
  }
}

export const bootProgress = new BootProgress();
