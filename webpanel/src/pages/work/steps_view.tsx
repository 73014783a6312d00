// A work turn as the page shows it: each step in order, a tool call with
// its arguments and result (a shell command as a terminal block, a scheduled
// job in words), the agent's text as Markdown.
import { CallError } from '../../bridge/client';
import { readPayload, record } from '../../bridge/payload';
import { Markdown } from '../../chat/markdown';
import { ErrorNote } from '../../ui/common';
import { t } from '../../ui/i18n';
import { JobSchedule, scheduleWords } from '../../work/jobs';
import { parseJSON, Step, ToolStep, WorkTurn } from '../../work/steps';

export function pretty(text: string): string {
  const v = parseJSON(text);
  return v === undefined ? text : JSON.stringify(v, null, 2);
}

// What a shell command printed: the result's output field when it is a
// record, else the result as it came.
export function commandOutput(result: string): string {
  const v = readPayload(result);
  if (v) {
    for (const k of ['output', 'stdout', 'content', 'text']) {
      const out = v[k];
      if (typeof out === 'string') return out + (typeof v.stderr === 'string' ? v.stderr : '');
    }
  }
  return result;
}

export function ToolView({ step }: { step: ToolStep }) {
  const args = readPayload(step.args) ?? {};
  const result = readPayload(step.result);
  let body;
  if (step.name === 'exec_command' || step.name === 'write_stdin') {
    body = (
      <pre class="terminal" aria-label={t('work.terminal')}>
        {typeof args.command === 'string' && <span class="prompt">$ {args.command}{'\n'}</span>}
        {typeof args.chars === 'string' && <span class="prompt">{args.chars}{'\n'}</span>}
        {step.done ? commandOutput(step.result) : '…'}
      </pre>
    );
  } else if (step.name === 'cron') {
    const job = (result && record(result, 'job')) ?? result ?? {};
    const next = job.next_run_at ?? job.nextRunAt;
    const schedule = record<JobSchedule>(job, 'schedule');
    body = (
      <div class="tool-job">
        <p>
          {t('work.jobScheduled', { n: String(job.name ?? args.name ?? '') })}
          {schedule && <span class="schedule"> · {scheduleWords(schedule)}</span>}
          {(typeof next === 'string' || typeof next === 'number') && next !== '' && next !== 0 && <span class="next-run"> · {t('work.nextRun')} {new Date(next).toLocaleString()}</span>}
        </p>
        {step.done && (
          <details>
            <summary>{t('work.result')}</summary>
            <pre class="code small">{pretty(step.result)}</pre>
          </details>
        )}
      </div>
    );
  } else {
    const path = args.path ?? args.file_path ?? args.name;
    body = (
      <>
        {typeof path === 'string' && <p class="tool-path"><code>{path}</code></p>}
        <details>
          <summary>{t('work.arguments')}</summary>
          <pre class="code small">{pretty(step.args)}</pre>
        </details>
        {step.done && <pre class="code small tool-result">{pretty(step.result)}</pre>}
      </>
    );
  }
  return (
    <section class="tool-step" data-tool={step.name} data-done={step.done ? 'true' : 'false'} aria-label={t('work.toolCall', { n: step.name })}>
      <h4><span class="badge">{t('work.tool')}</span> {step.name}{!step.done && <span class="muted small"> · {t('work.running')}</span>}</h4>
      {body}
    </section>
  );
}

export function StepView({ step }: { step: Step }) {
  if (step.kind === 'tool') return <ToolView step={step} />;
  return (
    <div class="answer">
      <Markdown text={step.text} />
    </div>
  );
}

export function statusLine(turn: WorkTurn): string {
  if (turn.status === 'waiting') return t('chat.waiting');
  if (turn.status === 'running') return t('work.working');
  if (turn.status === 'stopped') return t('chat.stopped');
  return '';
}

export function TurnView({ turn }: { turn: WorkTurn }) {
  return (
    <li class="turn" data-status={turn.status} data-turn={turn.id}>
      <div class="bubble user"><p>{turn.prompt}</p></div>
      <div class="bubble assistant" aria-live={turn.status === 'running' ? 'polite' : undefined}>
        {statusLine(turn) && <p class="turn-state muted small">{statusLine(turn)}</p>}
        {turn.steps.map((s, i) => <StepView step={s} key={i} />)}
        {turn.error && <ErrorNote error={new CallError(turn.error.message, turn.error.code)} />}
      </div>
    </li>
  );
}
