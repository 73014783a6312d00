// Pieces the pages share: the error note that shows a failed call where the
// user acted, in the panel's words with the raw text behind a toggle, the progress bar and the polling hook.
import { useEffect, useState } from 'preact/hooks';
import { call, CallError } from '../bridge/client';
import { t } from './i18n';
import { explain } from './words';

// The raw text behind a worded error: the code and what the service said,
// folded away so that a person reads the words first.
export function RawDetails({ code, message }: { code: string; message: string }) {
  if (!code && !message) return null;
  return (
    <details class="error-details">
      <summary>{t('words.details')}</summary>
      {code && <code class="error-code">{code}</code>} <span class="error-message">{message}</span>
    </details>
  );
}

// Where a hand-built or copied engine is picked up: the runtime's own
// version folders, as the engine list reports them.
function HandBuiltHint({ runtime }: { runtime: string }) {
  const [dir, setDir] = useState('');
  useEffect(() => {
    call('RuntimeService', 'ListRuntimes').then(
      (list) => {
        const r = (list ?? []).find((x) => x?.name === runtime);
        const version = r?.latest_version || '<version>';
        if (r?.root_path && r.os && r.arch && r.vendor) setDir([r.root_path.replace(/\/+$/, ''), r.name, r.os, r.arch, r.vendor, version].join('/'));
      },
      () => undefined,
    );
  }, [runtime]);
  return (
    <p class="small error-hand-built">
      {dir ? t('words.handBuilt', { dir: '\u0000' }).split('\u0000').flatMap((part, i) => (i ? [<code class="hand-built-dir">{dir}</code>, part] : [part])) : t('words.handBuiltAny')}
    </p>
  );
}

// A failed call where the user acted: the panel's words for it and what to
// do next, a retry when the caller offers one, the service's raw text behind
// "details", and the engine's last log lines when it sent them. A plain text
// (an event's error) is taken as the service's message.
export function ErrorNote({ error, id, onRetry, retryDisabled, class: cls }: {
  error: CallError | string | null | undefined;
  id?: string;
  onRetry?: () => void;
  retryDisabled?: boolean;
  class?: string;
}) {
  if (!error) return null;
  const e = typeof error === 'string' ? new CallError(error) : error;
  const w = explain(e);
  const tail = e.details['recent_log_tail'];
  return (
    <div class={'error' + (cls ? ' ' + cls : '')} role="alert" id={id} data-code={w.code || undefined} data-offline={w.offline ? 'true' : undefined}>
      <p class={w.raw ? 'error-words' : 'error-words error-message'}>{w.text}</p>
      {w.next && <p class="error-next small">{w.next}</p>}
      {w.offline && w.engine === 'llama.cpp' && <HandBuiltHint runtime={w.engine} />}
      {onRetry && (
        <button type="button" class="small error-retry" onClick={onRetry} disabled={retryDisabled}>
          {t('common.retry')}
        </button>
      )}
      {w.raw && <RawDetails code={e.code} message={e.message} />}
      {typeof tail === 'string' && tail.trim() !== '' && (
        <details open>
          <summary>{t('models.logTail')}</summary>
          <pre class="log-tail">{tail}</pre>
        </details>
      )}
    </div>
  );
}

// A text of the words table with the literal value it names (a settings
// key, a folder) set apart as code where the text says {key}.
export function WithCode({ text, code }: { text: string; code: string }) {
  const parts = text.split('{key}');
  return <>{parts.flatMap((part, i) => (i ? [<code>{code}</code>, part] : [part]))}</>;
}

export function Progress({ value, label }: { value: number; label: string }) {
  const v = Math.max(0, Math.min(100, Math.round(value)));
  return (
    <div class="progress" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={v}>
      <div class="progress-fill" style={{ width: v + '%' }} />
    </div>
  );
}

// Runs load now and every interval ms while the page shows.
export function usePoll<T>(load: () => Promise<T>, interval: number, deps: unknown[] = []) {
  const [value, setValue] = useState<T | null>(null);
  const [error, setError] = useState<CallError | null>(null);
  useEffect(() => {
    let live = true;
    const run = () =>
      load().then(
        (v) => {
          if (live) {
            setValue(v);
            setError(null);
          }
        },
        (e) => live && setError(e),
      );
    run();
    const timer = interval > 0 ? setInterval(run, interval) : 0;
    return () => {
      live = false;
      if (timer) clearInterval(timer);
    };
  }, deps);
  return { value, error, setValue };
}
