// Sizes, speeds and durations as a person reads them.
export function bytes(n: number | undefined): string {
  if (!n || n < 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  let v = n;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return (i === 0 ? v.toFixed(0) : v.toFixed(v < 10 ? 1 : 0)) + ' ' + units[i];
}

export function duration(seconds: number): string {
  if (!isFinite(seconds) || seconds < 0) return '';
  const s = Math.round(seconds);
  if (s < 60) return s + ' s';
  if (s < 3600) return Math.floor(s / 60) + ' min ' + (s % 60) + ' s';
  return Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min';
}

export function percent(p: number | undefined): string {
  const v = Math.round(p ?? 0);
  // A figure that is no number is unknown, shown as the pages show one.
  if (Number.isNaN(v)) return '—';
  return Math.max(0, Math.min(100, v)) + '%';
}
