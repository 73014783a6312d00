// Account and updates: the cloud account's sign-in state, e-mail sign-in
// and sign-out, the cloud models the account offers; the update the
// periodic check found, its download with progress and the apply that
// restarts the program; the consent to usage telemetry; and feedback sent
// with the program's logs.
import { useEffect, useState } from 'preact/hooks';
import { call, CallError, onServiceEvent, toCallError } from '../../bridge/client';
import { EVENTS } from '../../bridge/names';
import { Payload } from '../../bridge/payload';
import { CloudModel, UserInfo } from '../../bridge/results';
import { useAction } from '../../ui/action';
import { ErrorNote, Progress } from '../../ui/common';
import { lang, t } from '../../ui/i18n';
import '../areas.css';

// ---- The update, followed from the panel's start ----

export interface UpdateState {
  phase: 'idle' | 'checking' | 'upToDate' | 'offered' | 'downloading' | 'downloaded' | 'applying' | 'applied' | 'failed';
  current?: string;
  version?: string;
  notes?: string[];
  progress?: number;
  error?: string;
}

let update: UpdateState = { phase: 'idle' };
const updateListeners = new Set<(s: UpdateState) => void>();

function setUpdate(next: UpdateState) {
  update = next;
  for (const fn of updateListeners) fn(update);
}

function notesOf(raw: unknown): string[] {
  if (!raw || typeof raw !== 'object') return [];
  const m = raw as Record<string, unknown>;
  const list = m[lang === 'zh' ? 'zh-CN' : 'en'] ?? m.en ?? m['zh-CN'] ?? Object.values(m)[0];
  return Array.isArray(list) ? list.map(String) : [];
}

// The update service's events ("ota:event" with "Message" and "Data") as one state.
function onOtaEvent(message: string, data: Payload) {
  const s = update;
  switch (message) {
    case 'ota.checking':
      if (s.phase === 'idle' || s.phase === 'upToDate' || s.phase === 'failed') setUpdate({ ...s, phase: 'checking', error: undefined });
      break;
    case 'ota.checkFailed':
    case 'ota.compareFailed':
      if (s.phase === 'checking') setUpdate({ ...s, phase: 'failed', error: String(data.error ?? '') });
      break;
    case 'ota.newVersion':
      if (s.phase !== 'downloading' && s.phase !== 'applying') {
        setUpdate({ phase: 'offered', version: String(data.new_version ?? ''), current: String(data.current_version ?? ''), notes: notesOf(data.release_notes) });
      }
      break;
    case 'ota.upToDate':
      if (s.phase === 'idle' || s.phase === 'checking' || s.phase === 'offered' || s.phase === 'failed') {
        setUpdate({ phase: 'upToDate', current: String(data.current_version ?? ''), version: String(data.remote_version ?? '') });
      }
      break;
    case 'ota.downloadStarted':
      setUpdate({ ...s, phase: 'downloading', version: String(data.version ?? s.version ?? ''), progress: 0, error: undefined });
      break;
    case 'ota.downloadProgress':
      setUpdate({ ...s, phase: 'downloading', progress: Number(data.progress) || 0 });
      break;
    case 'ota.downloadFailed':
      setUpdate({ ...s, phase: 'offered', error: String(data.error ?? '') });
      break;
    case 'ota.downloadComplete':
      setUpdate({ ...s, phase: 'downloaded', progress: 100, version: String(data.version ?? s.version ?? '') });
      break;
    case 'ota.updateApplyStarted':
      setUpdate({ ...s, phase: 'applying', error: undefined });
      break;
    case 'ota.updateApplyFailed':
      setUpdate({ ...s, phase: 'downloaded', error: String(data.error ?? '') });
      break;
    case 'ota.updateApplyComplete':
      setUpdate({ ...s, phase: 'applied' });
      break;
  }
}

if (window.brindell) onServiceEvent(EVENTS.ota, onOtaEvent);

// The notice of the first start after an update: asked for once, as the
// panel starts (the service hands it out only once), and shown on any page
// until closed.
let restartNotice: { version: string; notes: string[] } | null = null;
const noticeListeners = new Set<(n: typeof restartNotice) => void>();
if (window.brindell) {
  call('StartupNoticeService', 'GetPostOtaRestartNotice').then(
    (n) => {
      if (!n?.show || !n.version) return;
      restartNotice = { version: String(n.version), notes: notesOf(n.release_notes) };
      for (const fn of noticeListeners) fn(restartNotice);
    },
    () => undefined,
  );
}

