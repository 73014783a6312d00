// Messaging and personas: a persona agent bound to WeChat by QR code (the
// code, its state as the gateway's "gateway:binding-session:event" brings
// it, confirm and cancel), the accounts bound and their credentials, the
// assistant chat over IM with its bindings and model choice, and the
// persona console's personas and agents with their settings, activity and
// conversations. Secrets never reach the page in clear; what the services
// hand out masked is shown as dots either way.
//
// An agent that holds a WeChat binding goes online and offline through the
// gateway, which serves the binding and tells the console itself; the
// console alone would leave the bot answering. The agent's switches go one
// at a time, never as the whole record the page read a while ago, which
// would undo what the gateway wrote since.
import { useEffect, useState } from 'preact/hooks';
import { call, CallError, onEvent, toCallError } from '../../bridge/client';
import { EVENTS } from '../../bridge/names';
import { record } from '../../bridge/payload';
import {
  Agent,
  AssistantState,
  AssistantStrategy as Strategy,
  Binding,
  BindingSession as Session,
  GatewayState,
  PersonaConsole as Console,
} from '../../bridge/results';
import { useAction } from '../../ui/action';
import { ErrorNote } from '../../ui/common';
import { lang, t, TextKey } from '../../ui/i18n';
import { enumWord, fixedText, platformWord, serviceTextIn, word } from '../../ui/words';
import '../areas.css';

const FINAL = ['bound', 'failed', 'expired', 'canceled'];
const PREFERENCES = ['balanced', 'speed', 'quality'];

function rank(status: string): number {
  return FINAL.includes(status) ? 2 : status === 'scanned' ? 1 : 0;
}

// The later of two records of one session: an answer may arrive after the
// event of the change that followed it, and a session never goes back.
function later(have: Session | null, got: Session): Session {
  if (!have || have.id !== got.id) return got;
  if (rank(got.status) !== rank(have.status)) return rank(got.status) > rank(have.status) ? got : have;
  return (got.updated_at || '') >= (have.updated_at || '') ? got : have;
}

function statusText(status: string, label: string): string {
  return t(('msg.status.' + status) as TextKey) || serviceTextIn(label, lang) || enumWord(status);
}

// A gateway's message in the panel's words, or nothing when it has none for it.
function said(text: string | undefined): string {
  return text ? serviceTextIn(text, lang) ?? '' : '';
}

// A WeChat login needs the bot service's address, which has no default.
function useWechatBaseURL(): string | null {
  const [url, setURL] = useState<string | null>(null);
  useEffect(() => {
    call('RuntimeService', 'GetSystemConfig').then(
      (r) => setURL(String(r?.config?.gateway?.wechat_base_url ?? '').trim()),
      () => setURL(null),
    );
  }, []);
  return url;
}

function WechatUnavailable({ id }: { id: string }) {
  return <p class="small disabled-reason" id={id}>{word('words.disabled.wechat')}</p>;
}

function when(stamp: string): string {
  const d = new Date(stamp);
  return isNaN(d.getTime()) ? stamp : d.toLocaleString(lang === 'zh' ? 'zh-CN' : 'en-US');
}

// A secret as the page shows it: set or not, never its value.
function Secret({ label, value }: { label: string; value: string | undefined }) {
  return (
    <span class="small muted secret" data-secret={label}>
      {label}: {value ? '••••••••' : t('msg.notSet')}
    </span>
  );
}

// Only an inline image is shown: a QR code never makes the page fetch anything.
function qrImage(url: string): string {
  return /^data:image\/(png|svg\+xml|gif|jpeg);base64,/.test(url) ? url : '';
}

