// Jobs: the work agent's scheduled jobs with their schedule in words, next
// run, last run and its result, and the run counts; run now, pause and
// resume, delete; a job the model made through its job tool is marked as the
// model's, with the conversation it came from; and a new job made from a form (a task at an interval, by
// a cron expression or once at a time). The list follows the job service
// while the page shows, so a run started here ends with its result in place.
import { useState } from 'preact/hooks';
import { call, CallError, toCallError } from '../bridge/client';
import { WorkJob as Job } from '../bridge/results';
import { useAction } from '../ui/action';
import { ErrorNote, usePoll } from '../ui/common';
import { t, TextKey } from '../ui/i18n';
import { conversationName, useConversationTitles } from '../work/conversations';
import { scheduleWords } from '../work/jobs';

const KINDS = ['every', 'cron', 'at'] as const;
type Kind = (typeof KINDS)[number];

// A stamp that does not read as a time is shown as the service wrote it.
function when(text: string | undefined): string {
  if (!text) return '';
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString();
}

function jobTitle(j: Job): string {
  return j.name || j.message.split('\n')[0].slice(0, 80);
}

function statusKey(status: string): TextKey {
  switch (status) {
    case 'running':
      return 'jobs.status.running';
    case 'succeeded':
      return 'jobs.status.succeeded';
    case 'failed':
      return 'jobs.status.failed';
    case 'delivery_failed':
      return 'jobs.status.deliveryFailed';
    default:
      return 'jobs.status.idle';
  }
}

function JobRow({ job, onChanged, titles }: { job: Job; onChanged: (j?: Job) => void; titles: Map<string, string> | null }) {
  const [confirming, setConfirming] = useState(false);
  const title = jobTitle(job);
  const status = job.last_status || 'idle';
  const { run, error, busy } = useAction(undefined, true);
  const act = (f: () => Promise<Job | undefined>) => run(async () => onChanged(await f()));
  const s = job.stats ?? {};
  const byModel = job.created_by === 'model';
  return (
    <li class="row job" data-job={job.id} data-status={status} data-enabled={job.enabled ? 'true' : 'false'} data-origin={byModel ? 'model' : 'person'}>
      <div class="model-main">
        <strong class="job-name">{title}</strong>
        <span class={'badge' + (job.enabled ? ' on' : '')}>{job.enabled ? t('jobs.active') : t('jobs.paused')}</span>
        {byModel && <span class="badge status-warning job-origin">{t('jobs.byModel')}</span>}
        {byModel && <p class="small job-origin-note">{t('jobs.byModelIn', { c: conversationName(job.conversation, titles) })}</p>}
        <p class="small">
          <span class="schedule">{scheduleWords(job.schedule)}</span>
          {' · '}
          <span class="next-run">{job.next_run_at ? t('jobs.nextRun', { t: when(job.next_run_at) }) : t('jobs.noNextRun')}</span>
        </p>
        {job.name && <p class="small muted job-message">{job.message}</p>}
        <div class="last-run small">
          {job.last_run_at || status === 'running' ? (
            <>
              <span class={'badge' + (status === 'succeeded' ? ' on' : status === 'failed' || status === 'delivery_failed' ? ' status-error' : '')}>
                {t(statusKey(status))}
              </span>{' '}
              {job.last_run_at && <span class="muted">{t('jobs.lastRun', { t: when(job.last_run_at) })}</span>}
              <span class="muted run-counts">
                {' · '}
                {t('jobs.counts', { n: s.run_count ?? 0, ok: s.success_count ?? 0, bad: (s.failure_count ?? 0) + (s.delivery_failure_count ?? 0) })}
              </span>
            </>
          ) : (
            <span class="muted">{t('jobs.neverRun')}</span>
          )}
        </div>
        <ErrorNote error={job.last_error} class="last-error" />
        {job.last_output && (
          <details class="last-output" open={status !== 'running'}>
            <summary>{t('jobs.result')}</summary>
            <pre class="code small">{job.last_output}</pre>
          </details>
        )}
        <ErrorNote error={error} />
      </div>
      <div class="actions">
        <button type="button" class="small" disabled={busy || status === 'running'} aria-label={`${t('jobs.runNow')} ${title}`}
          onClick={() => act(() => call('WorkJobService', 'RunWorkJobNow', job.id))}>{t('jobs.runNow')}</button>
        {job.enabled ? (
          <button type="button" class="small" disabled={busy} aria-label={`${t('jobs.pause')} ${title}`}
            onClick={() => act(() => call('WorkJobService', 'SetWorkJobEnabled', job.id, false))}>{t('jobs.pause')}</button>
        ) : (
          <button type="button" class="small" disabled={busy} aria-label={`${t('jobs.resume')} ${title}`}
            onClick={() => act(() => call('WorkJobService', 'SetWorkJobEnabled', job.id, true))}>{t('jobs.resume')}</button>
        )}
        {confirming ? (
          <>
            <button type="button" class="small danger" disabled={busy} aria-label={`${t('jobs.confirmDelete')} ${title}`}
              onClick={() => act(async () => { await call('WorkJobService', 'RemoveWorkJob', job.id); return undefined; })}>{t('jobs.confirmDelete')}</button>
            <button type="button" class="small" onClick={() => setConfirming(false)} aria-label={`${t('common.cancel')} ${title}`}>{t('common.cancel')}</button>
          </>
        ) : (
          <button type="button" class="small danger" aria-label={`${t('common.delete')} ${title}`} onClick={() => setConfirming(true)}>{t('common.delete')}</button>
        )}
      </div>
    </li>
  );
}

