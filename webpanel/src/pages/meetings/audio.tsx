// The audio pieces of the meetings: a level meter, the devices to record
// from, and the switch to other devices while a meeting records.
import { useEffect, useState } from 'preact/hooks';
import { call, CallError, toCallError } from '../../bridge/client';
import { AudioDevice as Device } from '../../bridge/results';
import { ErrorNote } from '../../ui/common';
import { t } from '../../ui/i18n';

export function Level({ value, label }: { value: number; label: string }) {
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

export function useDevices() {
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

export function DevicePicker({ id, label, devices, value, onChange }: { id: string; label: string; devices: Device[]; value: string; onChange: (v: string) => void }) {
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

export function SwitchDevices({ id }: { id: string }) {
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
