// The one way a page runs what a person asked for (a button, a form): the
// failure goes to the note beside where they acted, the last failure is
// cleared when they try again, and, where the page asks for it, busy holds
// while the action runs so a button can refuse a second press.
import { useState } from 'preact/hooks';
import { CallError, toCallError } from '../bridge/client';

export interface Action {
  // Runs fn, then after; true when fn went through.
  run: (fn: () => Promise<unknown>) => Promise<boolean>;
  error: CallError | null;
  setError: (e: CallError | null) => void;
  // Always false unless the hook was asked to keep it.
  busy: boolean;
}

// after runs once an action went through (the page's reload, say), not
// waited for. busy is kept only when asked for: each change of it draws the
// component again, and a draw while the service has not answered puts a
// controlled checkbox the person just clicked back as it was.
export function useAction(after?: () => unknown, keepBusy = false): Action {
  const [error, setError] = useState<CallError | null>(null);
  const [busy, setBusy] = useState(false);
  const run = async (fn: () => Promise<unknown>) => {
    setError(null);
    if (keepBusy) setBusy(true);
    try {
      await fn();
      after?.();
      return true;
    } catch (e) {
      setError(toCallError(e));
      return false;
    } finally {
      if (keepBusy) setBusy(false);
    }
  };
  return { run, error, setError, busy };
}
