// A scheduled job's schedule as a person says it, for the work page's job
// tool step and the jobs page: "every 24h", "every day at 09:00 (Asia/Shanghai)",
// "once at ...", and the cron expression itself when it has no simpler words.
import { t } from '../ui/i18n';

export interface JobSchedule {
  kind?: string;
  at?: string;
  every?: string;
  every_ms?: number;
  cron_expr?: string;
  timezone?: string;
}

const DAYS = ['sun', 'mon', 'tue', 'wed', 'thu', 'fri', 'sat'] as const;

function clock(hour: string, minute: string): string {
  return hour.padStart(2, '0') + ':' + minute.padStart(2, '0');
}

// Words for the common five-field shapes: daily, weekly on some days, hourly.
function cronWords(expr: string): string {
  const f = expr.trim().split(/\s+/);
  if (f.length !== 5) return '';
  const [minute, hour, dom, month, dow] = f;
  const num = (s: string, max: number) => /^\d{1,2}$/.test(s) && Number(s) <= max;
  if (dom !== '*' || month !== '*' || !num(minute, 59)) return '';
  if (hour === '*' && dow === '*') return t('jobs.hourly', { m: minute.padStart(2, '0') });
  if (!num(hour, 23)) return '';
  const at = clock(hour, minute);
  if (dow === '*') return t('jobs.daily', { t: at });
  if (dow === '1-5') return t('jobs.weekdays', { t: at });
  const days = dow.split(',');
  if (!days.every((d) => /^[0-7]$/.test(d))) return '';
  const names = days.map((d) => t(('day.' + DAYS[Number(d) % 7]) as 'day.sun'));
  return t('jobs.weekly', { d: names.join(', '), t: at });
}

export function scheduleWords(s: JobSchedule | undefined | null): string {
  if (!s || typeof s !== 'object') return '';
  if (s.kind === 'every' && (s.every || s.every_ms)) return t('work.every', { d: String(s.every || s.every_ms + ' ms') });
  if (s.kind === 'cron' && s.cron_expr) {
    const words = cronWords(s.cron_expr) || t('work.cron', { e: s.cron_expr });
    return s.timezone ? words + ' (' + s.timezone + ')' : words;
  }
  if (s.at) {
    // A time that does not read as one is shown as it was written.
    const at = new Date(s.at);
    return t('work.once', { t: isNaN(at.getTime()) ? String(s.at) : at.toLocaleString() });
  }
  return String(s.kind ?? '');
}
