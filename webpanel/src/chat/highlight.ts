// Syntax colours for the code blocks of an answer: Prism's tokeniser over a
// few languages models write most, flattened into runs of text with the
// token kinds as class names. The page builds the runs as elements, so the
// code never becomes HTML. Only these grammars are in the bundle; code in
// any other language, or longer than the cap, shows uncoloured.
import './prism-manual';
import Prism, { Token } from 'prismjs/components/prism-core';
import 'prismjs/components/prism-markup';
import 'prismjs/components/prism-css';
import 'prismjs/components/prism-clike';
import 'prismjs/components/prism-javascript';
import 'prismjs/components/prism-typescript';
import 'prismjs/components/prism-c';
import 'prismjs/components/prism-cpp';
import 'prismjs/components/prism-python';
import 'prismjs/components/prism-bash';
import 'prismjs/components/prism-json';
import 'prismjs/components/prism-yaml';
import 'prismjs/components/prism-rust';

// Longer code is left plain: the tokeniser runs on every render of a
// streaming answer, and its cost grows with the code.
export const MAX_HIGHLIGHT = 20000;

// Fence names models use that Prism knows under another name.
const ALIASES: Record<string, string> = {
  'c++': 'cpp', cc: 'cpp', cxx: 'cpp', hpp: 'cpp', h: 'c',
  zsh: 'bash', console: 'bash', shellscript: 'bash',
  jsx: 'javascript', mjs: 'javascript', cjs: 'javascript', node: 'javascript',
  tsx: 'typescript', jsonc: 'json', json5: 'json',
  rs: 'rust', htm: 'html', vue: 'html', python3: 'python',
};

// A run of the code: its text and the kinds it is a token of ("" for plain text).
export interface Run {
  text: string;
  kinds: string;
}

// The grammar's name for a fence's language, or "" when the bundle has none.
export function grammarName(lang: string): string {
  const l = lang.trim().toLowerCase();
  const name = ALIASES[l] ?? l;
  return name && Object.prototype.hasOwnProperty.call(Prism.languages, name) && typeof Prism.languages[name] === 'object' ? name : '';
}

function flatten(stream: string | Token | (string | Token)[], kinds: string, out: Run[]) {
  if (typeof stream === 'string') {
    if (!stream) return;
    const last = out[out.length - 1];
    if (last && last.kinds === kinds) last.text += stream;
    else out.push({ text: stream, kinds });
    return;
  }
  if (Array.isArray(stream)) {
    for (const s of stream) flatten(s, kinds, out);
    return;
  }
  const alias = stream.alias ? (Array.isArray(stream.alias) ? stream.alias : [stream.alias]) : [];
  const own = [stream.type, ...alias].filter((k) => /^[\w-]+$/.test(k)).join(' ');
  flatten(stream.content, own ? (kinds ? kinds + ' ' + own : own) : kinds, out);
}

// The code as runs to colour; one plain run when the language is not in
// the bundle or the code is over the cap. The runs' texts add up to the code.
export function highlight(code: string, lang: string): Run[] {
  const name = grammarName(lang);
  const grammar = name ? Prism.languages[name] : undefined;
  if (!grammar || code.length > MAX_HIGHLIGHT) return code ? [{ text: code, kinds: '' }] : [];
  const out: Run[] = [];
  flatten(Prism.tokenize(code, grammar), '', out);
  return out;
}
