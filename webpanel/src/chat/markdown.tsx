// The model's answer as Markdown, built as elements and never as HTML: raw
// HTML in the answer shows as the text it is, links go only to http(s)
// addresses, code blocks get a copy button, and citations "[n]" link to the
// turn's n-th source.
import { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { t } from '../ui/i18n';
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

function CodeBlock({ code, lang }: { code: string; lang: string }) {
  const [copied, setCopied] = useState(false);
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
        <code>{code}</code>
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

// Inline spans: code, links, citations, bold, italics, bare addresses.
const INLINE = /(`+)([\s\S]*?[^`])\1(?!`)|\[([^\]\n]+)\]\(([^)\s]+)\)|((?:\[\d{1,3}\])+)|\*\*([^*\n]+)\*\*|__([^_\n]+)__|\*([^*\n]+)\*|\b_([^_\n]+)_\b|(https?:\/\/[^\s<>()\]]+[^\s<>()\].,;:!?'"])/g;

function inline(text: string, sources: Source[], key = ''): ComponentChildren[] {
  const out: ComponentChildren[] = [];
  let last = 0;
  let i = 0;
  INLINE.lastIndex = 0;
  const re = new RegExp(INLINE.source, 'g');
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index > last) out.push(text.slice(last, m.index));
    const k = key + '.' + i++;
    if (m[2] !== undefined) {
      out.push(<code key={k}>{m[2]}</code>);
    } else if (m[3] !== undefined) {
      const href = safeHref(m[4]);
      out.push(
        href ? (
          <a key={k} href={href} target="_blank" rel="noopener noreferrer">
            {inline(m[3], sources, k)}
          </a>
        ) : (
          m[0]
        ),
      );
    } else if (m[5] !== undefined) {
      for (const c of m[5].match(/\d+/g) ?? []) {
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
    } else if (m[6] !== undefined || m[7] !== undefined) {
      out.push(<strong key={k}>{inline(m[6] ?? m[7], sources, k)}</strong>);
    } else if (m[8] !== undefined || m[9] !== undefined) {
      out.push(<em key={k}>{inline(m[8] ?? m[9], sources, k)}</em>);
    } else if (m[10] !== undefined) {
      const href = safeHref(m[10]);
      out.push(
        href ? (
          <a key={k} href={href} target="_blank" rel="noopener noreferrer">
            {m[10]}
          </a>
        ) : (
          m[10]
        ),
      );
    }
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

type Block =
  | { kind: 'code'; lang: string; text: string }
  | { kind: 'heading'; level: number; text: string }
  | { kind: 'list'; ordered: boolean; items: string[] }
  | { kind: 'quote'; text: string }
  | { kind: 'rule' }
  | { kind: 'para'; text: string };

export function blocks(src: string): Block[] {
  const lines = src.replace(/\r\n?/g, '\n').split('\n');
  const out: Block[] = [];
  let para: string[] = [];
  const flush = () => {
    if (para.length) out.push({ kind: 'para', text: para.join('\n') });
    para = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const fence = /^\s{0,3}(`{3,}|~{3,})\s*([\w+#.-]*)/.exec(line);
    if (fence) {
      flush();
      const body: string[] = [];
      let j = i + 1;
      while (j < lines.length && !lines[j].trimStart().startsWith(fence[1])) body.push(lines[j++]);
      out.push({ kind: 'code', lang: fence[2], text: body.join('\n') });
      i = j;
      continue;
    }
    const h = /^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$/.exec(line);
    if (h) {
      flush();
      out.push({ kind: 'heading', level: h[1].length, text: h[2] });
      continue;
    }
    if (/^\s{0,3}([-*_])(\s*\1){2,}\s*$/.test(line)) {
      flush();
      out.push({ kind: 'rule' });
      continue;
    }
    const li = /^\s{0,3}([-*+]|\d{1,9}[.)])\s+(.*)$/.exec(line);
    if (li) {
      flush();
      const ordered = /\d/.test(li[1]);
      const prev = out[out.length - 1];
      if (prev && prev.kind === 'list' && prev.ordered === ordered) prev.items.push(li[2]);
      else out.push({ kind: 'list', ordered, items: [li[2]] });
      continue;
    }
    const q = /^\s{0,3}>\s?(.*)$/.exec(line);
    if (q) {
      flush();
      const prev = out[out.length - 1];
      if (prev && prev.kind === 'quote') prev.text += '\n' + q[1];
      else out.push({ kind: 'quote', text: q[1] });
      continue;
    }
    if (line.trim() === '') {
      flush();
      continue;
    }
    // A list item's continuation line.
    const prev = out[out.length - 1];
    if (!para.length && prev && prev.kind === 'list' && /^\s+\S/.test(line)) {
      prev.items[prev.items.length - 1] += ' ' + line.trim();
      continue;
    }
    para.push(line);
  }
  flush();
  return out;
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
            const H = ('h' + Math.min(6, b.level + 2)) as 'h3';
            return <H key={k}>{inline(b.text, sources, k)}</H>;
          }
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
