// Pieces the pages share: the error note that shows a failed call where the
// user acted, the progress bar and the polling hook.
import { useEffect, useState } from 'preact/hooks';
import { CallError } from '../bridge/client';
import { t } from './i18n';

export function ErrorNote({ error, id }: { error: CallError | null; id?: string }) {
  if (!error) return null;
  const tail = error.details['recent_log_tail'];
  return (
    <div class="error" role="alert" id={id}>
      {error.code && <code class="error-code">{error.code}</code>}
      <span class="error-message">{error.message}</span>
      {typeof tail === 'string' && tail.trim() !== '' && (
        <details open>
          <summary>{t('models.logTail')}</summary>
          <pre class="log-tail">{tail}</pre>
        </details>
      )}
    </div>
  );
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
