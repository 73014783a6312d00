// One meeting: its controls while it records (levels, pause or resume,
// stop, other devices), the transcript as it streams (interim text greyed,
// final segments with their times), the metadata, and once it ended the
// recording, the notes as they are generated, and deletion.
import { MutableRef, useEffect, useRef, useState } from 'preact/hooks';
import { call, CallError, onReopened, onServiceEvent, toCallError } from '../../bridge/client';
import { EVENTS } from '../../bridge/names';
import { MeetingDetail as Detail, MeetingNotes as Notes, MeetingRecord, Participant } from '../../bridge/results';
import { Markdown } from '../../chat/markdown';
import { useAction } from '../../ui/action';
import { ErrorNote } from '../../ui/common';
import { lang, t, TextKey } from '../../ui/i18n';
import { Level, SwitchDevices } from './audio';
import { Metadata } from './metadata';
import { applyMeetingEvent, clock, eventIsFor, fromStored, LiveView, meetingError, NO_LIVE, NOTES_EVENTS, RELOADING, segmentKey, shownSource } from './transcript';

function Controls({ r, view, act, busy }: { r: MeetingRecord; view: LiveView; act: (fn: () => Promise<unknown>) => Promise<boolean>; busy: boolean }) {
  return (
    <div class="meeting-controls">
      <div class="meters">
        <Level label={t('meet.micLevel')} value={view.levels.mic ?? 0} />
        <Level label={t('meet.speakerLevel')} value={view.levels.speaker ?? 0} />
      </div>
      <div class="actions left">
        {r.status === 'recording' ? (
          <button type="button" disabled={busy} onClick={() => act(() => call('MeetingService', 'PauseRecording', r.id))}>{t('meet.pause')}</button>
        ) : (
          <button type="button" disabled={busy} onClick={() => act(() => call('MeetingService', 'ResumeRecording', r.id))}>{t('meet.resume')}</button>
        )}
        <button type="button" class="primary" id="meet-stop" disabled={busy} onClick={() => act(() => call('MeetingService', 'StopMeeting', r.id))}>
          {t('meet.stop')}
        </button>
      </div>
      {view.warning && (
        <p class="small error" role="status">
          {view.warning}
        </p>
      )}
      <SwitchDevices id={r.id} />
    </div>
  );
}

function Transcript({ view, live }: { view: LiveView; live: boolean }) {
  const source = shownSource(view.finals);
  const shown = view.finals.filter((s) => s.source === source);
  const pending = view.interim[source] ?? Object.values(view.interim)[0];
  return (
    <ol class="transcript" aria-live="polite">
      {shown.map((s) => (
        <li class="segment final" key={segmentKey(s)}>
          <time class="muted small">{clock(s.start_time_seconds)}</time> <span class="segment-text">{s.text}</span>
        </li>
      ))}
      {live && pending && pending.text.trim() !== '' && (
        <li class="segment interim">
          <span class="segment-text">{pending.text}</span>
        </li>
      )}
      {shown.length === 0 && !(live && pending) && <li class="muted small">{live ? t('meet.listening') : t('meet.noTranscript')}</li>}
    </ol>
  );
}

// The notes: make (or make again) and cancel, the draft while it is written, then the notes.
// notesEvents counts the notes' own events: a generation's first answer is
// older than any event that overtook it, and must not undo what they showed.
function NotesView({ r, notes, setNotes, notesEvents, error, setError, busy }: {
  r: MeetingRecord;
  notes: Notes | null;
  setNotes: (n: Notes) => void;
  notesEvents: MutableRef<number>;
  error: CallError | null;
  setError: (e: CallError | null) => void;
  busy: boolean;
}) {
  const generating = notes?.status === 'generating';
  const generate = async () => {
    setError(null);
    const seen = notesEvents.current;
    try {
      const begun = await call('MeetingService', 'GenerateSummaryWithOptions', { meeting_id: r.id, locale: lang === 'zh' ? 'zh-CN' : 'en-US' });
      if (notesEvents.current === seen) setNotes(begun);
    } catch (e) {
      setError(toCallError(e));
    }
  };
  return (
    <div class="notes" data-status={notes?.status ?? ''}>
      <div class="actions left">
        <button type="button" id="meet-notes" disabled={generating || busy} onClick={generate}>
          {notes?.content ? t('meet.notesAgain') : t('meet.notesMake')}
        </button>
        {generating && (
          <button type="button" onClick={() => call('MeetingService', 'CancelSummary', r.id).catch((e) => setError(toCallError(e)))}>
            {t('common.cancel')}
          </button>
        )}
      </div>
      {generating && (
        <p class="muted small" role="status">
          {t('meet.notesWriting', { n: (notes?.draft_content ?? '').length })}
        </p>
      )}
      <ErrorNote error={error} id="meet-notes-error" />
      {generating && notes?.draft_content ? (
        <div class="md draft">
          <Markdown text={notes.draft_content} />
        </div>
      ) : notes?.content ? (
        <div class="md notes-content">
          <Markdown text={notes.content} />
        </div>
      ) : null}
    </div>
  );
}

