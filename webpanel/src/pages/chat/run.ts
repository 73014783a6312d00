// One run of the chat agent streamed into its turn, and how it ended: a
// stream that stops before the run's end is a stop when the person stopped
// it, else an error; a run refused before streaming is an error in the
// server's words.
import { RunInput, RunRefused, runAgent } from '../../chat/agui';
import { applyEvent, Turn } from '../../chat/turn';
import { t } from '../../ui/i18n';

// changed runs after every event the turn took in.
export async function streamTurn(base: string, input: RunInput, turn: Turn, signal: AbortSignal, changed: () => void): Promise<void> {
  const ended = () => turn.status === 'done' || turn.status === 'error' || turn.status === 'stopped';
  turn.startedAt = performance.now();
  try {
    await runAgent(
      base,
      input,
      (ev) => {
        applyEvent(turn, ev, performance.now());
        changed();
      },
      signal,
    );
    if (!ended()) {
      turn.status = signal.aborted ? 'stopped' : 'error';
      if (turn.status === 'error') turn.error = { message: t('chat.streamEnded'), code: '' };
    }
  } catch (e) {
    // A run that gave its own ending keeps it: the stop or the broken
    // connection came after the answer was whole (or had failed).
    if (!ended() && signal.aborted) {
      turn.status = 'stopped';
    } else if (!ended()) {
      turn.status = 'error';
      turn.error = { message: e instanceof RunRefused || e instanceof Error ? e.message : String(e), code: '' };
    }
  } finally {
    if (!turn.endedAt) turn.endedAt = performance.now();
  }
}
