// Meetings: the list, the audio check before a meeting (devices, levels,
// confirm), a meeting's page with its controls (pause, resume, stop, other
// devices), the live transcript as it streams (interim text greyed, final
// segments with their times), participants and metadata, the notes as they
// are generated, the merged recording and deletion. What the service says
// unprompted comes as "meeting:event" messages.
import { useEffect, useRef, useState } from 'preact/hooks';
import { call, CallError, onBus, onReopened, onServiceEvent, toCallError } from '../../bridge/client';
import { EVENTS } from '../../bridge/names';
import { at, record } from '../../bridge/payload';
import {
  AudioDevice as Device,
  AudioPreflight as Preflight,
  MeetingDetail as Detail,
  MeetingNotes as Notes,
  MeetingRecord,
  NotesModel,
  Participant,
  TranscriptSegment as Segment,
} from '../../bridge/results';
import { Markdown } from '../../chat/markdown';
import { useAction } from '../../ui/action';
import { ErrorNote } from '../../ui/common';
import { lang, t, TextKey } from '../../ui/i18n';
import '../areas.css';

// The transcript holds the mixed source when it has one; a meeting recorded
// without the mix shows what it has.
const SHOWN_SOURCES = ['mix', 'clean_mic', 'mic', 'speaker'];

export function clock(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds || 0));
  const mm = String(Math.floor(s / 60)).padStart(2, '0');
  const ss = String(s % 60).padStart(2, '0');
  return s >= 3600 ? `${Math.floor(s / 3600)}:${mm.slice(-2)}:${ss}` : `${mm}:${ss}`;
}

function shownSource(segments: Segment[]): string {
  for (const s of SHOWN_SOURCES) if (segments.some((x) => x.source === s)) return s;
  return 'mix';
}

function segmentKey(s: Segment): string {
  return s.source + '/' + (s.segment_id || String(s.sequence));
}

// Final segments in order, one per key (a later update replaces an earlier one).
function mergeSegment(list: Segment[], s: Segment): Segment[] {
  const key = segmentKey(s);
  const next = list.filter((x) => segmentKey(x) !== key);
  next.push(s);
  next.sort((a, b) => a.sequence - b.sequence || a.start_time_seconds - b.start_time_seconds);
  return next;
}

function Level({ value, label }: { value: number; label: string }) {
  // Levels come as 0..1 of full scale; the bar is in dB from -60 to 0.
  const db = value > 0 ? 20 * Math.log10(value) : -60;
  const pct = Math.max(0, Math.min(100, ((db + 60) / 60) * 100));
  return (
    <div class="level" role="meter" aria-label={label} aria-valuemin={0} aria-valuemax={1} aria-valuenow={Number(value.toFixed(3))}>
      <span class="small muted">{label}</span>
      <div class="progress">
        <div class="progress-fill" style={{ width: pct.toFixed(0) + '%' }} />
      </div>
    </div>
  );
}

function useDevices() {
  const [mics, setMics] = useState<Device[]>([]);
  const [speakers, setSpeakers] = useState<Device[]>([]);
  const [error, setError] = useState<CallError | null>(null);
  useEffect(() => {
    call('MeetingService', 'ListAudioDevices').then(
      (l) => {
        setMics(Array.isArray(l?.microphones) ? l.microphones : []);
        setSpeakers(Array.isArray(l?.speakers) ? l.speakers : []);
      },
      (e) => setError(toCallError(e)),
    );
  }, []);
  return { mics, speakers, error };
}

function DevicePicker({ id, label, devices, value, onChange }: { id: string; label: string; devices: Device[]; value: string; onChange: (v: string) => void }) {
  return (
    <label class="field" for={id}>
      <span>{label}</span>
      <select id={id} value={value} onChange={(e) => onChange((e.target as HTMLSelectElement).value)}>
        <option value="">{t('meet.defaultDevice')}</option>
        {devices.map((d) => (
          <option value={d.id} key={d.id}>
            {d.name || d.id}
            {d.is_default ? ' ★' : ''}
          </option>
        ))}
      </select>
    </label>
  );
}

