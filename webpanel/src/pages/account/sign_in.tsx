// The account's sign-ins: WeChat by QR code (polled until confirmed,
// refused or expired) and e-mail with a code.
import { useEffect, useState } from 'preact/hooks';
import { call, CallError, toCallError } from '../../bridge/client';
import { ErrorNote } from '../../ui/common';
import { t } from '../../ui/i18n';
import { consented, errorType, track } from './telemetry';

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
// unavailable: the id of the reason beside it when no sign-in can work.
export function WechatSignIn({ onSignedIn, unavailable = '' }: { onSignedIn: (id: string) => Promise<void>; unavailable?: string }) {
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
        <button type="button" id="acct-wechat" onClick={begin} disabled={!!unavailable} aria-describedby={unavailable || undefined}>{t('acct.wechat')}</button>
      )}
      {note && <p class="small muted">{note}</p>}
      <ErrorNote error={error} id="acct-wechat-error" />
    </div>
  );
}

// What the e-mail sign-in holds, kept by the account card so that it
// outlives a sign-in and a sign-out: the address, the code, whether one was
// sent, and the seconds until a new one may be asked for (a minute after
// the last).
export function useEmailForm() {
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
  return { email, setEmail, code, setCode, codeSent, setCodeSent, wait, setWait };
}

// The e-mail sign-in: a code sent to the address, then the code.
export function EmailSignIn({ form, busy, act, onSignedIn, unavailable = '' }: {
  form: ReturnType<typeof useEmailForm>;
  busy: boolean;
  // The id of the reason beside it when no sign-in can work.
  unavailable?: string;
  act: (fn: () => Promise<unknown>) => Promise<boolean>;
  onSignedIn: () => Promise<void>;
}) {
  const { email, setEmail, code, setCode, codeSent, setCodeSent, wait, setWait } = form;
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
        await onSignedIn();
      } catch (err) {
        track('auth.login.failed', 'auth', { method: 'email', error_type: errorType(toCallError(err)) });
        throw err;
      }
    });
  };
  return (
    <>
      <form class="inline-form" onSubmit={sendCode}>
        <input id="acct-email" type="email" aria-label={t('acct.email')} placeholder={t('acct.email')} maxLength={254} value={email} onInput={(e) => setEmail((e.target as HTMLInputElement).value)} />
        <button type="submit" id="acct-send-code" disabled={busy || wait > 0 || !email.includes('@') || !!unavailable} aria-describedby={unavailable || undefined}>
          {codeSent ? (wait > 0 ? t('acct.resendIn', { n: wait }) : t('acct.resend')) : t('acct.sendCode')}
        </button>
      </form>
      {codeSent && (
        <form class="inline-form" onSubmit={signIn}>
          <input id="acct-code" inputMode="numeric" autocomplete="one-time-code" aria-label={t('acct.code')} placeholder={t('acct.code')} maxLength={12} value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
          <button type="submit" class="primary" disabled={busy || !code.trim() || !!unavailable} aria-describedby={unavailable || undefined}>{t('acct.signIn')}</button>
        </form>
      )}
    </>
  );
}
