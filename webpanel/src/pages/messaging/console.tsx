// The persona console: the personas, and each agent with its settings,
// online state, activity and conversations.
import { call } from '../../bridge/client';
import { Activity, Agent, Binding, GatewayState, PersonaConsole as Console } from '../../bridge/results';
import { useAction } from '../../ui/action';
import { ErrorNote, RawDetails } from '../../ui/common';
import { lang, t } from '../../ui/i18n';
import { activityIn, bindingStatusIn, lastActiveIn, platformWord } from '../../ui/words';
import { Secret, wechatBindingOf } from './parts';

// The code an agent stored before the codes is worded by: its tone's.
const TONE_CODES: Record<string, string> = { success: 'agent_online', info: 'agent_offline', warning: 'agent_waiting', danger: 'agent_error' };

// The agent's state in words by its code (a code the panel has no words
// for by its tone), what to do ("" when nothing), and what the services
// said of it, for the details.
function agentState(agent: Agent): { text: string; next: string; said: string } {
  const byTone = TONE_CODES[agent.status_tone] || 'agent_offline';
  const worded = bindingStatusIn(agent.status_code || byTone, lang) ?? bindingStatusIn(byTone, lang);
  const said = [agent.status_code ? '' : agent.status, agent.connection, agent.status_detail].filter((x) => !!x).join(' · ');
  return { text: worded?.text ?? '', next: worded?.next ?? '', said };
}

export function AgentRow({ agent, active, binding, serving, onChanged }: {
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
  // A state to act on shows what the services said of it behind the details.
  const state = agentState(agent);
  const lastActive = lastActiveIn(agent, Date.now(), lang);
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
        <span class={'badge status-' + (agent.status_tone || agent.connection_state)} data-code={agent.status_code || undefined}>{state.text}</span>
        {active && <span class="badge on">{t('msg.active')}</span>}
        <div class="small muted">
          {lastActive && <span class="last-active">{lastActive} · </span>}
          {t('msg.stats', { d: agent.delay || '-', r: agent.requests || '0', e: agent.errors || '0' })}
        </div>
        {state.next && <p class="small agent-status-next">{state.next}</p>}
        {state.next && <RawDetails code={agent.status_code ?? ''} message={state.said} />}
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

export function PersonaConsole({ state, gateway, onChanged }: { state: Console; gateway: GatewayState | null; onChanged: () => void }) {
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
      <ActivityFeed entries={state.recent_activities} />
    </section>
  );
}

// The console's recent activity, each entry worded by its code; one stored
// before the codes as its texts are.
function ActivityFeed({ entries }: { entries: Activity[] }) {
  if (entries.length === 0) return <p class="muted">{t('msg.noActivity')}</p>;
  return (
    <ul class="rows activity">
      {entries.slice(0, 20).map((a) => {
        const worded = activityIn(a, lang);
        return (
          <li class="small" data-code={a.code || undefined} key={a.id}>
            <span class="muted">{a.time}</span> <strong>{worded?.title ?? a.title}</strong> {worded?.detail ?? a.detail}
          </li>
        );
      })}
    </ul>
  );
}
