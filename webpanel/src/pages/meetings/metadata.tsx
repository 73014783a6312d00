// A meeting's title, participants and note, saved together.
import { useEffect, useState } from 'preact/hooks';
import { call, CallError, toCallError } from '../../bridge/client';
import { MeetingDetail as Detail, Participant } from '../../bridge/results';
import { ErrorNote } from '../../ui/common';
import { t } from '../../ui/i18n';
import { ParticipantChoice } from './new_meeting';

export function Metadata({ detail, participants, onSaved }: { detail: Detail; participants: Participant[]; onSaved: () => void }) {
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