// The audio check, then the new meeting's title, participants and note.
function NewMeeting({ participants, onStarted }: { participants: Participant[]; onStarted: (d: Detail) => void }) {
  const { mics, speakers, error: devError } = useDevices();
  const [mic, setMic] = useState('');
  const [speaker, setSpeaker] = useState('');
  const [check, setCheck] = useState<Preflight | null>(null);
  const [played, setPlayed] = useState({ tone: false, sample: false });
  const [title, setTitle] = useState('');
  const [note, setNote] = useState('');
  const [chosen, setChosen] = useState<string[]>([]);
  const [starting, setStarting] = useState(false);
  useEffect(() => {
    if (!check?.active) return;
    const timer = setInterval(() => {
      call('MeetingService', 'GetAudioPreflightState').then((s) => setCheck(s), () => undefined);
    }, 300);
    return () => clearInterval(timer);
  }, [check?.active]);
  useEffect(() => () => void call('MeetingService', 'StopAudioPreflight').catch(() => undefined), []);
  const { run: act, error } = useAction();
  const startCheck = () =>
    act(async () => {
      setPlayed({ tone: false, sample: false });
      setCheck(await call('MeetingService', 'StartAudioPreflight', { mic_device_id: mic, speaker_device_id: speaker }));
    });
  const confirm = () =>
    act(async () => {
      try {
        setCheck(await call('MeetingService', 'ConfirmAudioPreflight'));
      } catch (e) {
        const err = toCallError(e);
        if (err.details && typeof err.details === 'object' && 'active' in err.details) setCheck(err.details as unknown as Preflight);
        throw err;
      }
    });
  const start = () =>
    act(async () => {
      setStarting(true);
      try {
        await call('MeetingService', 'StopAudioPreflight').catch(() => undefined);
        const detail = await call('MeetingService', 'StartMeeting', {
          title: title.trim(),
          participant_ids: chosen,
          note,
          capture: { enabled: true, sources: ['mic', 'speaker', 'mix'], mic_device_id: mic, speaker_device_id: speaker },
        });
        onStarted(detail);
      } finally {
        setStarting(false);
      }
    });
  return (
    <section class="card new-meeting" aria-label={t('meet.new')}>
      <h2>{t('meet.new')}</h2>
      <ErrorNote error={devError} />
      <div class="grid2">
        <DevicePicker id="meet-mic" label={t('meet.mic')} devices={mics} value={mic} onChange={setMic} />
        <DevicePicker id="meet-speaker" label={t('meet.speaker')} devices={speakers} value={speaker} onChange={setSpeaker} />
      </div>
      <h3>{t('meet.audioCheck')}</h3>
      <div class="audio-check" data-active={check?.active ? 'true' : 'false'} data-passed={check?.passed ? 'true' : 'false'}>
        {check?.active && (
          <div class="meters">
            <Level label={t('meet.micLevel')} value={check.mic_peak} />
            <Level label={t('meet.speakerLevel')} value={check.speaker_peak} />
          </div>
        )}
        {check?.message && <p class="small muted">{check.message}</p>}
        {check?.passed && <p class="saved">{t('meet.checkPassed')}</p>}
        <div class="actions left">
          <button type="button" onClick={startCheck}>{check?.active ? t('meet.checkAgain') : t('meet.checkStart')}</button>
          <button type="button" disabled={!check?.active} onClick={() => act(async () => { await call('MeetingService', 'PlayAudioPreflightTone'); setPlayed((p) => ({ ...p, tone: true })); })}>
            {t('meet.playTone')}
          </button>
          <button type="button" disabled={!check?.active || !check.sample_ready} onClick={() => act(async () => { await call('MeetingService', 'PlayAudioPreflightMicSample'); setPlayed((p) => ({ ...p, sample: true })); })}>
            {t('meet.playSample')}
          </button>
          <button type="button" disabled={!check?.active || !played.tone || !played.sample} onClick={confirm}>
            {t('meet.checkConfirm')}
          </button>
        </div>
      </div>
      <h3>{t('meet.details')}</h3>
      <label class="field" for="meet-title">
        <span>{t('meet.title')}</span>
        <input id="meet-title" value={title} maxLength={200} placeholder={t('meet.titleHint')} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
      </label>
      <ParticipantChoice participants={participants} chosen={chosen} onChange={setChosen} />
      <label class="field" for="meet-note">
        <span>{t('meet.note')}</span>
        <textarea id="meet-note" rows={2} maxLength={4000} value={note} onInput={(e) => setNote((e.target as HTMLTextAreaElement).value)} />
      </label>
      <ErrorNote error={error} id="meet-start-error" />
      <button type="button" class="primary" id="meet-start" disabled={starting} onClick={start}>
        {starting ? t('meet.starting') : t('meet.start')}
      </button>
    </section>
  );
}

