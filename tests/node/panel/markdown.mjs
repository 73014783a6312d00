// The chat's Markdown reader without a browser: pipe tables read as GitHub
// draws them, and code coloured by the bundled highlighter with its text
// kept whole. Usage: node markdown.mjs <webpanel-dir>
import * as esbuild from 'esbuild';
import { join } from 'node:path';
import { check } from './browser.mjs';

const [webpanel] = process.argv.slice(2);

async function load(file) {
  const built = await esbuild.build({
    entryPoints: [join(webpanel, file)],
    bundle: true,
    format: 'esm',
    platform: 'neutral',
    mainFields: ['module', 'main'],
    write: false,
    logLevel: 'silent',
  });
  return import('data:text/javascript;base64,' + Buffer.from(built.outputFiles[0].text).toString('base64'));
}

const { blocks, MAX_TABLE_COLUMNS } = await load('src/chat/blocks.ts');
const { highlight, MAX_HIGHLIGHT } = await load('src/chat/highlight.ts');

const kinds = (src) => blocks(src).map((b) => b.kind).join(',');
const table = (src) => blocks(src).find((b) => b.kind === 'table');
const failures = [];
const expect = (cond, what) => cond || failures.push(what);
const same = (got, want, what) => expect(JSON.stringify(got) === JSON.stringify(want), `${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);

// What is a table and what is not, as block kinds.
const shapes = [
  ['| a | b |\n|---|---|\n| 1 | 2 |', 'table', 'outer pipes'],
  ['a | b\n--- | ---\n1 | 2', 'table', 'no outer pipes'],
  ['| a |\n| --- |\n| 1 |', 'table', 'one column with pipes'],
  ['Intro line\n| a | b |\n|---|---|\n| 1 | 2 |', 'para,table', 'after a paragraph line'],
  ['| a | b |\n|---|---|\n| 1 | 2 |\n\nAfter.', 'table,para', 'ended by a blank line'],
  ['| a | b |\n|---|---|\n| 1 | 2 |\n## Next', 'table,heading', 'ended by a heading'],
  ['| a | b |\n|---|---|\n| 1 | 2 |\n> quoted', 'table,quote', 'ended by a quote'],
  ['| a | b |\n|---|---|---|\n| 1 | 2 |', 'para', 'delimiter of another width'],
  ['| a | b |\n| x | y |', 'para', 'no delimiter row'],
  ['a\n---', 'para,rule', 'one dash row without pipes is a rule'],
  ['```\n| a | b |\n|---|---|\n```', 'code', 'inside a fence'],
  ['| a | b |', 'para', 'a header alone'],
];
for (const [src, want, what] of shapes) same(kinds(src), want, what);

// Cells, alignment and rows.
same(table('| Left | Centre | Right | None |\n|:--|:-:|--:|---|\n| 1 | 2 | 3 | 4 |').align, ['left', 'center', 'right', ''], 'alignment');
same(table('| a | b |\n|---|---|\n| only |\n| 1 | 2 | 3 |').rows, [['only', ''], ['1', '2']], 'short rows padded, long rows cut');
same(table('| a | b |\n|---|---|\n| x \\| y | `c|d` |').rows, [['x | y', '`c']], 'escaped pipe kept, a code span pipe splits');
same(table('| **bold** | [link](https://example.org) |\n|---|---|').head, ['**bold**', '[link](https://example.org)'], 'inline Markdown kept for the cells');
same(table('| a | b |\n|---|---|\n| 1 | 2 |\nplain line').rows, [['1', '2'], ['plain line', '']], 'a line without pipes is a row');
const wide = '|' + 'c|'.repeat(MAX_TABLE_COLUMNS + 10) + '\n|' + '-|'.repeat(MAX_TABLE_COLUMNS + 10) + '\n|' + 'x|'.repeat(MAX_TABLE_COLUMNS + 10);
const wideTable = table(wide);
same([wideTable.head.length, wideTable.align.length, wideTable.rows[0].length], [MAX_TABLE_COLUMNS, MAX_TABLE_COLUMNS, MAX_TABLE_COLUMNS], 'columns capped');
// Headings keep their level for the page to size.
same(blocks('# One\n## Two\n###### Six').map((b) => b.level), [1, 2, 6], 'heading levels');
// A long answer of tables reads in one pass (a quadratic reader would take minutes here).
const many = ('| a | b |\n|---|---|\n' + '| 1 | 2 |\n'.repeat(50) + '\n').repeat(400);
same(blocks(many).filter((b) => b.kind === 'table').length, 400, 'many tables');

// Highlighting: the runs give back the code exactly, and known languages get token kinds.
const code = [
  ['python', "def f(x):\n    return print('hi', x)  # note\n", ['keyword', 'string', 'comment']],
  ['py', 'import os\n', ['keyword']],
  ['js', 'const a = "s"; // c\n', ['keyword', 'string', 'comment']],
  ['typescript', 'let n: number = 1;\n', ['keyword', 'number']],
  ['bash', 'echo "$HOME" | grep x\n', ['builtin', 'string']],
  ['c++', 'int main() { return 0; }\n', ['keyword', 'number']],
  ['json', '{"a": [1, true, null]}', ['property', 'number', 'boolean']],
  ['html', '<b class="x">t</b>', ['tag', 'attr-name']],
  ['rust', 'fn main() { let s = "x"; }', ['keyword', 'string']],
  ['yaml', 'key: value # c\n', ['key', 'comment']],
];
for (const [lang, src, want] of code) {
  const runs = highlight(src, lang);
  same(runs.map((r) => r.text).join(''), src, `${lang}: text kept`);
  const seen = new Set(runs.flatMap((r) => r.kinds.split(' ')).filter(Boolean));
  for (const k of want) expect(seen.has(k), `${lang}: no ${k} token in ${JSON.stringify(runs)}`);
}
for (const [lang, src] of [['', 'x = 1'], ['cobol', 'MOVE A TO B'], ['python', 'x'.repeat(MAX_HIGHLIGHT + 1)], ['extend', 'a']]) {
  same(highlight(src, lang), [{ text: src, kinds: '' }], `plain for "${lang}" (${src.length} characters)`);
}
same(highlight('', 'python'), [], 'no runs for no code');

check(failures.length === 0, failures.join('\n'));
console.log('ok');
