// The block reader of a model's Markdown answer (chat/blocks.ts): fences,
// headings, rules, lists and quotes as the page draws them. Its tables are
// checked by tests/node/panel/markdown.mjs.
import assert from 'node:assert/strict';
import test from 'node:test';

import { blocks, delimiterRow, tableCells } from '../src/chat/blocks.ts';

const code = (text, lang = '') => ({ kind: 'code', lang, text });
const para = (text) => ({ kind: 'para', text });
const list = (ordered, ...items) => ({ kind: 'list', ordered, items });
const heading = (level, text) => ({ kind: 'heading', level, text });
const quote = (text) => ({ kind: 'quote', text });
const rule = { kind: 'rule' };

test('a fence holds everything up to a fence of its own kind and length', () => {
  const cases = [
    ['```js\nconst a = 1;\n```', [code('const a = 1;', 'js')], 'language named'],
    ['```c++\nint x;\n```', [code('int x;', 'c++')], 'a language with signs'],
    ['~~~\n# not a heading\n- not an item\n~~~', [code('# not a heading\n- not an item')], 'tildes, Markdown inside kept as text'],
    ['````\n```\n````', [code('```')], 'a shorter fence inside a longer one'],
    ['```\n~~~\n```', [code('~~~')], 'a tilde fence inside a backtick one'],
    ['```\nx\n```\nafter', [code('x'), para('after')], 'the text after the fence'],
    // A streaming answer is cut inside its code: the code so far, not a paragraph.
    ['text\n```py\nprint(1)\n# comment', [para('text'), code('print(1)\n# comment', 'py')], 'a fence not closed yet'],
    ['```\n\n\n```', [code('\n')], 'blank lines kept'],
  ];
  for (const [src, want, what] of cases) assert.deepEqual(blocks(src), want, what);
});

test('headings, rules, lists and quotes are told apart line by line', () => {
  const cases = [
    ['## Title ##', [heading(2, 'Title')], 'closing hashes dropped'],
    ['###### six', [heading(6, 'six')], 'the deepest level'],
    ['####### seven', [para('####### seven')], 'seven hashes are text'],
    ['#hashtag', [para('#hashtag')], 'no space after the hashes'],
    ['# ', [heading(1, '')], 'a heading with no text'],
    ['# #', [heading(1, '')], 'only the closing hashes'],
    ['# #a# #', [heading(1, '#a#')], 'hashes inside the text kept'],
    ['# a #b', [heading(1, 'a #b')], 'hashes before more text are text'],
    ['#\ttab\t#\t', [heading(1, 'tab')], 'tabs around the text'],
    ['   ### indented ', [heading(3, 'indented')], 'three spaces before the hashes'],
    ['\u3000# wide', [heading(1, 'wide')], 'any kind of space before the hashes'],
    ['    # four', [para('    # four')], 'four spaces before the hashes are text'],
    ['---\n***\n_ _ _', [rule, rule, rule], 'rules of each sign'],
    ['- - -', [rule], 'spaced dashes are a rule, not an item'],
    ['--', [para('--')], 'two dashes are text'],
    ['- a\n* b\n+ c', [list(false, 'a', 'b', 'c')], 'bullets of any sign make one list'],
    ['1. a\n2) b', [list(true, 'a', 'b')], 'numbers with a dot or a bracket'],
    ['- a\n1. b', [list(false, 'a'), list(true, 'b')], 'a numbered item starts another list'],
    ['- a\n  still a\n- b', [list(false, 'a still a', 'b')], 'an indented line continues its item'],
    ['- a\n\n- b', [list(false, 'a', 'b')], 'a blank line between items keeps the list'],
    ['1234567890. big', [para('1234567890. big')], 'ten digits are not an item number'],
    ['> a\n>b\n> ', [quote('a\nb\n')], 'quote lines with or without a space'],
    ['para\n# head\nmore', [para('para'), heading(1, 'head'), para('more')], 'a heading ends a paragraph'],
    ['a\r\nb\r\n\r\nc\rd', [para('a\nb'), para('c\nd')], 'CR LF and CR line ends'],
    ['', [], 'nothing'],
    ['\n\n  \n', [], 'only blank lines'],
  ];
  for (const [src, want, what] of cases) assert.deepEqual(blocks(src), want, what);
});

// Lines a model may write whose parts a backtracking pattern would share
// out every way before it fails: each reads in one pass as what it is.
test('a long run of spaces or hashes reads as the block it is', () => {
  const spaces = ' '.repeat(4000);
  const cases = [
    ['-' + ' '.repeat(100000) + 'a\u2028', [list(false, 'a\u2028')], 'an item whose text holds a line separator'],
    ['# a' + spaces + 'b', [heading(1, 'a' + spaces + 'b')], 'a heading with a long gap in its text'],
    ['## a' + spaces + '#'.repeat(4000) + spaces, [heading(2, 'a')], 'a heading with long closing hashes'],
    ['| a | b |\n|---|---|\n# x' + spaces + 'y', [{ kind: 'table', align: ['', ''], head: ['a', 'b'], rows: [] }, heading(1, 'x' + spaces + 'y')], 'a heading that ends a table'],
  ];
  for (const [src, want, what] of cases) assert.deepEqual(blocks(src), want, what);
});

test('a table row splits at unescaped pipes and a delimiter row gives the alignments', () => {
  const cells = [
    ['|a|b|', ['a', 'b']],
    ['a | b', ['a', 'b']],
    ['| a \\| b |', ['a | b']],
    ['| a \\|', ['a |']], // an escaped last pipe is a cell's text, not the border
    ['||', ['']],
    ['| | x |', ['', 'x']],
  ];
  for (const [line, want] of cells) assert.deepEqual(tableCells(line), want, line);
  const rows = [
    ['| :-- | :-: | --: | --- |', ['left', 'center', 'right', '']],
    ['---|---', ['', '']],
    ['|-|', ['']],
    ['-', null], // one dash with no pipe: an item or a rule
    ['| :: |', null],
    ['| ::- |', null],
    ['| --- | x |', null],
    ['| a |', null],
    ['', null],
  ];
  for (const [line, want] of rows) assert.deepEqual(delimiterRow(line), want, line);
});