// One QR binding session as its events and the periodic read bring it;
// onFinal runs once it has ended.
function useSession(onFinal: (s: Session) => void) {
  const [session, setSession] = useState<Session | null>(null);
  const put = (s: Session) => setSession((have) => later(have, s));
  useEffect(
    () =>
      onEvent(EVENTS.bindingSession, (data) => {
        const s = record<Session>(data, 'session');
        if (s && typeof s.id === 'string') setSession((have) => (have && have.id === s.id ? later(have, s) : have));
      }),
    [],
  );
  // Events may be dropped under load: an open session is read again now and then.
  const open = session && !FINAL.includes(session.status) ? session.id : '';
  useEffect(() => {
    if (!open) return;
    const timer = setInterval(() => {
      call('GatewayService', 'GetSession', open).then(put, () => undefined);
    }, 3000);
    return () => clearInterval(timer);
  }, [open]);
  const final = session && FINAL.includes(session.status) ? session.id + session.status : '';
  useEffect(() => {
    if (final && session) onFinal(session);
  }, [final]);
  return { session, put, clear: () => setSession(null) };
}

// Whether a scanned session may be confirmed by hand: the platform allows
// it and the login already carries its own account and token. A WeChat
// login that is only scanned waits for the phone; confirmed by hand it
// would borrow another bot's credential.
function confirmable(session: Session, platform: { supports_confirm_bind: boolean } | undefined): boolean {
  return !!platform?.supports_confirm_bind && !!session.account_id && !!session.token;
}

// The WeChat binding of an agent in the gateway's state, if it holds one.
function wechatBindingOf(state: GatewayState | null, agentId: string): Binding | undefined {
  return state?.bindings?.find((b) => b.agent_id === agentId && b.platform === 'wechat');
}

function SessionView({ session, canConfirm, onConfirm, onCancel }: {
  session: Session;
  canConfirm: boolean;
  onConfirm?: () => void;
  onCancel: () => void;
}) {
  const img = qrImage(session.qr_code_data_url);
  const open = !FINAL.includes(session.status);
  return (
    <div class="binding-session" data-session={session.id} data-status={session.status}>
      {open && img && <img class="qr" src={img} alt={t('msg.qr', { n: platformWord(session.platform, session.platform_label) })} />}
      <p>
        <span class={'badge status-' + session.status}>{statusText(session.status, session.status_label)}</span>
        {session.scanned_nickname && <span class="muted"> · {t('msg.scannedBy', { n: said(session.scanned_nickname) || session.scanned_nickname })}</span>}
      </p>
      {said(session.message) && <p class="small muted">{said(session.message)}</p>}
      {open && <p class="small muted">{t('msg.scanHint')}</p>}
      {open && session.expires_at && <p class="small muted">{t('msg.expires', { t: when(session.expires_at) })}</p>}
      {open && (
        <div class="actions left">
          {canConfirm && session.status === 'scanned' && onConfirm && (
            <button type="button" class="primary" onClick={onConfirm}>
              {t('msg.confirm')}
            </button>
          )}
          <button type="button" onClick={onCancel}>
            {t('msg.cancelSession')}
          </button>
        </div>
      )}
    </div>
  );
}

function BindingRow({ b, active, onUnbind }: { b: Binding; active: boolean; onUnbind?: () => void }) {
  const name = (b.display_name && fixedText(b.display_name)) || b.external_user_id || b.id;
  return (
    <li class="row binding" data-binding={b.id} data-status={b.status}>
      <div class="model-main">
        <strong>{platformWord(b.platform, b.platform_label)}</strong>
        <span class="muted"> · {name}</span>
        <span class={'badge status-' + b.status}>{statusText(b.status, b.status_label)}</span>
        {active && <span class="badge on">{t('msg.activeBinding')}</span>}
        <div class="small muted">
          {b.agent_id && <span>{b.agent_id} · </span>}
          {b.connection_state && <span>{b.connection_state} · </span>}
          {b.last_bound_at && when(b.last_bound_at)}
        </div>
        {b.credential && (b.credential.account_id || b.credential.token) && (
          <div>
            {b.credential.account_id && <span class="small muted">{t('msg.account', { n: b.credential.account_id })} · </span>}
            <Secret label={t('msg.token')} value={b.credential.token} />
          </div>
        )}
      </div>
      {onUnbind && (
        <div class="actions">
          <button type="button" class="small" aria-label={t('msg.unbind', { n: name })} onClick={onUnbind}>
            {t('msg.unbind', { n: '' }).trim()}
          </button>
        </div>
      )}
    </li>
  );
}

// ---- a persona agent on WeChat ----

