// Meetings: the list, the audio check before a meeting (devices, levels,
// confirm), a meeting's page with its controls (pause, resume, stop, other
// devices), the live transcript as it streams (interim text greyed, final
// segments with their times), participants and metadata, the notes as they
// are generated, the merged recording and deletion. What the service says
// unprompted comes as "meeting:event" messages.
import { useEffect, useRef, useState } from 'preact/hooks';
import { call, CallError, onServiceEvent, toCallError } from '../../bridge/client';
import { EVENTS } from '../../bridge/names';
import { MeetingRecord, Participant } from '../../bridge/results';
import { ErrorNote } from '../../ui/common';
import { lang, t, TextKey } from '../../ui/i18n';
import '../areas.css';
import { MeetingView } from './meeting';
import { NewMeeting } from './new_meeting';
import { MeetingSettings, People } from './people';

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
