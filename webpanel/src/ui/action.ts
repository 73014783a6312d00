// The one way a page runs what a person asked for (a button, a form): the
// failure goes to the note beside where they acted, the last failure is
// cleared when they try again, and busy holds while it runs, so a button can
// refuse a second press.
import { useState } from 'preact/hooks';
import { CallError, toCallError } from '../bridge/client';

export interface Action {
  // Runs fn, then after; true when fn went through.
  run: (fn: () => Promise<unknown>) => Promise<boolean>;
  error: CallError | null;
  setError: (e: CallError | null) => void;
  busy: boolean;
}

// after runs once an action went through (the page's reload, say), not waited for.
export function useAction(after?: () => unknown): Action {
  const [error, setError] = useState<CallError | null>(null);
  const [busy, setBusy] = useState(false);
  const run = async (fn: () => Promise<unknown>) => {
    setError(null);
    setBusy(true);
    try {
      await fn();
      after?.();
      return true;
    } catch (e) {
      setError(toCallError(e));
      return false;
    } finally {
      setBusy(false);
    }
  };
  return { run, error, setError, busy };
}
