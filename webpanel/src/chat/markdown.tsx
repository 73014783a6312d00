// The model's answer as Markdown, built as elements and never as HTML: raw
// HTML in the answer shows as the text it is, links go only to http(s)
// addresses, code blocks get syntax colours and a copy button, pipe tables
// are drawn as tables, and citations "[n]" link to the turn's n-th source.
import { ComponentChildren } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { t } from '../ui/i18n';
import { Align, blocks } from './blocks';
import type { Run } from './highlight';
import './markdown.css';
import { Source } from './turn';

export async function copyText(text: string) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const area = document.createElement('textarea');
    area.value = text;
    document.body.appendChild(area);
    area.select();
    document.execCommand('copy');
    area.remove();
  }
}

// The highlighter (Prism and its grammars) is a chunk of its own, fetched
// when the first code block shows: Home and most pages never need it. Until
// it is in, and if it cannot come, code shows uncoloured.
type Highlight = (code: string, lang: string) => Run[];
let highlighter: Highlight | null = null;
let highlighterAsked: Promise<Highlight | null> | null = null;

function loadHighlighter(): Promise<Highlight | null> {
  highlighterAsked ??= import('./highlight').then(
    (m) => (highlighter = m.highlight),
    () => {
      highlighterAsked = null;
      return null;
    },
  );
  return highlighterAsked;
}

function plain(code: string): Run[] {
  return code ? [{ text: code, kinds: '' }] : [];
}

function useHighlighter(): Highlight | null {
  const [fn, setFn] = useState<Highlight | null>(() => highlighter);
  useEffect(() => {
    if (fn) return;
    let live = true;
    void loadHighlighter().then((h) => live && h && setFn(() => h));
    return () => {
      live = false;
    };
  }, []);
  return fn;
}

function CodeBlock({ code, lang }: { code: string; lang: string }) {
  const [copied, setCopied] = useState(false);
  const highlight = useHighlighter();
  const runs = useMemo(() => (highlight ? highlight(code, lang) : plain(code)), [code, lang, highlight]);
  return (
    <div class="md-code">
      <div class="md-code-head">
        <span class="muted small">{lang}</span>
        <button
          type="button"
          class="small"
          aria-label={t('chat.copyCode')}
          onClick={async () => {
            await copyText(code);
            setCopied(true);
            setTimeout(() => setCopied(false), 1500);
          }}
        >
          {copied ? t('home.copied') : t('home.copy')}
        </button>
      </div>
      <pre class="code">
        <code>
          {runs.map((r, i) =>
            r.kinds ? (
              <span key={i} class={'tok ' + r.kinds.split(' ').map((k) => 'tok-' + k).join(' ')}>
                {r.text}
              </span>
            ) : (
              r.text
            ),
          )}
        </code>
      </pre>
    </div>
  );
}

export function safeHref(url: string): string {
  try {
    const u = new URL(url);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : '';
  } catch {
    return '';
  }
}

// Inline spans other than code: links, citations, bold, italics, bare
// addresses. A link's text stops at a "[" and its address at a "(", so
// that each character is read by one try at most: a line of "[" or of
// "[a](x" costs one pass, not one pass per bracket.
const INLINE = /\[([^[\]\n]+)\]\(([^()\s]+)\)|((?:\[\d{1,3}\])+)|\*\*([^*\n]+)\*\*|__([^_\n]+)__|\*([^*\n]+)\*|\b_([^_\n]+)_\b|(https?:\/\/[^\s<>()\]]+[^\s<>()\].,;:!?'"])/g;

// A code span the text may hold: its opening run of backticks starts at
// "at", the code is [from, to), and the closing run ends at "end".
interface CodeSpan {
  at: number;
  from: number;
  to: number;
  end: number;
}

// Every run of backticks that a later run of as many backticks closes,
// in order. A run is whole or not a code span at all, so a line of
// backticks is one scan; a pattern with a back reference tries every
// shorter opener against every closer and takes minutes over it.
function codeSpans(text: string): CodeSpan[] {
  const runs: number[] = []; // start, length, start, length, ...
  for (let i = text.indexOf('`'); i >= 0; i = text.indexOf('`', i)) {
    let j = i;
    while (text[j] === '`') j++;
    runs.push(i, j - i);
    i = j;
  }
  const spans: CodeSpan[] = [];
  const closer = new Map<number, number>(); // length → start of the next run so long
  for (let r = runs.length - 2; r >= 0; r -= 2) {
    const [at, len] = [runs[r], runs[r + 1]];
    const to = closer.get(len);
    if (to !== undefined) spans.push({ at, from: at + len, to, end: to + len });
    closer.set(len, at);
  }
  return spans.reverse();
}