export function UpdateNotice() {
  const [n, setN] = useState(restartNotice);
  useEffect(() => {
    noticeListeners.add(setN);
    setN(restartNotice);
    return () => void noticeListeners.delete(setN);
  }, []);
  if (!n) return null;
  return (
    <div class="card notice update-notice" role="status">
      <strong>{t('upd.updatedTo', { v: n.version })}</strong>
      {n.notes.length > 0 && (
        <ul>
          {n.notes.map((x, i) => (
            <li key={i}>{x}</li>
          ))}
        </ul>
      )}
      <button
        type="button"
        class="small"
        onClick={() => {
          restartNotice = null;
          for (const fn of noticeListeners) fn(null);
        }}
      >
        {t('common.close')}
      </button>
    </div>
  );
}

function useUpdate(): UpdateState {
  const [s, setS] = useState(update);
  useEffect(() => {
    updateListeners.add(setS);
    setS(update);
    return () => void updateListeners.delete(setS);
  }, []);
  return s;
}

// ---- Telemetry, only with the user's consent ----

const CONSENT_KEY = 'telemetry.consent';

async function consented(): Promise<boolean> {
  const v = await call('HistoryService', 'GetState', CONSENT_KEY).catch(() => '');
  return v === 'yes';
}

// Sends a usage event when the user has agreed; nothing otherwise.
export async function track(name: string, category: string, properties: Record<string, string | number | boolean> = {}) {
  if (!(await consented())) return;
  await call('TelemetryService', 'TrackEvent', { name, category, properties, occurred_at: new Date().toISOString() }).catch(() => undefined);
}

function errorType(e: CallError): string {
  return e.code || 'error';
}

// ---- The cards ----

const POLL_MS = 2000;
const MAX_POLLS = 90;

// Only the QR page of a web address the service built, never a local file or script.
function webAddress(url: string): boolean {
  try {
    const u = new URL(url);
    return u.protocol === 'https:' || (u.protocol === 'http:' && (u.hostname === '127.0.0.1' || u.hostname === 'localhost'));
  } catch {
    return false;
  }
}

