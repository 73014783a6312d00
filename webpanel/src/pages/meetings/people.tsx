// The meetings' side cards: the address book of people who take part, and
// the models the meetings use with the speech language.
import { useEffect, useState } from 'preact/hooks';
import { call, CallError, onBus, toCallError } from '../../bridge/client';
import { Kept, useKept } from '../../bridge/live';
import { NotesModel, Participant } from '../../bridge/results';
import { ErrorNote } from '../../ui/common';
import { lang, t } from '../../ui/i18n';

// The address book of people who take part in meetings.
export function People({ participants, reload }: { participants: Participant[]; reload: () => void }) {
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

// The speech model the settings name, as last read or saved: a new meeting
// cannot start without it.
const asrModel = new Kept<string>(() => call('MeetingService', 'GetMeetingSettings').then((s) => (s?.asr_model_name ?? '').trim()));

// After a save: nothing kept yet (its read failed or is on its way), the
// saved name is read again.
function tellAsrModel(name: string) {
  if (asrModel.value === null) void asrModel.refresh();
  else asrModel.update(() => name.trim());
}

// The name, "" when none is set, null until it is known.
export function useAsrModel(): string | null {
  return useKept(asrModel).value;
}

// The models the meetings use and the speech language.
export function MeetingSettings() {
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
        // A later visit reads the settings anew: the kept name follows (its first read is its own).
        asrModel.update(() => (s?.asr_model_name ?? '').trim());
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
      // A blank name keeps the one saved before.
      if (form.asr_model_name.trim()) tellAsrModel(form.asr_model_name);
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