export function inline(text: string, sources: Source[], key = ''): ComponentChildren[] {
  const out: ComponentChildren[] = [];
  let last = 0;
  let i = 0;
  INLINE.lastIndex = 0;
  const re = new RegExp(INLINE.source, 'g');
  const spans = codeSpans(text);
  let s = 0;
  // The span that starts first is taken. The other spans' next match is
  // looked for again only when a code span has run over it, so the text
  // is still read once.
  for (let m = re.exec(text); ; ) {
    while (s < spans.length && spans[s].at < last) s++;
    if (m && m.index < last) {
      re.lastIndex = last;
      m = re.exec(text);
    }
    const code = s < spans.length && (!m || spans[s].at <= m.index) ? spans[s] : null;
    if (code) {
      if (code.at > last) out.push(text.slice(last, code.at));
      out.push(<code key={key + '.' + i++}>{text.slice(code.from, code.to)}</code>);
      last = code.end;
      continue;
    }
    if (!m) break;
    if (m.index > last) out.push(text.slice(last, m.index));
    const k = key + '.' + i++;
    if (m[1] !== undefined) {
      const href = safeHref(m[2]);
      out.push(
        href ? (
          <a key={k} href={href} target="_blank" rel="noopener noreferrer">
            {inline(m[1], sources, k)}
          </a>
        ) : (
          m[0]
        ),
      );
    } else if (m[3] !== undefined) {
      for (const c of m[3].match(/\d+/g) ?? []) {
        const src = sources[Number(c) - 1];
        const href = src ? safeHref(src.url) : '';
        out.push(
          href ? (
            <a key={k + c} class="cite" href={href} target="_blank" rel="noopener noreferrer" title={src.title} data-cite={c}>
              {c}
            </a>
          ) : (
            `[${c}]`
          ),
        );
      }
    } else if (m[4] !== undefined || m[5] !== undefined) {
      out.push(<strong key={k}>{inline(m[4] ?? m[5], sources, k)}</strong>);
    } else if (m[6] !== undefined || m[7] !== undefined) {
      out.push(<em key={k}>{inline(m[6] ?? m[7], sources, k)}</em>);
    } else if (m[8] !== undefined) {
      const href = safeHref(m[8]);
      out.push(
        href ? (
          <a key={k} href={href} target="_blank" rel="noopener noreferrer">
            {m[8]}
          </a>
        ) : (
          m[8]
        ),
      );
    }
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

function Table({ head, align, rows, sources, k }: { head: string[]; align: Align[]; rows: string[][]; sources: Source[]; k: string }) {
  const style = (i: number) => (align[i] ? { textAlign: align[i] } : undefined);
  return (
    <div class="md-table">
      <table>
        <thead>
          <tr>
            {head.map((c, i) => (
              <th key={i} style={style(i)}>
                {inline(c, sources, k + 'h' + i)}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((row, r) => (
            <tr key={r}>
              {row.map((c, i) => (
                <td key={i} style={style(i)}>
                  {inline(c, sources, k + 'r' + r + 'c' + i)}
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function withBreaks(text: string, sources: Source[], key: string): ComponentChildren[] {
  const out: ComponentChildren[] = [];
  text.split('\n').forEach((l, i) => {
    if (i > 0) out.push(<br key={key + 'br' + i} />);
    out.push(...inline(l, sources, key + 'l' + i));
  });
  return out;
}

export function Markdown({ text, sources = [] }: { text: string; sources?: Source[] }) {
  return (
    <div class="md">
      {blocks(text).map((b, i) => {
        const k = 'b' + i;
        switch (b.kind) {
          case 'code':
            return <CodeBlock key={k} code={b.text} lang={b.lang} />;
          case 'heading': {
            // Below the page's own headings in the outline, sized by the answer's level.
            const H = ('h' + Math.min(6, b.level + 2)) as 'h3';
            return (
              <H key={k} class={'md-h' + b.level}>
                {inline(b.text, sources, k)}
              </H>
            );
          }
          case 'table':
            return <Table key={k} head={b.head} align={b.align} rows={b.rows} sources={sources} k={k} />;
          case 'list': {
            const L = b.ordered ? 'ol' : 'ul';
            return (
              <L key={k}>
                {b.items.map((it, j) => (
                  <li key={j}>{inline(it, sources, k + 'i' + j)}</li>
                ))}
              </L>
            );
          }
          case 'quote':
            return <blockquote key={k}>{withBreaks(b.text, sources, k)}</blockquote>;
          case 'rule':
            return <hr key={k} />;
          default:
            return <p key={k}>{withBreaks(b.text, sources, k)}</p>;
        }
      })}
    </div>
  );
}