function ParticipantChoice({ participants, chosen, onChange }: { participants: Participant[]; chosen: string[]; onChange: (ids: string[]) => void }) {
  if (participants.length === 0) return <p class="small muted">{t('meet.noParticipants')}</p>;
  return (
    <fieldset class="participants">
      <legend>{t('meet.participants')}</legend>
      {participants.map((p) => (
        <label class="check" key={p.id}>
          <input
            type="checkbox"
            checked={chosen.includes(p.id)}
            onChange={(e) => onChange((e.target as HTMLInputElement).checked ? [...chosen, p.id] : chosen.filter((x) => x !== p.id))}
          />
          {p.name}
          {p.role && <span class="muted small"> · {p.role}</span>}
        </label>
      ))}
    </fieldset>
  );
}

// The address book of people who take part in meetings.
function People({ participants, reload }: { participants: Participant[]; reload: () => void }) {
  const [name, setName] = useState('');
  const [role, setRole] = useState('');
  const [error, setError] = useState<CallError | null>(null);
  const add = async (e: Event) => {
    e.preventDefault();
    setError(null);
    try {
      await call('MeetingService', 'UpsertParticipant', { name: name.trim(), role: role.trim() });
      setName('');
      setRole('');
      reload();
    } catch (err) {
      setError(toCallError(err));
    }
  };
  const remove = async (id: string) => {
    try {
      await call('MeetingService', 'DeleteParticipant', id);
      reload();
    } catch (err) {
      setError(toCallError(err));
    }
  };
  return (
    <section class="card" aria-label={t('meet.people')}>
      <h2>{t('meet.people')}</h2>
      <ul class="rows">
        {participants.map((p) => (
          <li class="row" key={p.id}>
            <span>
              {p.name}
              {p.role && <span class="muted small"> · {p.role}</span>}
            </span>
            <button type="button" class="small danger" aria-label={t('meet.removePerson', { n: p.name })} onClick={() => remove(p.id)}>
              {t('common.delete')}
            </button>
          </li>
        ))}
      </ul>
      <form class="inline-form" onSubmit={add}>
        <input aria-label={t('meet.personName')} placeholder={t('meet.personName')} value={name} maxLength={100} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        <input aria-label={t('meet.personRole')} placeholder={t('meet.personRole')} value={role} maxLength={100} onInput={(e) => setRole((e.target as HTMLInputElement).value)} />
        <button type="submit" disabled={!name.trim()}>{t('meet.addPerson')}</button>
      </form>
      <ErrorNote error={error} />
    </section>
  );
}

// The models the meetings use and the speech language.
function MeetingSettings() {
  const [form, setForm] = useState({ asr_model_name: '', summary_model_name: '', asr_language: '' });
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState<CallError | null>(null);
  // The model the notes go to, asked of the service before anything is sent.
  const [notesModel, setNotesModel] = useState<NotesModel | null>(null);
  const [notesModelError, setNotesModelError] = useState<CallError | null>(null);
  const loadNotesModel = () =>
    call('MeetingService', 'GetMeetingNotesModel').then(
      (m) => {
        setNotesModel(m);
        setNotesModelError(null);
      },
      (e) => {
        setNotesModel(null);
        setNotesModelError(toCallError(e));
      },
    );
  useEffect(() => {
    call('MeetingService', 'GetMeetingSettings').then(
      (s) => {
        // Never saved: the speech language is the panel's, not the service's built-in default.
        const fresh = !s?.updated_at;
        const language = fresh ? lang : s?.asr_language ?? '';
        setForm({ asr_model_name: s?.asr_model_name ?? '', summary_model_name: s?.summary_model_name ?? '', asr_language: language });
        if (fresh && s?.asr_language !== language) call('MeetingService', 'UpdateMeetingSettings', { asr_language: language }).catch((e) => setError(toCallError(e)));
      },
      (e) => setError(toCallError(e)),
    );
    loadNotesModel();
    return onBus(() => loadNotesModel(), ['model_installed', 'model_uninstalled', 'model_state_changed']);
  }, []);
  const save = async (e: Event) => {
    e.preventDefault();
    setError(null);
    setSaved(false);
    try {
      await call('MeetingService', 'UpdateMeetingSettings', form);
      setSaved(true);
      loadNotesModel();
    } catch (err) {
      setError(toCallError(err));
    }
  };
  const field = (key: keyof typeof form, label: string) => (
    <label class="field" for={'meet-set-' + key}>
      <span>{label}</span>
      <input id={'meet-set-' + key} value={form[key]} maxLength={200} onInput={(e) => setForm({ ...form, [key]: (e.target as HTMLInputElement).value })} />
    </label>
  );
  return (
    <section class="card" aria-label={t('meet.settings')}>
      <h2>{t('meet.settings')}</h2>
      <form onSubmit={save}>
        {field('asr_model_name', t('meet.asrModel'))}
        {field('summary_model_name', t('meet.notesModel'))}
        {!form.summary_model_name.trim() && notesModel?.automatic && (
          <p class="muted small" id="meet-notes-model">
            {t(notesModel.running ? 'meet.autoModel' : 'meet.autoModelIdle', { name: notesModel.model_name })}
          </p>
        )}
        {!form.summary_model_name.trim() && <ErrorNote error={notesModelError} id="meet-notes-model-error" />}
        {field('asr_language', t('meet.language'))}
        <button type="submit" id="meet-settings-save">{t('common.save')}</button>
        {saved && <span class="saved"> {t('common.saved')}</span>}
      </form>
      <ErrorNote error={error} />
    </section>
  );
}

