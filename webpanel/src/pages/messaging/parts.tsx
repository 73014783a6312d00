// What the messaging cards share: a binding session's states and which of
// two records of one is later, the gateway's words, secrets shown as set or
// not, a session as it streams in, and a bound account's row.
import { useEffect, useState } from 'preact/hooks';
import { call, onEvent } from '../../bridge/client';
import { EVENTS } from '../../bridge/names';
import { record } from '../../bridge/payload';
import { Binding, BindingSession as Session, GatewayState } from '../../bridge/results';
import { RawDetails, WithCode } from '../../ui/common';
import { lang, t, TextKey } from '../../ui/i18n';
import { bindingStatusIn, enumWord, fixedText, gatewayTextIn, platformWord, serviceTextIn, word } from '../../ui/words';


export const FINAL = ['bound', 'failed', 'expired', 'canceled'];
export const PREFERENCES = ['balanced', 'speed', 'quality'];

export function rank(status: string): number {
  return FINAL.includes(status) ? 2 : status === 'scanned' ? 1 : 0;
}

// The later of two records of one session: an answer may arrive after the
// event of the change that followed it, and a session never goes back.
export function later(have: Session | null, got: Session): Session {
  if (!have || have.id !== got.id) return got;
  if (rank(got.status) !== rank(have.status)) return rank(got.status) > rank(have.status) ? got : have;
  return (got.updated_at || '') >= (have.updated_at || '') ? got : have;
}

// A status in words: by the code of what the runtime marked, else by the
// status, the words of the label's code, a label the panel knows (a record
// stored before the codes), or the status as a word.
export function statusText(status: string, label: string, code = '', labelWords: string | null = null): string {
  return (
    bindingStatusIn(code, lang)?.text || t(('msg.status.' + status) as TextKey) || labelWords || serviceTextIn(label, lang) || enumWord(status)
  );
}

// A gateway's text in the panel's words, by the code beside it (of the
// record's platform), else as a text the panel knows; nothing when it has
// no words for it.
export function said(text: string | undefined, code?: string, platform = '', label = ''): string {
  return gatewayTextIn(code, platform, label, lang) ?? (text ? serviceTextIn(text, lang) ?? '' : '');
}

// The session's message in words; a refusal keeps the service's reason behind the details.
function SessionMessage({ session }: { session: Session }) {
  const text = said(session.message, session.message_code, session.platform, session.platform_label);
  if (!text) return null;
  return (
    <>
      <p class="small muted">{text}</p>
      {session.message_code === 'qr_bind_refused' && <RawDetails code={session.message_code} message={session.message} />}
    </>
  );
}

// A WeChat login needs the bot service's address, which has no default.
export function useWechatBaseURL(): string | null {
  const [url, setURL] = useState<string | null>(null);
  useEffect(() => {
    call('RuntimeService', 'GetSystemConfig').then(
      (r) => setURL(String(r?.config?.gateway?.wechat_base_url ?? '').trim()),
      () => setURL(null),
    );
  }, []);
  return url;
}

export function WechatUnavailable({ id }: { id: string }) {
  return <p class="small disabled-reason" id={id}><WithCode text={word('words.disabled.wechat')} code="gateway.wechat_base_url" /></p>;
}

export function when(stamp: string): string {
  const d = new Date(stamp);
  return isNaN(d.getTime()) ? stamp : d.toLocaleString(lang === 'zh' ? 'zh-CN' : 'en-US');
}

// A secret as the page shows it: set or not, never its value.
export function Secret({ label, value }: { label: string; value: string | undefined }) {
  return (
    <span class="small muted secret" data-secret={label}>
      {label}: {value ? '••••••••' : t('msg.notSet')}
    </span>
  );
}

// Only an inline image is shown: a QR code never makes the page fetch anything.
export function qrImage(url: string): string {
  return /^data:image\/(png|svg\+xml|gif|jpeg);base64,/.test(url) ? url : '';
}

// One QR binding session as its events and the periodic read bring it;
// onFinal runs once it has ended.
export function useSession(onFinal: (s: Session) => void) {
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
export function confirmable(session: Session, platform: { supports_confirm_bind: boolean } | undefined): boolean {
  return !!platform?.supports_confirm_bind && !!session.account_id && !!session.token;
}

// The WeChat binding of an agent in the gateway's state, if it holds one.
export function wechatBindingOf(state: GatewayState | null, agentId: string): Binding | undefined {
  return state?.bindings?.find((b) => b.agent_id === agentId && b.platform === 'wechat');
}

export function SessionView({ session, canConfirm, onConfirm, onCancel }: {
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
        {session.scanned_nickname && (
          <span class="muted">
            {' · '}
            {t('msg.scannedBy', { n: said(session.scanned_nickname, session.scanned_nickname_code, session.platform, session.platform_label) || session.scanned_nickname })}
          </span>
        )}
      </p>
      <SessionMessage session={session} />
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

export function BindingRow({ b, active, onUnbind }: { b: Binding; active: boolean; onUnbind?: () => void }) {
  const name = gatewayTextIn(b.display_name_code, b.platform, b.platform_label, lang) || (b.display_name && fixedText(b.display_name)) || b.external_user_id || b.id;
  const code = b.status_code ?? '';
  // A marked state is worded by its code; what the runtime said stays behind the details.
  const mark = bindingStatusIn(code, lang);
  return (
    <li class="row binding" data-binding={b.id} data-status={b.status}>
      <div class="model-main">
        <strong>{platformWord(b.platform, b.platform_label)}</strong>
        <span class="muted"> · {name}</span>
        <span class={'badge status-' + b.status} data-code={code || undefined}>{statusText(b.status, b.status_label, code, gatewayTextIn(b.label_code, b.platform, b.platform_label, lang))}</span>
        {active && <span class="badge on">{t('msg.activeBinding')}</span>}
        <div class="small muted">
          {b.agent_id && <span>{b.agent_id} · </span>}
          {!mark && b.connection_state && <span>{b.connection_state} · </span>}
          {b.last_bound_at && when(b.last_bound_at)}
        </div>
        {mark && <p class="small binding-status-next">{mark.next}</p>}
        {mark && <RawDetails code={code} message={b.connection_state || b.status_label} />}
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
