// A model's download as the model events report it (progress, speed,
// bytes, time left), kept per model while the page shows.
import { useEffect, useState } from 'preact/hooks';
import { onBus } from '../../bridge/client';
import { Progress } from '../../ui/common';
import { bytes, duration, percent } from '../../ui/format';
import { t } from '../../ui/i18n';


export interface Download {
  progress: number;
  speed: number;
  done: number;
  total: number;
  stage: string;
}

export function useDownloads() {
  const [downloads, setDownloads] = useState<Record<string, Download>>({});
  useEffect(
    () =>
      onBus((ev) => {
        const name = String(ev.data.model_name ?? '');
        if (!name) return;
        setDownloads((all) => {
          const next = { ...all };
          if (ev.type === 'model_downloaded') {
            const d = ev.data;
            next[name] = {
              progress: Number(d.progress ?? 0),
              speed: Number(d.speed ?? 0),
              done: Number(d.downloaded_bytes ?? all[name]?.done ?? 0),
              total: Number(d.total_bytes ?? all[name]?.total ?? 0),
              stage: 'downloading',
            };
          } else if (ev.type === 'model_installing') {
            next[name] = { ...(all[name] ?? { speed: 0, done: 0, total: 0 }), progress: Number(ev.data.progress ?? 0), stage: String(ev.data.stage ?? '') };
          } else {
            delete next[name];
          }
          return next;
        });
      }, ['model_downloaded', 'model_installing', 'model_installed', 'model_error', 'model_uninstalled']),
    [],
  );
  return downloads;
}

export function DownloadLine({ d, label }: { d: Download; label: string }) {
  const left = d.speed > 0 && d.total > d.done ? (d.total - d.done) / d.speed : -1;
  return (
    <div class="download" data-stage={d.stage}>
      <Progress value={d.progress} label={label} />
      <span class="small">
        {percent(d.progress)}
        {d.total > 0 && ` · ${bytes(d.done)} / ${bytes(d.total)}`}
        {d.speed > 0 && ` · ${bytes(d.speed)}/s`}
        {left >= 0 && ` · ${t('models.remaining', { t: duration(left) })}`}
      </span>
    </div>
  );
}

// An action shown but not offered, with the reason beside it.