function Delete({ r, act, onGone }: { r: MeetingRecord; act: (fn: () => Promise<unknown>) => Promise<boolean>; onGone: () => void }) {
  const [confirm, setConfirm] = useState(false);
  return (
    <div class="confirm">
      {confirm ? (
        <>
          <span>{t('meet.confirmDelete', { n: r.title })}</span>
          <button type="button" class="danger" onClick={() => act(async () => { await call('MeetingService', 'DeleteMeeting', r.id); onGone(); })}>
            {t('common.delete')}
          </button>
          <button type="button" onClick={() => setConfirm(false)}>{t('common.cancel')}</button>
        </>
      ) : (
        <button type="button" class="danger" onClick={() => setConfirm(true)}>{t('meet.delete')}</button>
      )}
    </div>
  );
}

// The stored meeting and its live view, kept by the service's events; after
// a break in the event stream (events were lost) the stored meeting is read again.
function useMeeting(id: string, setError: (e: CallError | null) => void) {
  const [detail, setDetail] = useState<Detail | null>(null);
  const [view, setView] = useState<LiveView>(NO_LIVE);
  const notesEvents = useRef(0);
  const [notesError, setNotesError] = useState<CallError | null>(null);
  const load = () =>
    call('MeetingService', 'GetMeeting', id).then(
      (d) => {
        setDetail(d);
        setView((v) => fromStored(v, d));
      },
      (e) => setError(toCallError(e)),
    );
  useEffect(() => {
    setDetail(null);
    // The levels stay as they were until the new meeting's come.
    setView((v) => ({ ...NO_LIVE, levels: v.levels }));
    load();
    const offReopened = onReopened(() => {
      notesEvents.current++;
      load();
    });
    const offEvents = onServiceEvent(EVENTS.meeting, (message, data) => {
      if (!eventIsFor(id, data)) return;
      if (NOTES_EVENTS.includes(message)) notesEvents.current++;
      if (RELOADING.includes(message)) {
        load();
        return;
      }
      setView((v) => applyMeetingEvent(v, message, data));
      if (message === 'meeting.error') {
        const err = meetingError(data);
        setNotesError(new CallError(err.message, err.code));
      }
    });
    return () => {
      offReopened();
      offEvents();
    };
  }, [id]);
  const setNotes = (notes: Notes) => setView((v) => ({ ...v, notes }));
  return { detail, view, load, notesEvents, notesError, setNotesError, setNotes };
}

// One meeting: controls while it records, the transcript, the metadata, the notes and the recording.
export function MeetingView({ id, participants, onGone }: { id: string; participants: Participant[]; onGone: () => void }) {
  const { run, error, setError, busy } = useAction(undefined, true);
  const { detail, view, load, notesEvents, notesError, setNotesError, setNotes } = useMeeting(id, setError);
  const act = (fn: () => Promise<unknown>) =>
    run(async () => {
      await fn();
      await load();
    });
  if (!detail) {
    return (
      <section class="card meeting" aria-label={t('nav.meetings')}>
        <ErrorNote error={error} />
        {!error && <p class="muted">{t('common.loading')}</p>}
      </section>
    );
  }
  const r = detail.record;
  const live = r.status === 'recording' || r.status === 'paused';
  return (
    <section class="card meeting" aria-label={r.title} data-meeting={r.id} data-status={r.status}>
      <div class="threads-head">
        <h2>{r.title}</h2>
        <span class={'badge status-' + r.status}>{t(('meet.status.' + r.status) as TextKey) || r.status}</span>
      </div>
      <p class="small muted">
        {new Date(r.started_at).toLocaleString(lang === 'zh' ? 'zh-CN' : 'en-US')}
        {r.stopped_at ? ' – ' + new Date(r.stopped_at).toLocaleTimeString(lang === 'zh' ? 'zh-CN' : 'en-US') : ''}
      </p>
      <ErrorNote error={error} id="meet-error" />
      {live && <Controls r={r} view={view} act={act} busy={busy} />}
      <h3>{t('meet.transcript')}</h3>
      <Transcript view={view} live={live} />
      <Metadata detail={detail} participants={participants} onSaved={load} />
      {!live && r.merged_wav_path && (
        <>
          <h3>{t('meet.recording')}</h3>
          <audio controls preload="none" src={'/meeting-audio/' + encodeURIComponent(r.id)} aria-label={t('meet.recording')} />
        </>
      )}
      {!live && (
        <>
          <h3>{t('meet.notes')}</h3>
          <NotesView r={r} notes={view.notes} setNotes={setNotes} notesEvents={notesEvents} error={notesError} setError={setNotesError} busy={busy} />
          <Delete r={r} act={act} onGone={onGone} />
        </>
      )}
    </section>
  );
}
