// A summary as the page shows it, and its export in the formats the export
// service renders.
import { useState } from 'preact/hooks';
import { call, CallError, toCallError } from '../../bridge/client';
import { Markdown } from '../../chat/markdown';
import { ErrorNote } from '../../ui/common';
import { fixedText } from '../../ui/words';
import { bytes } from '../../ui/format';
import { lang, t } from '../../ui/i18n';
import { DocInfo, SummaryResult } from './stream';

// Hands the browser a file to save as a download of its own.
function download(name: string, mime: string, content: string) {
  const url = URL.createObjectURL(new Blob([content], { type: mime + ';charset=utf-8' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  // The browser reads the address as the download starts; keep it a while for a slow one.
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

export function SummaryView({ result, doc }: { result: SummaryResult; doc: DocInfo | null }) {
  const [format, setFormat] = useState('markdown');
  const [saved, setSaved] = useState<{ name: string; bytes: number } | null>(null);
  const [error, setError] = useState<CallError | null>(null);
  const [busy, setBusy] = useState(false);
  const exportIt = async (e: Event) => {
    e.preventDefault();
    setError(null);
    setSaved(null);
    setBusy(true);
    try {
      const file = await call('SummaryExportService', 'ExportSummaryContent', {
        format,
        locale: lang === 'zh' ? 'zh-CN' : 'en-US',
        result,
        docInfo: doc,
      });
      const content = String(file?.content ?? '');
      const name = String(file?.file_name || 'summary.md');
      download(name, String(file?.mime_type || 'text/plain'), content);
      setSaved({ name, bytes: new TextEncoder().encode(content).length });
    } catch (err) {
      setError(toCallError(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="card summary-result" aria-label={t('sum.result')}>
      <h2>{t('sum.result')}</h2>
      {result.one_liner && <p class="one-liner">{fixedText(result.one_liner)}</p>}
      {(result.tldr ?? []).length > 0 && (
        <ul class="tldr">
          {result.tldr.map((x, i) => (
            <li key={i}>{x}</li>
          ))}
        </ul>
      )}
      {(result.detailed ?? []).map((s, i) => (
        <div class="md section" key={s.anchor || i} id={s.anchor}>
          <h3>{s.heading ? fixedText(s.heading) : t('sum.untitled')}</h3>
          <Markdown text={s.body} />
        </div>
      ))}
      {(result.keywords ?? []).length > 0 && (
        <p class="keywords">
          {result.keywords.map((k) => (
            <span class="badge" key={k.term}>
              {k.term}
            </span>
          ))}
        </p>
      )}
      <p class="small muted">
        {result.model_name} · {(result.elapsed_ms / 1000).toFixed(1)} s
      </p>
      <h3>{t('sum.export')}</h3>
      <form class="inline-form" onSubmit={exportIt}>
        <select id="sum-format" aria-label={t('sum.format')} value={format} onChange={(e) => setFormat((e.target as HTMLSelectElement).value)}>
          <option value="markdown">Markdown (.md)</option>
          <option value="json">JSON (.json)</option>
        </select>
        <button type="submit" id="sum-export" disabled={busy}>{t('sum.download')}</button>
      </form>
      {saved && (
        <p class="saved" id="sum-exported" role="status">
          {t('sum.downloaded', { p: saved.name, n: bytes(saved.bytes) })}
        </p>
      )}
      <ErrorNote error={error} id="sum-export-error" />
    </section>
  );
}
