// Home: the start-up while it runs, this machine's hardware with live
// counters, the running models with their stop buttons, and the local API's
// address with how to call it from a program.
import { useState } from 'preact/hooks';
import { call, CallError } from '../bridge/client';
import { apiEndpoint, askAhead, bootProgress, BootState, installedModels, takeAhead, useKept } from '../bridge/live';
import { ModelInfo } from '../bridge/results';
import { ErrorNote, Progress, usePoll } from '../ui/common';
import { bytes, percent } from '../ui/format';
import { localized, t } from '../ui/i18n';
import { servedHere } from './model_facts';

const resources = () => call('MonitorService', 'GetResourceSnapshot');
const systemInfo = () => call('RuntimeService', 'GetSystemInfo');
const systemConfig = () => call('RuntimeService', 'GetSystemConfig');
const setAside = () => call('StoreNoticeService', 'ListSetAsideStores');

// Makes Home's first calls at once, side by side, when Home is the page the
// panel opens on: none of them needs another's answer or the list of
// services, which the frame asks for meanwhile.
export function askAheadForHome() {
  bootProgress.open();
  installedModels.open();
  askAhead('home.resources', resources);
  askAhead('home.systemInfo', systemInfo);
  apiEndpoint.open();
  askAhead('home.systemConfig', systemConfig);
}

// The start-up as the boot events tell it, from whenever the page opened.
function Boot({ boot }: { boot: BootState | null }) {
  if (!boot || boot.done) return null;
  return (
    <section class="card boot" aria-labelledby="boot-title">
      <h2 id="boot-title">{t('home.starting')}</h2>
      <p>
        <span class="boot-stage">{boot.message || boot.stage}</span> <span class="boot-percent">{percent(boot.progress)}</span>
      </p>
      <Progress value={boot.progress ?? 0} label={t('home.starting')} />
    </section>
  );
}

// The stores a start could not open, each with where its file now lies; nothing when there are none.
function SetAside() {
  const list = usePoll(setAside, 0);
  const stores = Array.isArray(list.value) ? list.value : [];
  if (stores.length === 0) return null;
  return (
    <section class="card" role="alert" aria-labelledby="aside-title">
      <h2 id="aside-title">{t('home.setAside')}</h2>
      <ul>
        {stores.map((s) => (
          <li key={s.aside}>{t('home.setAsideOne', { store: s.store, aside: s.aside })}</li>
        ))}
      </ul>
    </section>
  );
}

function Meter({ label, value, detail }: { label: string; value: number; detail: string }) {
  return (
    <div class="meter">
      <div class="meter-head">
        <span>{label}</span>
        <span class="muted">{detail}</span>
      </div>
      <Progress value={value} label={label} />
    </div>
  );
}

function Hardware() {
  const snap = usePoll(() => takeAhead('home.resources', resources), 2000);
  const info = usePoll(() => takeAhead('home.systemInfo', systemInfo), 0);
  const s = snap.value;
  const gpus = Array.isArray(s?.gpu) ? s.gpu : [];
  return (
    <section class="card" aria-labelledby="hw-title">
      <h2 id="hw-title">{t('home.hardware')}</h2>
      <ErrorNote error={snap.error} />
      {s && (
        <div class="meters">
          <Meter label={t('home.cpu')} value={s.cpu?.usage_percent ?? 0}
            detail={`${s.cpu?.model_name ?? ''} · ${s.cpu?.logical_cores ?? 0} · ${percent(s.cpu?.usage_percent)}`} />
          <Meter label={t('home.memory')} value={s.memory?.usage_percent ?? 0}
            detail={`${bytes(s.memory?.used_bytes)} / ${bytes(s.memory?.total_bytes)}`} />
          {gpus.map((g, i) => (
            <Meter key={i} label={`${t('home.gpu')} · ${g.name || g.vendor}`} value={g.usage_percent ?? 0}
              detail={`${bytes(g.used_memory_bytes)} / ${bytes(g.total_memory_bytes)} · ${percent(g.usage_percent)}`} />
          ))}
          {gpus.length === 0 && <p class="muted">{t('home.noGpu')}</p>}
        </div>
      )}
      {info.value && <p class="muted small">Brindell {info.value.version} · {info.value.gpu_vendor}</p>}
    </section>
  );
}