type Field = 'message' | 'every' | 'cron' | 'timezone' | 'at' | 'form';

// The field a refusal of the job service is about, by its words.
function fieldOf(message: string): Field {
  if (/message/.test(message)) return 'message';
  if (/every interval/.test(message)) return 'every';
  if (/timezone/.test(message)) return 'timezone';
  if (/cron/.test(message) && /expression|fields/.test(message)) return 'cron';
  if (/at schedule/.test(message)) return 'at';
  return 'form';
}

function NewJob({ onCreated }: { onCreated: (j: Job) => void }) {
  const [name, setName] = useState('');
  const [message, setMessage] = useState('');
  const [kind, setKind] = useState<Kind>('every');
  const [every, setEvery] = useState('24h');
  const [cronExpr, setCronExpr] = useState('0 9 * * *');
  const [timezone, setTimezone] = useState('');
  const [at, setAt] = useState('');
  const [error, setError] = useState<{ field: Field; error: CallError } | null>(null);
  const [busy, setBusy] = useState(false);
  const fail = (field: Field, text: string) => setError({ field, error: new CallError(text) });
  const submit = async () => {
    setError(null);
    if (!message.trim()) return fail('message', t('jobs.emptyMessage'));
    const input: Record<string, string> = { name: name.trim(), message: message.trim(), kind };
    if (kind === 'every') {
      if (!every.trim()) return fail('every', t('jobs.emptyEvery'));
      input.every = every.trim();
    } else if (kind === 'cron') {
      if (!cronExpr.trim()) return fail('cron', t('jobs.emptyCron'));
      input.cron_expr = cronExpr.trim();
      if (timezone.trim()) input.timezone = timezone.trim();
    } else {
      const moment = at ? new Date(at) : null;
      if (!moment || isNaN(moment.getTime())) return fail('at', t('jobs.emptyAt'));
      input.at = moment.toISOString();
    }
    setBusy(true);
    try {
      const job = await call('WorkJobService', 'CreateWorkJob', input);
      setName('');
      setMessage('');
      onCreated(job);
    } catch (e) {
      const err = toCallError(e);
      setError({ field: fieldOf(err.message), error: err });
    }
    setBusy(false);
  };
  const errorAt = (f: Field) => (error && error.field === f ? error.error : null);
  const invalid = (f: Field) => (errorAt(f) ? { 'aria-invalid': 'true' as const, 'aria-describedby': `job-${f}-error` } : {});
  return (
    <section class="card" aria-label={t('jobs.new')}>
      <h2>{t('jobs.new')}</h2>
      <form class="job-form" onSubmit={(e) => { e.preventDefault(); submit(); }}>
        <div class="field">
          <label for="job-name">{t('jobs.name')}</label>
          <input id="job-name" value={name} maxLength={256} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </div>
        <div class="field">
          <label for="job-message">{t('jobs.task')}</label>
          <textarea id="job-message" rows={3} value={message} {...invalid('message')} onInput={(e) => setMessage((e.target as HTMLTextAreaElement).value)} />
          <ErrorNote error={errorAt('message')} id="job-message-error" />
        </div>
        <div class="field">
          <label for="job-kind">{t('jobs.kind')}</label>
          <select id="job-kind" value={kind} onChange={(e) => { setKind((e.target as HTMLSelectElement).value as Kind); setError(null); }}>
            {KINDS.map((k) => <option value={k} key={k}>{t(('jobs.kind.' + k) as 'jobs.kind.every')}</option>)}
          </select>
        </div>
        {kind === 'every' && (
          <div class="field">
            <label for="job-every">{t('jobs.every')}</label>
            <input id="job-every" value={every} placeholder="30m, 2h, 24h" {...invalid('every')} onInput={(e) => setEvery((e.target as HTMLInputElement).value)} />
            <ErrorNote error={errorAt('every')} id="job-every-error" />
          </div>
        )}
        {kind === 'cron' && (
          <>
            <div class="field">
              <label for="job-cron">{t('jobs.cron')}</label>
              <input id="job-cron" value={cronExpr} placeholder="0 9 * * 1-5" {...invalid('cron')} onInput={(e) => setCronExpr((e.target as HTMLInputElement).value)} />
              <ErrorNote error={errorAt('cron')} id="job-cron-error" />
            </div>
            <div class="field">
              <label for="job-timezone">{t('jobs.timezone')}</label>
              <input id="job-timezone" value={timezone} placeholder={Intl.DateTimeFormat().resolvedOptions().timeZone} {...invalid('timezone')}
                onInput={(e) => setTimezone((e.target as HTMLInputElement).value)} />
              <ErrorNote error={errorAt('timezone')} id="job-timezone-error" />
            </div>
          </>
        )}
        {kind === 'at' && (
          <div class="field">
            <label for="job-at">{t('jobs.at')}</label>
            <input id="job-at" type="datetime-local" value={at} {...invalid('at')} onInput={(e) => setAt((e.target as HTMLInputElement).value)} />
            <ErrorNote error={errorAt('at')} id="job-at-error" />
          </div>
        )}
        <ErrorNote error={errorAt('form')} id="job-form-error" />
        <button type="submit" class="primary" disabled={busy}>{t('jobs.create')}</button>
      </form>
    </section>
  );
}

