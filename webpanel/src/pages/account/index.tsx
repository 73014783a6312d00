// Account and updates: the cloud account's sign-in state, e-mail sign-in
// and sign-out, the cloud models the account offers; the update the
// periodic check found, its download with progress and the apply that
// restarts the program; the consent to usage telemetry; and feedback sent
// with the program's logs.
import { useEffect, useState } from 'preact/hooks';
import { call, CallError, toCallError } from '../../bridge/client';
import { CloudModel, UserInfo } from '../../bridge/results';
import { useAction } from '../../ui/action';
import { ErrorNote, Progress, WithCode } from '../../ui/common';
import { lang, t } from '../../ui/i18n';
import { hostOf, isPlaceholderHost } from '../../ui/words';
import '../areas.css';
import { EmailSignIn, useEmailForm, WechatSignIn } from './sign_in';
import { CONSENT_KEY, consented, track } from './telemetry';
import { currentUpdate, shownVersion, UpdateNotice, UpdateState, useUpdate } from './update';

export { UpdateNotice };

function AccountCard() {
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [emailOn, setEmailOn] = useState(false);
  const [wechatOn, setWechatOn] = useState(false);
  const [user, setUser] = useState<UserInfo | null>(null);
  const [models, setModels] = useState<{ auto: CloudModel[]; cloud: CloudModel[] } | null>(null);
  const [cloudURL, setCloudURL] = useState('');
  // The account server when it is a placeholder of a build without one (a
  // host under ".invalid" never resolves): sign-in cannot work.
  const [placeholder, setPlaceholder] = useState('');
  const emailForm = useEmailForm();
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
        const server = String(await call('AccountService', 'GetCloudOpenAIBaseURL').catch(() => ''));
        setPlaceholder(isPlaceholderHost(server) ? hostOf(server) : '');
        setWechatOn(!!(await call('AccountService', 'IsWechatLoginEnabled')));
        await loadUser();
      } catch (e) {
        setError(toCallError(e));
      }
    })();
  }, []);
  const { run: act, error, setError, busy } = useAction(undefined, true);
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
          {placeholder && <p class="small disabled-reason" id="acct-why">{t('words.disabled.account', { host: placeholder })}</p>}
          {wechatOn && (
            <WechatSignIn
              unavailable={placeholder ? 'acct-why' : ''}
              onSignedIn={async (id) => {
                if (id && id !== '0' && (await consented())) await call('TelemetryService', 'IdentifyUser', id).catch(() => undefined);
                await loadUser();
              }}
            />
          )}
          {emailOn ? (
            <EmailSignIn form={emailForm} busy={busy} act={act} onSignedIn={loadUser} unavailable={placeholder ? 'acct-why' : ''} />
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
      if (currentUpdate().phase !== 'downloaded') await call('OtaService', 'DownloadUpdate');
      await call('OtaService', 'DoUpdate');
    } catch (e) {
      setError(toCallError(e));
    }
    setBusy(false);
  };
  const phaseText: Record<UpdateState['phase'], string> = {
    idle: t('upd.idle'),
    checking: t('upd.checking'),
    upToDate: t('upd.upToDate', { v: shownVersion(s.current ?? '') }),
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
      {s.current && s.phase !== 'upToDate' && <p class="small muted">{t('upd.current', { v: shownVersion(s.current) })}</p>}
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
      (v) => setVersion(shownVersion(String(v || t('fb.unknown')))),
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
        {!reachable && <p class="small disabled-reason" id="fb-why"><WithCode text={t('words.disabled.feedback')} code="feedback.webhook_url" /></p>}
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