// The installed models listed once; their run states follow the model events.
function Running() {
  const installed = useKept(installedModels);
  const models = (installed.value ?? []).filter(servedHere);
  const loaded = installed.value !== null;
  const [errors, setErrors] = useState<Record<string, CallError>>({});
  const [busy, setBusy] = useState<string>('');
  const stop = async (name: string) => {
    setBusy(name);
    try {
      await call('ModelService', 'StopModel', name);
      setErrors(({ [name]: _, ...rest }) => rest);
      await installedModels.patchRuntime(name);
    } catch (e) {
      setErrors((r) => ({ ...r, [name]: e as CallError }));
    } finally {
      setBusy('');
    }
  };
  return (
    <section class="card" aria-labelledby="running-title" data-loaded={loaded ? 'true' : undefined}>
      <h2 id="running-title">{t('home.running')}</h2>
      {models.length === 0 && <p class="muted">{t('home.noneRunning')}</p>}
      <ul class="rows">
        {models.map((m) => (
          <li class="row running-model" key={m.name} data-model={m.name}>
            <div>
              <strong>{localized(m.display_name, m.name)}</strong>
              <div class="muted small">
                {m.runtime_info?.inference_engine} · {t('home.port')} {m.runtime_info?.port}
              </div>
              <ErrorNote error={errors[m.name] ?? null} />
            </div>
            <button type="button" onClick={() => stop(m.name)} disabled={busy === m.name}
              aria-label={`${t('common.stop')} ${localized(m.display_name, m.name)}`}>
              {t('common.stop')}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

// The README's examples, word for word, with this program's address and the
// running model's name; until a model runs, the README's stand-in name. A
// test compares the two, so change them together.
const README_MODEL = 'my-model';
const LIMIT = 32;

function examples(base: string, model: string): Record<string, string> {
  return {
    curl: `curl -s ${base}/v1/chat/completions \\
  -H 'Content-Type: application/json' \\
  -d '{"model": "${model}", "max_tokens": ${LIMIT}, "messages": [{"role": "user", "content": "Say hello."}]}'`,
    OpenAI: `import OpenAI from "openai";

const client = new OpenAI({ baseURL: "${base}/v1", apiKey: "unused" });
const answer = await client.chat.completions.create({
  model: "${model}",
  max_tokens: ${LIMIT},
  messages: [{ role: "user", content: "Say hello." }],
});
console.log(answer.choices[0].message.content);`,
    Anthropic: `import Anthropic from "@anthropic-ai/sdk";

const client = new Anthropic({ baseURL: "${base}", apiKey: "unused" });
const message = await client.messages.create({
  model: "${model}",
  max_tokens: ${LIMIT},
  messages: [{ role: "user", content: "Say hello." }],
});
console.log(message.content[0].text);`,
    Ollama: `import { Ollama } from "ollama";

const ollama = new Ollama({ host: "${base}" });
const answer = await ollama.chat({
  model: "${model}",
  options: { num_predict: ${LIMIT} },
  messages: [{ role: "user", content: "Say hello." }],
});
console.log(answer.message.content);`,
  };
}

const CHAT_TYPES = ['text-generation', 'multimodal', 'visual-language'];

// The name the examples ask for: a chat model started here, else any model
// started here, else the README's stand-in.
function sampleModel(list: ModelInfo[] | null): string {
  const started = (list ?? []).filter(servedHere);
  const chat = started.find((m) => CHAT_TYPES.includes(m.type)) ?? started[0];
  return chat?.name ?? README_MODEL;
}

function Api() {
  // Kept by the server's own announcements: the port it listens on, which
  // a taken port or a change in Settings moves while the page shows.
  const ep = useKept(apiEndpoint);
  const boot = useKept(bootProgress).value;
  const cfg = usePoll(() => takeAhead('home.systemConfig', systemConfig), 0);
  // The model named in the examples: a started chat model, from the listing Home keeps.
  const listed = useKept(installedModels);
  const [dialect, setDialect] = useState('curl');
  const [copied, setCopied] = useState(false);
  const base = ep.value?.listening === false ? '' : ep.value?.endpoint ?? '';
  const lan = !!cfg.value?.config?.api?.lan_accessible;
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(base);
    } catch {
      const area = document.createElement('textarea');
      area.value = base;
      document.body.appendChild(area);
      area.select();
      document.execCommand('copy');
      area.remove();
    }
    setCopied(true);
    setTimeout(() => setCopied(false), 1500);
  };
  const ex = examples(base, sampleModel(listed.value));
  return (
    <section class="card" aria-labelledby="api-title">
      <h2 id="api-title">{t('home.api')}</h2>
      <ErrorNote error={ep.error} />
      {ep.value && !base ? (
        <p class="muted" id="api-waiting" role="status">{boot && boot.done ? t('home.apiDown') : t('home.apiStarting')}</p>
      ) : (
        <>
          <div class="address">
            <code id="api-address">{base}</code>
            <button type="button" onClick={copy} aria-label={t('home.copy') + ' ' + t('home.api')}>
              {copied ? t('home.copied') : t('home.copy')}
            </button>
            <span class={'badge ' + (lan ? 'on' : '')}>{lan ? t('home.lanOn') : t('home.lanOff')}</span>
          </div>
          <h3>{t('home.use')}</h3>
          <div role="tablist" aria-label={t('home.use')} class="tabs">
            {Object.keys(ex).map((d) => (
              <button type="button" role="tab" key={d} aria-selected={d === dialect} onClick={() => setDialect(d)}>
                {d}
              </button>
            ))}
          </div>
          <pre class="code" role="tabpanel" aria-label={dialect}>{ex[dialect]}</pre>
        </>
      )}
    </section>
  );
}

export function Home() {
  const boot = useKept(bootProgress).value;
  return (
    <div class="grid" data-boot={boot === null ? undefined : boot.done ? 'ready' : 'starting'}>
      <Boot boot={boot} />
      <SetAside />
      <Running />
      <Api />
      <Hardware />
    </div>
  );
}