// The WeChat QR sign-in: a state from the account server, its QR page, then
// polls every 2 s until the scan is confirmed, refused or 90 polls passed.
function WechatSignIn({ onSignedIn }: { onSignedIn: (id: string) => Promise<void> }) {
  const [qr, setQr] = useState<{ state: string; url: string } | null>(null);
  const [note, setNote] = useState('');
  const [error, setError] = useState<CallError | null>(null);
  useEffect(() => {
    if (!qr) return;
    let live = true;
    let polls = 0;
    let finishing = false;
    const timer = setInterval(async () => {
      if (!live || finishing) return;
      if (++polls > MAX_POLLS) {
        clearInterval(timer);
        setNote(t('acct.qrExpired'));
        setQr(null);
        track('auth.wechat.poll.timeout', 'auth', { method: 'wechat' });
        return;
      }
      try {
        const r = await call('AccountService', 'PollWechatLogin', qr.state);
        if (!live) return;
        if (r?.status === 'success' && r.token) {
          finishing = true;
          clearInterval(timer);
          const done = await call('AccountService', 'FinalizeWechatLogin', String(r.token));
          track('auth.login.succeeded', 'auth', { method: 'wechat' });
          setQr(null);
          await onSignedIn(String(done?.user_info?.id ?? ''));
        } else if (r?.status === 'error') {
          clearInterval(timer);
          setQr(null);
          setError(new CallError(String(r.message ?? '')));
        }
      } catch (e) {
        clearInterval(timer);
        if (!live) return;
        setQr(null);
        const err = toCallError(e);
        track('auth.login.failed', 'auth', { method: 'wechat', error_type: errorType(err) });
        setError(err);
      }
    }, POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [qr?.state]);
  const begin = async () => {
    setError(null);
    setNote('');
    try {
      const state = String(await call('AccountService', 'BeginWechatLogin'));
      const url = String(await call('AccountService', 'GetWechatLoginQRDataURL', state));
      if (!webAddress(url)) throw new CallError(t('acct.qrBad'));
      setQr({ state, url });
      track('auth.wechat.qr.shown', 'auth', { method: 'wechat' });
    } catch (e) {
      setError(toCallError(e));
    }
  };
  return (
    <div class="wechat-signin" data-waiting={qr ? 'true' : 'false'}>
      {qr ? (
        <>
          <iframe class="wechat-qr" src={qr.url} title={t('acct.qrTitle')} sandbox="allow-scripts allow-same-origin" referrerpolicy="no-referrer" />
          <p class="small muted" role="status">{t('acct.qrWaiting')}</p>
          <button type="button" class="small" onClick={() => setQr(null)}>{t('common.cancel')}</button>
        </>
      ) : (
        <button type="button" id="acct-wechat" onClick={begin}>{t('acct.wechat')}</button>
      )}
      {note && <p class="small muted">{note}</p>}
      <ErrorNote error={error} id="acct-wechat-error" />
    </div>
  );
}

function AccountCard() {
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [emailOn, setEmailOn] = useState(false);
  const [wechatOn, setWechatOn] = useState(false);
  const [user, setUser] = useState<UserInfo | null>(null);
  const [models, setModels] = useState<{ auto: CloudModel[]; cloud: CloudModel[] } | null>(null);
  const [cloudURL, setCloudURL] = useState('');
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const [codeSent, setCodeSent] = useState(false);
  // A new code may be asked for a minute after the last one.
  const [wait, setWait] = useState(0);
  useEffect(() => {
    if (wait <= 0) return;
    const timer = setTimeout(() => setWait((w) => w - 1), 1000);
    return () => clearTimeout(timer);
  }, [wait]);
  const loadUser = async () => {
    const u = await call('AccountService', 'GetCurrentUserInfo');
    setUser(u);
    if (u?.is_logged_in) {
      setCloudURL(String(await call('AccountService', 'GetCloudOpenAIBaseURL').catch(() => '')));
      try {
        const m = await call('AccountService', 'ListAvailableDeruModels');
        setModels({ auto: Array.isArray(m?.auto) ? m.auto : [], cloud: Array.isArray(m?.cloud) ? m.cloud : [] });
      } catch (e) {
        setModels(null);
        setError(toCallError(e));
      }
    } else {
      setModels(null);
    }
  };
  useEffect(() => {
    (async () => {
      try {
        const on = await call('AccountService', 'IsAccountSystemEnabled');
        setEnabled(on);
        if (!on) return;
        setEmailOn(!!(await call('AccountService', 'IsEmailLoginEnabled')));
        setWechatOn(!!(await call('AccountService', 'IsWechatLoginEnabled')));
        await loadUser();
      } catch (e) {
        setError(toCallError(e));
      }
    })();
  }, []);
  const { run: act, error, setError, busy } = useAction(undefined, true);
  const sendCode = (e: Event) => {
    e.preventDefault();
    return act(async () => {
      try {
        await call('AccountService', 'SendEmailVerificationCode', email.trim());
        setCodeSent(true);
        setWait(60);
        track('auth.email.code.sent', 'auth', { method: 'email' });
      } catch (err) {
        track('auth.email.code.failed', 'auth', { method: 'email', error_type: errorType(toCallError(err)) });
        throw err;
      }
    });
  };
  const signIn = (e: Event) => {
    e.preventDefault();
    return act(async () => {
      try {
        const r = await call('AccountService', 'EmailLogin', email.trim(), code.trim());
        track('auth.login.succeeded', 'auth', { method: 'email' });
        const id = String(r?.user_info?.id ?? '');
        if (id && id !== '0' && (await consented())) await call('TelemetryService', 'IdentifyUser', id).catch(() => undefined);
        setCode('');
        setCodeSent(false);
        await loadUser();
      } catch (err) {
        track('auth.login.failed', 'auth', { method: 'email', error_type: errorType(toCallError(err)) });
        throw err;
      }
    });
  };
  const signOut = () =>
    act(async () => {
      await call('AccountService', 'Logout');
      track('auth.logout.succeeded', 'auth');
      await loadUser();
    });
  const planName = user?.currentPlan ? (lang === 'zh' ? user.currentPlan.name : user.currentPlan.nameEn || user.currentPlan.name) : '';
  return (
    <section class="card account" aria-label={t('acct.account')} data-signed-in={user?.is_logged_in ? 'true' : 'false'}>
      <h2>{t('acct.account')}</h2>
      {enabled === false && <p class="muted">{t('acct.off')}</p>}
      {enabled && user?.is_logged_in && (
        <>
          <dl class="facts">
            <dt>{t('acct.user')}</dt>
            <dd id="acct-user">{user.nickname || user.email || user.phone}</dd>
            {user.email && (
              <>
                <dt>{t('acct.email')}</dt>
                <dd>{user.email}</dd>
              </>
            )}
            {planName && (
              <>
                <dt>{t('acct.plan')}</dt>
                <dd>{planName}</dd>
              </>
            )}
            {cloudURL && (
              <>
                <dt>{t('acct.cloudURL')}</dt>
                <dd>
                  <code>{cloudURL}</code>
                </dd>
              </>
            )}
          </dl>
          <h3>{t('acct.models')}</h3>
          <ul class="rows cloud-models">
            {[...(models?.auto ?? []), ...(models?.cloud ?? [])].map((m) => (
              <li class="row" key={m.id} data-model={m.id}>
                <span>{m.name || m.id}</span>
                {m.context_window ? <span class="small muted">{t('acct.context', { n: m.context_window })}</span> : null}
              </li>
            ))}
            {models && models.auto.length + models.cloud.length === 0 && <li class="muted small">{t('acct.noModels')}</li>}
          </ul>
          <button type="button" disabled={busy} onClick={signOut}>{t('acct.signOut')}</button>
        </>
      )}
      {enabled && user && !user.is_logged_in && (
        <>
          <p class="muted">{t('acct.signedOut')}</p>
          {wechatOn && (
            <WechatSignIn
              onSignedIn={async (id) => {
                if (id && id !== '0' && (await consented())) await call('TelemetryService', 'IdentifyUser', id).catch(() => undefined);
                await loadUser();
              }}
            />
          )}
          {emailOn ? (
            <>
              <form class="inline-form" onSubmit={sendCode}>
                <input id="acct-email" type="email" aria-label={t('acct.email')} placeholder={t('acct.email')} maxLength={254} value={email} onInput={(e) => setEmail((e.target as HTMLInputElement).value)} />
                <button type="submit" disabled={busy || wait > 0 || !email.includes('@')}>
                  {codeSent ? (wait > 0 ? t('acct.resendIn', { n: wait }) : t('acct.resend')) : t('acct.sendCode')}
                </button>
              </form>
              {codeSent && (
                <form class="inline-form" onSubmit={signIn}>
                  <input id="acct-code" inputMode="numeric" autocomplete="one-time-code" aria-label={t('acct.code')} placeholder={t('acct.code')} maxLength={12} value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
                  <button type="submit" class="primary" disabled={busy || !code.trim()}>{t('acct.signIn')}</button>
                </form>
              )}
            </>
          ) : (
            !wechatOn && <p class="small muted">{t('acct.noEmail')}</p>
          )}
        </>
      )}
      <ErrorNote error={error} id="acct-error" />
    </section>
  );
}

function UpdatesCard() {
  const s = useUpdate();
  const [error, setError] = useState<CallError | null>(null);
  const [busy, setBusy] = useState(false);
  // The service's order: the package first, then the helper that swaps it in and restarts.
  const install = async () => {
    setBusy(true);
    setError(null);
    try {
      if (update.phase !== 'downloaded') await call('OtaService', 'DownloadUpdate');
      await call('OtaService', 'DoUpdate');
    } catch (e) {
      setError(toCallError(e));
    }
    setBusy(false);
  };
  const phaseText: Record<UpdateState['phase'], string> = {
    idle: t('upd.idle'),
    checking: t('upd.checking'),
    upToDate: t('upd.upToDate', { v: s.current ?? '' }),
    offered: t('upd.offered', { v: s.version ?? '' }),
    downloading: t('upd.downloading', { v: s.version ?? '' }),
    downloaded: t('upd.downloaded', { v: s.version ?? '' }),
    applying: t('upd.applying'),
    applied: t('upd.applied'),
    failed: t('upd.failed'),
  };
  return (
    <section class="card updates" aria-label={t('upd.title')} data-phase={s.phase}>
      <h2>{t('upd.title')}</h2>
      <p id="upd-status">{phaseText[s.phase]}</p>
      {s.current && s.phase !== 'upToDate' && <p class="small muted">{t('upd.current', { v: s.current })}</p>}
      {(s.notes ?? []).length > 0 && (
        <ul class="release-notes">
          {s.notes!.map((n, i) => (
            <li key={i}>{n}</li>
          ))}
        </ul>
      )}
      {s.phase === 'downloading' && (
        <>
          <Progress value={s.progress ?? 0} label={t('upd.progress')} />
          <span class="small muted">{Math.round(s.progress ?? 0)}%</span>
        </>
      )}
      <ErrorNote error={s.error} id="upd-event-error" />
      {(s.phase === 'offered' || s.phase === 'downloaded') && (
        <button type="button" class="primary" id="upd-install" disabled={busy} onClick={install}>
          {t('upd.install')}
        </button>
      )}
      <ErrorNote error={error} id="upd-error" />
    </section>
  );
}

function TelemetryCard() {
  const [on, setOn] = useState<boolean | null>(null);
  const [error, setError] = useState<CallError | null>(null);
  useEffect(() => {
    consented().then(setOn);
  }, []);
  const change = async (v: boolean) => {
    setError(null);
    try {
      await call('HistoryService', 'SetState', CONSENT_KEY, v ? 'yes' : 'no');
      setOn(v);
      if (!v) await call('TelemetryService', 'Flush').catch(() => undefined);
    } catch (e) {
      setError(toCallError(e));
    }
  };
  return (
    <section class="card" aria-label={t('tel.title')}>
      <h2>{t('tel.title')}</h2>
      <p class="small muted">{t('tel.what')}</p>
      <label class="check">
        <input type="checkbox" id="tel-consent" checked={!!on} disabled={on === null} onChange={(e) => change((e.target as HTMLInputElement).checked)} />
        {t('tel.consent')}
      </label>
      <ErrorNote error={error} />
    </section>
  );
}

function FeedbackCard() {
  const [version, setVersion] = useState('');
  const [text, setText] = useState('');
  const [sent, setSent] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<CallError | null>(null);
  // Without a robot address a feedback can only fail: Send says so instead.
  const [reachable, setReachable] = useState(true);
  useEffect(() => {
    call('FeedbackService', 'AppVersion').then(
      (v) => setVersion(String(v || t('fb.unknown'))),
      () => setVersion(t('fb.unknown')),
    );
    call('FeedbackService', 'CanSubmitFeedback').then((ok) => setReachable(ok !== false), () => setReachable(true));
  }, []);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setSent(false);
    try {
      await call('FeedbackService', 'SubmitFeedback', text.trim(), '');
      setSent(true);
      setText('');
    } catch (err) {
      const ce = toCallError(err);
      setError(new CallError(t('fb.failed') + ' ' + ce.message, ce.code));
    }
    setBusy(false);
  };
  return (
    <section class="card" aria-label={t('fb.title')}>
      <h2>{t('fb.title')}</h2>
      <p class="small muted">
        {t('fb.version', { v: version })} · {t('fb.logs')}
      </p>
      <form onSubmit={submit}>
        <label class="field" for="fb-text">
          <span>{t('fb.text')}</span>
          <textarea id="fb-text" rows={4} maxLength={4000} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
        </label>
        <button type="submit" id="fb-send" disabled={busy || !text.trim() || !reachable} aria-describedby={reachable ? undefined : 'fb-why'}>{t('fb.send')}</button>
        {sent && <span class="saved"> {t('fb.sent')}</span>}
        {!reachable && <p class="small disabled-reason" id="fb-why">{t('words.disabled.feedback')}</p>}
      </form>
      <ErrorNote error={error} id="fb-error" />
    </section>
  );
}

export function Account() {
  return (
    <div class="grid account-page">
      <AccountCard />
      <UpdatesCard />
      <TelemetryCard />
      <FeedbackCard />
    </div>
  );
}
