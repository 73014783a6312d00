// A stored thread's turns as the page shows them: the messages the history
// route gives, with the errors the thread kept put back. A question whose
// run failed keeps in the thread what it streamed first, or nothing, and
// one refused before it began left no trace of itself at all; all come back
// as failed turns, what came first above the error. A kept error whose turn
// shows something else now is an old one: the question was answered since.
// An answer the token limit cut keeps its mark: the history gives it with
// the answer's message, and the thread kept it too.
import { AguiMessage, threadHistory } from '../../chat/agui';
import { shownPrint, ThreadInfo, TurnError } from '../../chat/threads';
import { applyEvent, newTurn, Turn, turnsFromMessages } from '../../chat/turn';

const NOTHING_SHOWN = shownPrint('', 0);

export function turnsOfThread(messages: AguiMessage[], failed: Record<string, TurnError>, cut: Record<string, string> = {}): Turn[] {
  const list = turnsFromMessages(messages);
  const seen = new Set(list.map((turn) => turn.id));
  for (const turn of list) {
    // Only an error the thread kept: a question whose id is "constructor"
    // or "toString" did not fail for what every object inherits.
    const err = Object.prototype.hasOwnProperty.call(failed, turn.id) ? failed[turn.id] : undefined;
    if (err && (err.shown ?? NOTHING_SHOWN) === shownPrint(turn.text, turn.images.length)) {
      turn.status = 'error';
      turn.error = { message: err.message, code: err.code };
    }
    // The mark the history gave, or the one the thread kept; a turn that failed shows its error instead.
    const mark = Object.prototype.hasOwnProperty.call(cut, turn.id) ? cut[turn.id] : undefined;
    turn.cut = turn.status === 'done' && (turn.cut || (mark !== undefined && mark === shownPrint(turn.text, turn.images.length)));
  }
  for (const [mid, err] of Object.entries(failed)) {
    if (!seen.has(mid) && err.prompt) list.push(newTurn({ id: mid, runId: '', prompt: err.prompt, status: 'error', error: { message: err.message, code: err.code } }));
  }
  return list;
}

// Loads a stored thread's turns from the history route into turns (unless a
// run put some there meanwhile), events of a run still going applied to its
// last turn as they come; thread() gives the thread's kept outcomes when the
// messages are in. Returns why it failed, or '' once loaded.
export async function loadThread(base: string, id: string, turns: Map<string, Turn[]>, thread: () => ThreadInfo | undefined, render: () => void): Promise<string> {
  try {
    const messages = await threadHistory(base, id, (ev) => {
      const list = turns.get(id);
      const last = list?.[list.length - 1];
      if (last) {
        applyEvent(last, ev, performance.now());
        render();
      }
    });
    if (!turns.has(id)) {
      const kept = thread();
      turns.set(id, turnsOfThread(messages, kept?.failed ?? {}, kept?.cut ?? {}));
    }
    return '';
  } catch (e) {
    return e instanceof Error ? e.message : String(e);
  }
}