// The service lists by id; the page shows the jobs in the order they were made.
function inOrder(list: Job[] | null | undefined): Job[] {
  const key = (j: Job) => (j.created_at ? Date.parse(j.created_at) : 0);
  return [...(list ?? [])].sort((a, b) => key(a) - key(b) || a.id.localeCompare(b.id));
}

export function Jobs() {
  // A run started here is followed closely; otherwise the list is read now and then.
  const [fast, setFast] = useState(false);
  const titles = useConversationTitles();
  const { value: jobs, error, setValue } = usePoll<Job[]>(
    () =>
      call('WorkJobService', 'ListWorkJobs').then((l) => {
        const list = inOrder(l);
        setFast(list.some((j) => j.last_status === 'running'));
        return list;
      }),
    fast ? 1000 : 5000,
    [fast],
  );
  const reload = () =>
    call('WorkJobService', 'ListWorkJobs').then(
      (l) => {
        const list = inOrder(l);
        setValue(list);
        setFast(list.some((j) => j.last_status === 'running'));
      },
      () => undefined,
    );
  // A changed job takes its place at once; the next read brings the rest.
  const changed = (j?: Job) => {
    if (j && jobs) setValue(jobs.map((x) => (x.id === j.id ? j : x)));
    reload();
  };
  return (
    <div class="grid models-page">
      <section class="card" aria-label={t('nav.jobs')}>
        <h2>{t('nav.jobs')}</h2>
        <ErrorNote error={error ? toCallError(error) : null} />
        {jobs && jobs.length === 0 && <p class="muted">{t('jobs.none')}</p>}
        <ul class="rows" id="jobs">
          {(jobs ?? []).map((j) => <JobRow job={j} key={j.id} onChanged={changed} titles={titles} />)}
        </ul>
      </section>
      <div class="side">
        <NewJob onCreated={(j) => { setValue([...(jobs ?? []).filter((x) => x.id !== j.id), j]); reload(); }} />
      </div>
    </div>
  );
}
