// One turn of a chat thread: the question with its pictures, the research
// as it goes, the thinking, the answer (a translation says so), the pictures
// drawn, a note when the token limit cut the answer, the error with a retry, and the turn's figures and buttons.
import { useState } from 'preact/hooks';
import { CallError } from '../../bridge/client';
import { copyText, Markdown, safeHref } from '../../chat/markdown';
import { Research, Source, ttft, Turn } from '../../chat/turn';
import { ErrorNote } from '../../ui/common';
import { t } from '../../ui/i18n';

function seconds(ms: number): string {
  return (ms / 1000).toFixed(ms < 10000 ? 1 : 0) + ' s';
}

function statusText(turn: Turn): string {
  switch (turn.status) {
    case 'loading':
      return t('chat.loadingModel', { m: turn.model });
    case 'waiting':
      return t('chat.waiting');
    case 'streaming':
      return turn.research?.active ? t('chat.researching') : t('chat.answering');
    case 'stopped':
      return t('chat.stopped');
    default:
      return '';
  }
}

// The research of a turn: its queries, the sources it found (those the answer
// cites, once it has them) and its error.
function ResearchView({ r, cited }: { r: Research; cited: Source[] }) {
  return (
    <section class="research" aria-label={t('chat.research')} data-active={r.active ? 'true' : 'false'}>
      <h4>{r.active ? t('chat.searching') : t('chat.searched', { n: r.queries.length })}</h4>
      {r.queries.length > 0 && (
        <ul class="queries">
          {r.queries.map((q) => (
            <li key={q} class="query">
              {q}
            </li>
          ))}
        </ul>
      )}
      {r.found.length > 0 && (
        <ol class="sources">
          {(cited.length ? cited : r.found).map((s) => {
            const href = safeHref(s.url);
            return (
              <li key={s.n} class="source">
                {href ? (
                  <a href={href} target="_blank" rel="noopener noreferrer">
                    {s.title}
                  </a>
                ) : (
                  s.title
                )}
                <span class="muted small"> {href ? new URL(href).host : ''}</span>
              </li>
            );
          })}
        </ol>
      )}
      {r.error && <p class="error small">{r.error}</p>}
    </section>
  );
}

export function TurnView({ turn, last, busy, onRetry }: { turn: Turn; last: boolean; busy: boolean; onRetry: (turn: Turn) => void }) {
  const [copied, setCopied] = useState(false);
  const live = turn.status === 'loading' || turn.status === 'waiting' || turn.status === 'streaming';
  const thinkingMs = turn.thinkingStart ? (turn.thinkingEnd || (live ? performance.now() : turn.thinkingStart)) - turn.thinkingStart : 0;
  const first = ttft(turn);
  const r = turn.research;
  return (
    <li class="turn" data-status={turn.status} data-turn={turn.id}>
      <div class="bubble user">
        {turn.attachments.map((a, i) =>
          a.data ? <img key={i} class="attachment" src={`data:${a.mime};base64,${a.data}`} alt={a.name || t('chat.attachment')} /> : null,
        )}
        <p>{turn.prompt}</p>
      </div>
      <div class="bubble assistant" aria-live={live ? 'polite' : undefined}>
        {statusText(turn) && <p class="turn-state muted small">{statusText(turn)}</p>}
        {r && <ResearchView r={r} cited={turn.sources} />}
        {(turn.thinking || turn.thinkingStart > 0) && (
          <details class="thinking">
            <summary>{turn.thinkingEnd || !live ? t('chat.thought', { t: seconds(thinkingMs) }) : t('chat.thinking')}</summary>
            <div class="thinking-text">{turn.thinking}</div>
          </details>
        )}
        {turn.translation && turn.text && (
          <p class="translation-head small muted">
            {t('chat.translation', { s: turn.translation.source, t: turn.translation.target })}
          </p>
        )}
        {turn.text && (
          <div class={'answer' + (turn.translation ? ' translation' : '')} lang={turn.translation ? turn.translation.code : undefined}>
            <Markdown text={turn.text} sources={turn.sources.length ? turn.sources : (r?.found ?? [])} />
          </div>
        )}
        {turn.cut && <p class="muted small answer-cut">{t('chat.answerCut')}</p>}
        {turn.images.map((img) => (
          <figure class="image" key={img.key}>
            {img.url ? (
              <a href={img.url} target="_blank" rel="noopener noreferrer">
                <img src={img.url} alt={img.prompt || img.name} />
              </a>
            ) : (
              <div class="image-pending muted">{t('chat.imageComing', { n: img.name })}</div>
            )}
            {img.url && (
              <figcaption class="small">
                <a href={img.url} target="_blank" rel="noopener noreferrer">
                  {t('chat.openImage')}
                </a>
              </figcaption>
            )}
          </figure>
        ))}
        {!live && turn.status === 'done' && !turn.runId && !turn.text && turn.images.length === 0 && !turn.error && turn.prompt && (
          <p class="muted small no-answer">{t('chat.noAnswerKept')}</p>
        )}
        {turn.error && (
          <ErrorNote class="run-error" error={new CallError(turn.error.message, turn.error.code)} onRetry={last ? () => onRetry(turn) : undefined} retryDisabled={busy} />
        )}
        {!live && (
          <div class="turn-foot">
            {(first > 0 || turn.tokensPerSecond > 0) && (
              <span class="usage muted small">
                {first > 0 && <span class="ttft">{t('chat.ttft', { t: Math.round(first) + ' ms' })}</span>}
                {turn.tokensPerSecond > 0 && <span class="tps">{t('chat.tps', { n: turn.tokensPerSecond.toFixed(1) })}</span>}
              </span>
            )}
            {turn.text && (
              <button
                type="button"
                class="small"
                aria-label={t('chat.copyAnswer')}
                onClick={async () => {
                  await copyText(turn.text);
                  setCopied(true);
                  setTimeout(() => setCopied(false), 1500);
                }}
              >
                {copied ? t('home.copied') : t('home.copy')}
              </button>
            )}
            {last && !turn.error && turn.prompt && (
              <button type="button" class="small" onClick={() => onRetry(turn)} disabled={busy}>
                {t('chat.regenerate')}
              </button>
            )}
          </div>
        )}
      </div>
    </li>
  );
}