// One meeting: controls while it records, the transcript, the metadata, the notes and the recording.
function MeetingView({ id, participants, onGone }: { id: string; participants: Participant[]; onGone: () => void }) {
  const [detail, setDetail] = useState<Detail | null>(null);
  const [finals, setFinals] = useState<Segment[]>([]);
  const [interim, setInterim] = useState<Record<string, Segment>>({});
  const [levels, setLevels] = useState<Record<string, number>>({});
  const [warning, setWarning] = useState('');
  const [notes, setNotes] = useState<Notes | null>(null);
  // Counts the notes' own events: a generation's first answer is older than
  // any event that overtook it, and must not undo what the events showed.
  const notesEvents = useRef(0);
  const [notesError, setNotesError] = useState<CallError | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const load = () =>
    call('MeetingService', 'GetMeeting', id).then(
      (d) => {
        setDetail(d);
        setFinals((d.transcripts ?? []).filter((s) => s.is_final).sort((a, b) => a.sequence - b.sequence));
        setNotes(d.summary);
      },
      (e) => setError(toCallError(e)),
    );
  useEffect(() => {
    setDetail(null);
    setFinals([]);
    setInterim({});
    setNotes(null);
    setWarning('');
    load();
    // Events sent while the stream was broken are lost: the stored meeting
    // is what the page shows again.
    const offReopened = onReopened(() => {
      notesEvents.current++;
      load();
    });
    const offEvents = onServiceEvent(EVENTS.meeting, (message, data) => {
      const mine = (data.meeting_id ?? at(data, 'delta', 'meeting_id') ?? at(data, 'summary', 'meeting_id') ?? at(data, 'meeting', 'record', 'id')) === id;
      if (!mine) return;
      if (message === 'meeting.transcript.delta') {
        const stored = record<Segment>(data, 'segment');
        const seg = stored ?? record<Segment>(data, 'delta');
        if (!seg || typeof seg.text !== 'string') return;
        const src = seg.source || 'mix';
        if (seg.is_final && stored) {
          const d = record(data, 'delta') ?? {};
          // A replacing update stands for the stored rows of its range.
          const replaced = (x: Segment) =>
            d.operation === 'replace' && x.source === stored.source && x.sequence >= Number(d.replace_from_sequence) && x.sequence <= Number(d.replace_to_sequence);
          setFinals((list) => mergeSegment(list.filter((x) => !replaced(x)), stored));
          setInterim((m) => {
            const next = { ...m };
            delete next[src];
            return next;
          });
        } else {
          setInterim((m) => ({ ...m, [src]: seg }));
        }
      } else if (message === 'meeting.audio.warning') {
        setWarning(String(data.error ?? ''));
      } else if (message === 'meeting.audio.level') {
        setLevels((l) => ({ ...l, [String(data.source)]: Number(data.level_peak) || 0 }));
      } else if (message === 'meeting.summary.delta') {
        notesEvents.current++;
        const summary = record<Notes>(data, 'summary');
        if (summary) setNotes(summary);
      } else if (message === 'meeting.error') {
        const err = data.error;
        notesEvents.current++;
        const summary = record<Notes>(data, 'summary');
        if (data.generation_id !== undefined && summary) setNotes(summary);
        setNotesError(new CallError(typeof err === 'string' ? err : String(at(err, 'message') ?? ''), typeof err === 'object' ? String(at(err, 'code') ?? '') : ''));
      } else if (message === 'meeting.stopped' || message === 'meeting.started' || message === 'meeting.metadata.updated') {
        load();
      }
    });
    return () => {
      offReopened();
      offEvents();
    };
  }, [id]);
  const { run, error, setError, busy } = useAction(undefined, true);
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
  const source = shownSource(finals);
  const shown = finals.filter((s) => s.source === source);
  const pending = interim[source] ?? Object.values(interim)[0];
  const generating = notes?.status === 'generating';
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
      {live && (
        <div class="meeting-controls">
          <div class="meters">
            <Level label={t('meet.micLevel')} value={levels.mic ?? 0} />
            <Level label={t('meet.speakerLevel')} value={levels.speaker ?? 0} />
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
          {warning && (
            <p class="small error" role="status">
              {warning}
            </p>
          )}
          <SwitchDevices id={r.id} />
        </div>
      )}
      <h3>{t('meet.transcript')}</h3>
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
          <div class="notes" data-status={notes?.status ?? ''}>
            <div class="actions left">
              <button
                type="button"
                id="meet-notes"
                disabled={generating || busy}
                onClick={async () => {
                  setNotesError(null);
                  const seen = notesEvents.current;
                  try {
                    const begun = await call('MeetingService', 'GenerateSummaryWithOptions', { meeting_id: r.id, locale: lang === 'zh' ? 'zh-CN' : 'en-US' });
                    if (notesEvents.current === seen) setNotes(begun);
                  } catch (e) {
                    setNotesError(toCallError(e));
                  }
                }}
              >
                {notes?.content ? t('meet.notesAgain') : t('meet.notesMake')}
              </button>
              {generating && (
                <button type="button" onClick={() => call('MeetingService', 'CancelSummary', r.id).catch((e) => setNotesError(toCallError(e)))}>
                  {t('common.cancel')}
                </button>
              )}
            </div>
            {generating && (
              <p class="muted small" role="status">
                {t('meet.notesWriting', { n: (notes?.draft_content ?? '').length })}
              </p>
            )}
            <ErrorNote error={notesError} id="meet-notes-error" />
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
          <div class="confirm">
            {confirmDelete ? (
              <>
                <span>{t('meet.confirmDelete', { n: r.title })}</span>
                <button type="button" class="danger" onClick={() => act(async () => { await call('MeetingService', 'DeleteMeeting', r.id); onGone(); })}>
                  {t('common.delete')}
                </button>
                <button type="button" onClick={() => setConfirmDelete(false)}>{t('common.cancel')}</button>
              </>
            ) : (
              <button type="button" class="danger" onClick={() => setConfirmDelete(true)}>{t('meet.delete')}</button>
            )}
          </div>
        </>
      )}
    </section>
  );
}