function WechatBinding({ agents, state, onChanged }: { agents: Agent[]; state: GatewayState | null; onChanged: () => void }) {
  const [agentId, setAgentId] = useState('');
  const { session, put, clear } = useSession(onChanged);
  useEffect(() => {
    if (!agentId && agents.length) setAgentId((agents.find((a) => a.platform === 'wechat') ?? agents[0]).id);
  }, [agents.length]);
  const { run: act, error } = useAction();
  const start = () =>
    act(async () => {
      const agent = agents.find((a) => a.id === agentId);
      const r = await call('GatewayService', 'StartBinding', { platform: 'wechat', agent_id: agentId, persona_id: agent?.persona_id ?? '' });
      clear();
      put(r.session);
    });
  const confirm = () =>
    act(async () => {
      await call('GatewayService', 'ConfirmBinding', { session_id: session!.id });
      put(await call('GatewayService', 'GetSession', session!.id));
    });
  const cancel = () => act(async () => put(await call('GatewayService', 'CancelBinding', session!.id)));
  const wechat = state?.platform_support?.find((p) => p.key === 'wechat');
  const open = session && !FINAL.includes(session.status);
  const baseURL = useWechatBaseURL();
  return (
    <section class="card wechat-binding" aria-label={t('msg.wechat')}>
      <h2>{t('msg.wechat')}</h2>
      {agents.length === 0 ? (
        <p class="muted">{t('msg.noAgents')}</p>
      ) : (
        <div class="actions left">
          <label>
            {t('msg.agent')}{' '}
            <select value={agentId} disabled={!!open} onChange={(e) => setAgentId((e.target as HTMLSelectElement).value)}>
              {agents.map((a) => (
                <option value={a.id} key={a.id}>
                  {a.name} · {a.persona}
                </option>
              ))}
            </select>
          </label>
          {!open && (
            <button type="button" class="primary" disabled={!agentId || baseURL === ''} aria-describedby={baseURL === '' ? 'wechat-why' : undefined} onClick={start}>
              {session ? t('msg.newCode') : t('msg.showQR')}
            </button>
          )}
        </div>
      )}
      {baseURL === '' && <WechatUnavailable id="wechat-why" />}
      <ErrorNote error={error} />
      {session && <SessionView session={session} canConfirm={confirmable(session, wechat)} onConfirm={confirm} onCancel={cancel} />}
      <h3>{t('msg.bindings')}</h3>
      <ul class="rows">
        {(state?.bindings ?? []).map((b) => (
          <BindingRow b={b} active={state?.active_bindings?.[b.platform] === b.id} key={b.id} />
        ))}
      </ul>
      {state && state.bindings.length === 0 && <p class="muted">{t('msg.noBindings')}</p>}
      {(state?.credentials ?? []).length > 0 && (
        <>
          <h3>{t('msg.credentials')}</h3>
          <ul class="rows">
            {state!.credentials.map((c) => (
              <li class="row credential" data-credential={c.id} key={c.id}>
                <div class="model-main">
                  <strong>{platformWord(c.platform, c.label)}</strong>
                  <span class="badge">{statusText(c.status, c.status_label)}</span>
                  <div>
                    {c.account_id && <span class="small muted">{t('msg.account', { n: c.account_id })} · </span>}
                    {c.app_id && <span class="small muted">{c.app_id} · </span>}
                    <Secret label={t('msg.token')} value={c.token} /> <Secret label={t('msg.secret')} value={c.client_secret} />
                  </div>
                </div>
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}

// ---- the assistant chat over IM ----

function ModelChoice({ strategy, onSaved }: { strategy: Strategy; onSaved: (s: Strategy) => void }) {
  const [mode, setMode] = useState(strategy.mode || 'auto');
  const [pref, setPref] = useState(strategy.auto_preference || 'balanced');
  const [model, setModel] = useState(strategy.manual_model_name || '');
  const [error, setError] = useState<CallError | null>(null);
  const [saved, setSaved] = useState(false);
  const save = async () => {
    setError(null);
    setSaved(false);
    // The label of the choice made here, not the one it replaces.
    const name = model.trim();
    const label = mode === 'manual' ? name : 'Auto · ' + pref.charAt(0).toUpperCase() + pref.slice(1);
    try {
      onSaved(
        await call('GatewayService', 'UpdateAssistantChatIMStrategy', {
          mode,
          auto_preference: pref,
          manual_model_name: name,
          resolved_model_name: strategy.resolved_model_name,
          model_label: mode === 'manual' ? name : '',
          display_label: label,
          updated_at: '',
        }),
      );
      setSaved(true);
    } catch (e) {
      setError(toCallError(e));
    }
  };
  return (
    <div class="model-choice">
      <h3>{t('msg.model')}</h3>
      <p class="muted strategy-label">{strategy.display_label || strategy.model_label}</p>
      <div class="actions left">
        <label>
          {t('msg.mode')}{' '}
          <select value={mode} onChange={(e) => setMode((e.target as HTMLSelectElement).value)}>
            <option value="auto">{t('msg.mode.auto')}</option>
            <option value="manual">{t('msg.mode.manual')}</option>
          </select>
        </label>
        {mode === 'auto' ? (
          <label>
            {t('msg.preference')}{' '}
            <select value={pref} onChange={(e) => setPref((e.target as HTMLSelectElement).value)}>
              {(PREFERENCES.includes(pref) ? PREFERENCES : [pref, ...PREFERENCES]).map((p) => (
                <option value={p} key={p}>
                  {t(('msg.pref.' + p) as TextKey) || p}
                </option>
              ))}
            </select>
          </label>
        ) : (
          <label>
            {t('msg.manualModel')} <input value={model} maxLength={200} onInput={(e) => setModel((e.target as HTMLInputElement).value)} />
          </label>
        )}
        <button type="button" onClick={save}>
          {t('msg.saveModel')}
        </button>
        {saved && <span class="small muted">{t('msg.saved')}</span>}
      </div>
      <ErrorNote error={error} />
    </div>
  );
}

function AssistantChat() {
  const [state, setState] = useState<AssistantState | null>(null);
  const load = () =>
    call('GatewayService', 'GetAssistantChatIMState').then(
      (s: AssistantState) => setState(s),
      (e) => setError(toCallError(e)),
    );
  const { session, put, clear } = useSession(() => void load());
  useEffect(() => void load(), []);
  const { run: act, error, setError } = useAction();
  const start = (platform: string) =>
    act(async () => {
      const s = await call('GatewayService', 'StartAssistantChatIMBinding', { platform });
      clear();
      put(s as Session);
    });
  const cancel = () => act(async () => put(await call('GatewayService', 'CancelAssistantChatIMBinding', session!.id)));
  const unbind = (id: string) =>
    act(async () => {
      await call('GatewayService', 'UnbindAssistantChatIMBinding', id);
      await load();
    });
  const open = session && !FINAL.includes(session.status);
  const baseURL = useWechatBaseURL();
  const platforms = (state?.platforms ?? []).filter((p) => p.enabled && p.supports_qr_code);
  const blocked = (key: string) => key === 'wechat' && baseURL === '';
  return (
    <section class="card assistant-chat-im" aria-label={t('msg.assistant')}>
      <h2>{t('msg.assistant')}</h2>
      <ErrorNote error={error} />
      {!open && (
        <div class="actions left">
          {platforms.map((p) => (
            <button type="button" key={p.key} disabled={blocked(p.key)} aria-describedby={blocked(p.key) ? 'assistant-wechat-why' : undefined} onClick={() => start(p.key)}>
              {t('msg.assistantBind', { n: platformWord(p.key, p.label) })}
            </button>
          ))}
        </div>
      )}
      {!open && platforms.some((p) => blocked(p.key)) && <WechatUnavailable id="assistant-wechat-why" />}
      {/* The assistant chat's login ends bound once the phone confirms it. */}
      {session && <SessionView session={session} canConfirm={false} onCancel={cancel} />}
      <ul class="rows">
        {(state?.bindings ?? []).map((b) => (
          <BindingRow b={b} active={state?.active_binding_id === b.id} key={b.id} onUnbind={() => unbind(b.id)} />
        ))}
      </ul>
      {state && state.bindings.length === 0 && <p class="muted">{t('msg.assistantNone')}</p>}
      {state && <ModelChoice strategy={state.strategy} onSaved={(s) => setState({ ...state, strategy: s })} />}
    </section>
  );
}

// ---- the persona console ----

function AgentRow({ agent, active, binding, serving, onChanged }: {
  agent: Agent;
  active: boolean;
  // The agent's WeChat binding and whether the gateway serves it now.
  binding?: Binding;
  serving: boolean;
  onChanged: () => void;
}) {
  const { run: act, error } = useAction(onChanged);
  const setFlag = (key: 'sync_memory' | 'keep_history', value: boolean) => act(() => call('PersonaService', 'UpdateAgentSettings', agent.id, { [key]: value }));
  // A bound agent is online while the gateway serves its binding (a failed
  // reply leaves the console at "error" while the bot still answers); any
  // other agent by the console's tone.
  const online = binding ? serving : agent.status_tone === 'success';
  const setOnline = (on: boolean) =>
    binding
      ? call('GatewayService', on ? 'SetAgentOnline' : 'SetAgentOffline', agent.id)
      : call('PersonaService', on ? 'SetAgentOnline' : 'SetAgentOffline', agent.id, '');
  return (
    <li class="row agent" data-agent={agent.id} data-connection={agent.connection_state}>
      <div class="model-main">
        <strong>{agent.name}</strong>
        <span class="muted"> · {t('msg.persona', { n: agent.persona })}</span>
        <span class="muted"> · {t('msg.platform', { n: platformWord(agent.platform) })}</span>
        <span class={'badge status-' + (agent.status_tone || agent.connection_state)}>{agent.status || agent.connection_state}</span>
        {active && <span class="badge on">{t('msg.active')}</span>}
        <div class="small muted">
          {agent.connection && <span>{agent.connection} · </span>}
          {agent.last_active && <span>{agent.last_active} · </span>}
          {t('msg.stats', { d: agent.delay || '-', r: agent.requests || '0', e: agent.errors || '0' })}
        </div>
        <div>
          <Secret label={t('msg.token')} value={agent.token} /> <Secret label={t('msg.webhook')} value={agent.webhook} />
          {agent.model_strategy && <span class="small muted"> · {t('msg.strategy', { n: agent.model_strategy })}</span>}
        </div>
        <div class="actions left">
          <label class="check">
            <input type="checkbox" checked={agent.sync_memory} onChange={(e) => setFlag('sync_memory', (e.target as HTMLInputElement).checked)} />
            {t('msg.syncMemory')}
          </label>
          <label class="check">
            <input type="checkbox" checked={agent.keep_history} onChange={(e) => setFlag('keep_history', (e.target as HTMLInputElement).checked)} />
            {t('msg.keepHistory')}
          </label>
        </div>
        {(agent.capabilities ?? []).length > 0 && (
          <p class="keywords small">
            {t('msg.capabilities')}:{' '}
            {agent.capabilities.map((c) => (
              <span class="badge" key={c}>
                {c}
              </span>
            ))}
          </p>
        )}
        {(agent.conversations ?? []).length > 0 && (
          <details>
            <summary>{t('msg.conversations')}</summary>
            <ul class="rows conversation">
              {agent.conversations.slice(-20).map((m) => (
                <li class="small" data-role={m.role} key={m.id}>
                  <span class="muted">{m.time} · {m.role}</span> {m.content}
                </li>
              ))}
            </ul>
          </details>
        )}
        <ErrorNote error={error} />
      </div>
      <div class="actions">
        {online ? (
          <button type="button" class="small" aria-label={t('msg.offline', { n: agent.name })} onClick={() => act(() => setOnline(false))}>
            {t('msg.offline', { n: '' }).trim()}
          </button>
        ) : (
          <button type="button" class="small" aria-label={t('msg.online', { n: agent.name })} onClick={() => act(() => setOnline(true))}>
            {t('msg.online', { n: '' }).trim()}
          </button>
        )}
        {!active && (
          <button type="button" class="small" aria-label={t('msg.makeActive', { n: agent.name })} onClick={() => act(() => call('PersonaService', 'SetActiveAgent', agent.id))}>
            {t('msg.makeActive', { n: '' }).trim()}
          </button>
        )}
      </div>
    </li>
  );
}

function PersonaConsole({ state, gateway, onChanged }: { state: Console; gateway: GatewayState | null; onChanged: () => void }) {
  const { run, error } = useAction(onChanged);
  const activate = (id: string) => run(() => call('PersonaService', 'SetActivePersona', id));
  return (
    <section class="card persona-console" aria-label={t('msg.personas')}>
      <h2>{t('msg.personas')}</h2>
      <ErrorNote error={error} />
      <ul class="rows">
        {state.personas.map((p) => (
          <li class="row persona" data-persona={p.id} key={p.id}>
            <div class="model-main">
              <strong>{p.name}</strong>
              {p.archetype_label && <span class="muted"> · {p.archetype_label}</span>}
              {state.active_persona_id === p.id && <span class="badge on">{t('msg.active')}</span>}
              {p.summary && <div class="small muted">{p.summary}</div>}
              {(p.tags ?? []).length > 0 && (
                <p class="keywords small">
                  {p.tags.map((tag) => (
                    <span class="badge" key={tag}>
                      {tag}
                    </span>
                  ))}
                </p>
              )}
            </div>
            {state.active_persona_id !== p.id && (
              <div class="actions">
                <button type="button" class="small" aria-label={t('msg.makeActive', { n: p.name })} onClick={() => activate(p.id)}>
                  {t('msg.makeActive', { n: '' }).trim()}
                </button>
              </div>
            )}
          </li>
        ))}
      </ul>
      {state.personas.length === 0 && <p class="muted">{t('msg.noPersonas')}</p>}
      <h3>{t('msg.agents')}</h3>
      <ul class="rows">
        {state.agents.map((a) => {
          const binding = wechatBindingOf(gateway, a.id);
          const serving = !!binding && gateway?.active_bindings?.[binding.platform] === binding.id;
          return <AgentRow agent={a} active={state.active_agent_id === a.id} binding={binding} serving={serving} onChanged={onChanged} key={a.id} />;
        })}
      </ul>
      <h3>{t('msg.activity')}</h3>
      <ul class="rows activity">
        {state.recent_activities.slice(0, 20).map((a) => (
          <li class="small" key={a.id}>
            <span class="muted">{a.time}</span> <strong>{a.title}</strong> {a.detail}
          </li>
        ))}
      </ul>
      {state.recent_activities.length === 0 && <p class="muted">{t('msg.noActivity')}</p>}
    </section>
  );
}

export function Messaging() {
  const [console_, setConsole] = useState<Console | null>(null);
  const [gateway, setGateway] = useState<GatewayState | null>(null);
  const [error, setError] = useState<CallError | null>(null);
  const [gatewayError, setGatewayError] = useState<CallError | null>(null);
  const load = () =>
    Promise.all([
      call('PersonaService', 'GetConsoleState').then(
        (s: Console) => {
          setConsole(s);
          setError(null);
        },
        (e) => setError(toCallError(e)),
      ),
      call('GatewayService', 'GetState').then(
        (s: GatewayState) => {
          setGateway(s);
          setGatewayError(null);
        },
        (e) => setGatewayError(toCallError(e)),
      ),
    ]);
  // The gateway changes agents and bindings too (a binding puts its agent
  // online; messages add activity and conversation; a broken channel marks
  // its binding), and neither sends events for it: both are read again now
  // and then.
  useEffect(() => {
    load();
    const timer = setInterval(load, 5000);
    return () => clearInterval(timer);
  }, []);
  return (
    <div class="messaging">
      <ErrorNote error={error} />
      <ErrorNote error={gatewayError} />
      {console_ === null && !error && <p class="muted">{t('common.loading')}</p>}
      <WechatBinding agents={console_?.agents ?? []} state={gateway} onChanged={load} />
      <AssistantChat />
      {console_ && <PersonaConsole state={console_} gateway={gateway} onChanged={load} />}
    </div>
  );
}
