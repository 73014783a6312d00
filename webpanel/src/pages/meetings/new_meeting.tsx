// A new meeting: the audio check (devices, levels, the tone and the
// microphone sample, confirm), then its title, participants and note.
import { useEffect, useState } from 'preact/hooks';
import { call, toCallError } from '../../bridge/client';
import { AudioPreflight as Preflight, MeetingDetail as Detail, Participant } from '../../bridge/results';
import { useAction } from '../../ui/action';
import { ErrorNote } from '../../ui/common';
import { t } from '../../ui/i18n';
import { installedModels, useKept } from '../../bridge/live';
import { DevicePicker, Level, useDevices } from './audio';
import { useAsrModel } from './people';

// The audio check, then the new meeting's title, participants and note.
export function NewMeeting({ participants, onStarted }: { participants: Participant[]; onStarted: (d: Detail) => void }) {
  const { mics, speakers, error: devError } = useDevices();
  const [mic, setMic] = useState('');
  const [speaker, setSpeaker] = useState('');
  const [check, setCheck] = useState<Preflight | null>(null);
  const [played, setPlayed] = useState({ tone: false, sample: false });
  const [title, setTitle] = useState('');
  const [note, setNote] = useState('');
  const [chosen, setChosen] = useState<string[]>([]);
  const [starting, setStarting] = useState(false);
  // Without its speech model a meeting cannot start: say so beside the button.
  const asr = useAsrModel();
  const { value: installed } = useKept(installedModels);
  const noStart =
    asr === '' ? t('words.disabled.noAsr')
      : asr && installed && !installed.some((m) => m.name === asr) ? t('words.disabled.asrMissing', { n: asr })
        : '';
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
      <button type="button" class="primary" id="meet-start" disabled={starting || !!noStart} onClick={start} aria-describedby={noStart ? 'meet-start-why' : undefined}>
        {starting ? t('meet.starting') : t('meet.start')}
      </button>
      {noStart && <p class="small disabled-reason" id="meet-start-why">{noStart}</p>}
    </section>
  );
}

export function ParticipantChoice({ participants, chosen, onChange }: { participants: Participant[]; chosen: string[]; onChange: (ids: string[]) => void }) {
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
