// The block structure of a model's Markdown answer: fenced code, headings,
// rules, lists, quotes, GitHub-style pipe tables and paragraphs. Pure and
// linear in the text, so a node script can check it and a long answer
// costs one pass per render.

export type Align = '' | 'left' | 'center' | 'right';

export type Block =
  | { kind: 'code'; lang: string; text: string }
  | { kind: 'heading'; level: number; text: string }
  | { kind: 'list'; ordered: boolean; items: string[] }
  | { kind: 'quote'; text: string }
  | { kind: 'rule' }
  | { kind: 'table'; align: Align[]; head: string[]; rows: string[][] }
  | { kind: 'para'; text: string };

// A table wider than this keeps its first columns: a model that writes a
// thousand pipes on a line should not get a thousand-column grid.
export const MAX_TABLE_COLUMNS = 64;

// The cells of a table row: split at every pipe not escaped with a
// backslash (inside code spans too, as GitHub does), the outer pipes
// dropped, "\|" read as a pipe and each cell trimmed.
export function tableCells(line: string): string[] {
  let s = line.trim();
  if (s.startsWith('|')) s = s.slice(1);
  if (s.endsWith('|') && !s.endsWith('\\|')) s = s.slice(0, -1);
  const cells: string[] = [];
  let cell = '';
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (c === '\\' && s[i + 1] === '|') {
      cell += '|';
      i++;
    } else if (c === '|') {
      cells.push(cell.trim());
      cell = '';
    } else {
      cell += c;
    }
  }
  cells.push(cell.trim());
  return cells;
}

// The alignments of a delimiter row ("| :-- | :-: | --: |"), or null when
// the line is not one.
export function delimiterRow(line: string): Align[] | null {
  if (!line.includes('-') || !/^[\s|:-]+$/.test(line)) return null;
  const cells = tableCells(line);
  const out: Align[] = [];
  for (const c of cells) {
    if (!/^:?-+:?$/.test(c)) return null;
    const left = c.startsWith(':');
    const right = c.endsWith(':');
    out.push(left && right ? 'center' : right ? 'right' : left ? 'left' : '');
  }
  // One dash alone with no pipe is a list item or a rule, not a table.
  if (out.length === 1 && !line.includes('|')) return null;
  return out;
}

const FENCE = /^\s{0,3}(`{3,}|~{3,})\s*([\w+#.-]*)/;

const space = (c: string | undefined) => c !== undefined && /\s/.test(c);

// An ATX heading ("## Title ##"): its level and its text without the
// closing hashes, or null. A scan rather than a pattern: the text, the
// spaces and the closing hashes overlap, and a pattern tries every way to
// share them out, which a long line of spaces makes take minutes.
function heading(line: string): { level: number; text: string } | null {
  let i = 0;
  while (i < 3 && space(line[i])) i++;
  let j = i;
  while (j < line.length && line[j] === '#') j++;
  const level = j - i;
  if (level < 1 || level > 6 || !space(line[j])) return null;
  while (space(line[j])) j++;
  let end = line.length;
  while (end > j && space(line[end - 1])) end--;
  while (end > j && line[end - 1] === '#') end--;
  while (end > j && space(line[end - 1])) end--;
  return { level, text: line.slice(j, end) };
}

const RULE = /^\s{0,3}([-*_])(\s*\1){2,}\s*$/;
// The item's text is the rest of the line whatever it holds: "." stops at a
// line separator (U+2028), and the spaces before it would be shared out
// between "\s+" and the text every way there is.
const ITEM = /^\s{0,3}([-*+]|\d{1,9}[.)])\s+([\s\S]*)$/;
const QUOTE = /^\s{0,3}>\s?(.*)$/;

// True when the line opens a block of its own, which ends a table.
function opensBlock(line: string): boolean {
  return FENCE.test(line) || heading(line) !== null || RULE.test(line) || QUOTE.test(line);
}

function fit(cells: string[], n: number): string[] {
  const out = cells.slice(0, n);
  while (out.length < n) out.push('');
  return out;
}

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
    const fence = FENCE.exec(line);
    if (fence) {
      flush();
      const body: string[] = [];
      let j = i + 1;
      while (j < lines.length && !lines[j].trimStart().startsWith(fence[1])) body.push(lines[j++]);
      out.push({ kind: 'code', lang: fence[2], text: body.join('\n') });
      i = j;
      continue;
    }
    const h = heading(line);
    if (h) {
      flush();
      out.push({ kind: 'heading', ...h });
      continue;
    }
    // A header row, then a delimiter row of as many cells: a table, whose
    // body runs to a blank line or the start of another block.
    if (line.includes('|') && i + 1 < lines.length) {
      const align = delimiterRow(lines[i + 1]);
      const head = align ? tableCells(line) : [];
      if (align && head.length === align.length) {
        flush();
        const n = Math.min(head.length, MAX_TABLE_COLUMNS);
        const rows: string[][] = [];
        let j = i + 2;
        for (; j < lines.length && lines[j].trim() !== '' && !opensBlock(lines[j]); j++) rows.push(fit(tableCells(lines[j]), n));
        out.push({ kind: 'table', align: align.slice(0, n), head: head.slice(0, n), rows });
        i = j - 1;
        continue;
      }
    }
    if (RULE.test(line)) {
      flush();
      out.push({ kind: 'rule' });
      continue;
    }
    const li = ITEM.exec(line);
    if (li) {
      flush();
      const ordered = /\d/.test(li[1]);
      const prev = out[out.length - 1];
      if (prev && prev.kind === 'list' && prev.ordered === ordered) prev.items.push(li[2]);
      else out.push({ kind: 'list', ordered, items: [li[2]] });
      continue;
    }
    const q = QUOTE.exec(line);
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