function SwitchDevices({ id }: { id: string }) {
  const { mics, speakers } = useDevices();
  const [mic, setMic] = useState('');
  const [speaker, setSpeaker] = useState('');
  const [error, setError] = useState<CallError | null>(null);
  const [done, setDone] = useState(false);
  return (
    <details class="switch-devices">
      <summary>{t('meet.switch')}</summary>
      <div class="grid2">
        <DevicePicker id="meet-switch-mic" label={t('meet.mic')} devices={mics} value={mic} onChange={setMic} />
        <DevicePicker id="meet-switch-speaker" label={t('meet.speaker')} devices={speakers} value={speaker} onChange={setSpeaker} />
      </div>
      <button
        type="button"
        onClick={async () => {
          setError(null);
          setDone(false);
          try {
            await call('MeetingService', 'SwitchAudioDevices', { meeting_id: id, mic_device_id: mic, speaker_device_id: speaker });
            setDone(true);
          } catch (e) {
            setError(toCallError(e));
          }
        }}
      >
        {t('meet.switchNow')}
      </button>
      {done && <span class="saved"> {t('common.saved')}</span>}
      <ErrorNote error={error} />
    </details>
  );
}

function Metadata({ detail, participants, onSaved }: { detail: Detail; participants: Participant[]; onSaved: () => void }) {
  const r = detail.record;
  const [title, setTitle] = useState(r.title);
  const [note, setNote] = useState(r.note);
  const [chosen, setChosen] = useState<string[]>((detail.participants ?? []).map((p) => p.id));
  const [error, setError] = useState<CallError | null>(null);
  const [saved, setSaved] = useState(false);
  useEffect(() => {
    setTitle(r.title);
    setNote(r.note);
    setChosen((detail.participants ?? []).map((p) => p.id));
  }, [r.id, r.updated_at]);
  return (
    <details class="metadata">
      <summary>{t('meet.details')}</summary>
      <label class="field" for="meet-edit-title">
        <span>{t('meet.title')}</span>
        <input id="meet-edit-title" value={title} maxLength={200} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
      </label>
      <ParticipantChoice participants={participants} chosen={chosen} onChange={setChosen} />
      <label class="field" for="meet-edit-note">
        <span>{t('meet.note')}</span>
        <textarea id="meet-edit-note" rows={2} maxLength={4000} value={note} onInput={(e) => setNote((e.target as HTMLTextAreaElement).value)} />
      </label>
      <button
        type="button"
        onClick={async () => {
          setError(null);
          setSaved(false);
          try {
            await call('MeetingService', 'UpdateMeetingMetadata', { meeting_id: r.id, title: title.trim(), participant_ids: chosen, note });
            setSaved(true);
            onSaved();
          } catch (e) {
            setError(toCallError(e));
          }
        }}
      >
        {t('common.save')}
      </button>
      {saved && <span class="saved"> {t('common.saved')}</span>}
      <ErrorNote error={error} />
    </details>
  );
}

