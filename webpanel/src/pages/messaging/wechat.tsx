// A persona agent bound to WeChat by QR code: the code, its state as the
// gateway's events bring it, confirm and cancel.
import { useEffect, useState } from 'preact/hooks';
import { call } from '../../bridge/client';
import { Agent, GatewayState } from '../../bridge/results';
import { useAction } from '../../ui/action';
import { ErrorNote } from '../../ui/common';
import { lang, t } from '../../ui/i18n';
import { gatewayTextIn, platformWord } from '../../ui/words';
import {
  BindingRow,
  confirmable,
  FINAL,
  Secret,
  SessionView,
  statusText,
  useSession,
  useWechatBaseURL,
  WechatUnavailable,
} from './parts';

export function WechatBinding({ agents, state, onChanged }: { agents: Agent[]; state: GatewayState | null; onChanged: () => void }) {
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
                  <span class="badge" data-code={c.status_code || undefined}>{statusText(c.status, c.status_label, '', gatewayTextIn(c.status_code, c.platform, c.label, lang))}</span>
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