export function Meetings() {
  const [list, setList] = useState<MeetingRecord[]>([]);
  const [total, setTotal] = useState(0);
  const [query, setQuery] = useState('');
  const [open, setOpen] = useState<string | null>(null);
  const [participants, setParticipants] = useState<Participant[]>([]);
  const [error, setError] = useState<CallError | null>(null);
  const queryRef = useRef(query);
  queryRef.current = query;
  const reload = () =>
    call('MeetingService', 'ListMeetings', { query: queryRef.current.trim(), limit: 100 }).then(
      (r) => {
        setList(Array.isArray(r?.items) ? r.items : []);
        setTotal(Number(r?.total) || 0);
        setError(null);
      },
      (e) => setError(toCallError(e)),
    );
  const reloadPeople = () =>
    call('MeetingService', 'ListParticipants').then((p) => setParticipants(Array.isArray(p) ? p : []), (e) => setError(toCallError(e)));
  useEffect(() => {
    reload();
    reloadPeople();
    return onServiceEvent(EVENTS.meeting, (message) => {
      if (message === 'meeting.started' || message === 'meeting.stopped' || message === 'meeting.metadata.updated') reload();
    });
  }, []);
  useEffect(() => {
    const timer = setTimeout(reload, 250);
    return () => clearTimeout(timer);
  }, [query]);
  return (
    <div class="meetings-page">
      <div class="side">
        <section class="card" aria-label={t('nav.meetings')}>
          <div class="threads-head">
            <h2>{t('nav.meetings')}</h2>
            <button type="button" class="primary small" onClick={() => setOpen(null)}>{t('meet.new')}</button>
          </div>
          <input type="search" aria-label={t('meet.search')} placeholder={t('meet.search')} value={query} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
          <ErrorNote error={error} />
          <ul class="rows meeting-list">
            {list.map((m) => (
              <li class="thread" key={m.id} data-meeting={m.id} aria-current={m.id === open ? 'true' : undefined}>
                <button type="button" class="thread-open" onClick={() => setOpen(m.id)}>
                  {m.title}
                </button>
                <span class="small muted">
                  {t(('meet.status.' + m.status) as TextKey) || m.status} · {new Date(m.started_at).toLocaleDateString(lang === 'zh' ? 'zh-CN' : 'en-US')}
                </span>
              </li>
            ))}
            {list.length === 0 && <li class="muted small">{t('meet.none')}</li>}
          </ul>
          {total > list.length && <p class="small muted">{t('meet.more', { n: total - list.length })}</p>}
        </section>
        <People participants={participants} reload={reloadPeople} />
        <MeetingSettings />
      </div>
      {open ? (
        <MeetingView
          id={open}
          participants={participants}
          onGone={() => {
            setOpen(null);
            reload();
          }}
        />
      ) : (
        <NewMeeting
          participants={participants}
          onStarted={(d) => {
            reload();
            setOpen(d.record.id);
          }}
        />
      )}
    </div>
  );
}
