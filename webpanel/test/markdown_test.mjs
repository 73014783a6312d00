// The inline spans of a model's answer (chat/markdown.tsx): what becomes a
// link, a citation or an emphasis, and that nothing a model writes becomes
// markup or a link to anything but an http(s) address.
import assert from 'node:assert/strict';
import test from 'node:test';

import { inline, safeHref } from '../src/chat/markdown.tsx';

// The spans as markup text, so a case reads as what the page shows; text
// is escaped, so a "<" in the output is always an element the page made.
function shown(nodes) {
  return nodes
    .map((n) => {
      if (typeof n === 'string') return n.replace(/&/g, '&amp;').replace(/</g, '&lt;');
      const { children, target, rel, title, ...attrs } = n.props;
      if (n.type === 'a') {
        assert.equal(target, '_blank', 'a link opens apart from the panel');
        assert.equal(rel, 'noopener noreferrer', 'a link gives the page no handle on the panel');
      }
      const list = Array.isArray(children) ? children : children === undefined ? [] : [children];
      const at = Object.entries(attrs).map(([k, v]) => ` ${k}="${v}"`).join('');
      return `<${n.type}${at}>${shown(list)}</${n.type}>`;
    })
    .join('');
}

test('links go only to http(s) addresses; anything else stays the text it was', () => {
  const cases = [
    ['[x](https://example.org/a)', '<a href="https://example.org/a">x</a>'],
    ['[**b**](https://example.org)', '<a href="https://example.org/"><strong>b</strong></a>'],
    ['[x](javascript:alert(1))', '[x](javascript:alert(1))'],
    ['[x](data:text/html,hi)', '[x](data:text/html,hi)'],
    ['[x](/relative/path)', '[x](/relative/path)'],
    ['[x](file:///etc/passwd)', '[x](file:///etc/passwd)'],
    ['see https://example.org/x.', 'see <a href="https://example.org/x">https://example.org/x</a>.'],
    ['(https://example.org/x), then', '(<a href="https://example.org/x">https://example.org/x</a>), then'],
    ['javascript:alert(1)', 'javascript:alert(1)'],
    ['[a [b](https://example.org)', '[a <a href="https://example.org/">b</a>'], // the innermost brackets are the link's
    ['[x](https://example.org/a(b))', '[x](<a href="https://example.org/a">https://example.org/a</a>(b))'],
  ];
  for (const [src, want] of cases) assert.equal(shown(inline(src, [])), want, src);
});

test('code, emphasis and raw markup are read as a model means them', () => {
  const cases = [
    ['`a*b*c`', '<code>a*b*c</code>'],
    ['``a`b``', '<code>a`b</code>'],
    ['`[x](https://example.org)`', '<code>[x](https://example.org)</code>'],
    ['`a` and ``b``', '<code>a</code> and <code>b</code>'],
    ['`a``b`', '<code>a``b</code>'],
    ['x ` y `z`', 'x <code> y </code>z`'], // the last backtick has no partner
    ['``a`', '``a`'], // a run opens only a span closed by as many backticks
    ['``` not closed', '``` not closed'],
    ['**a `b** c`', '<strong>a `b</strong> c`'], // the span that starts first is taken
    ['`**a**` **b**', '<code>**a**</code> <strong>b</strong>'],
    ['**b**, *i*, __u__ and _e_', '<strong>b</strong>, <em>i</em>, <strong>u</strong> and <em>e</em>'],
    ['snake_case_name', 'snake_case_name'],
    ['**not closed', '**not closed'],
    ['<b>raw</b><script>alert(1)</script>', '&lt;b>raw&lt;/b>&lt;script>alert(1)&lt;/script>'],
    ['<img src=x onerror=alert(1)>', '&lt;img src=x onerror=alert(1)>'],
  ];
  for (const [src, want] of cases) assert.equal(shown(inline(src, [])), want, src);
});

// Lines a backtracking pattern would read once per bracket or per
// backtick: each reads in one pass as the text it is.
test('a long line of backticks, brackets or links never closed is its text', () => {
  const cases = [
    ['`'.repeat(4000), '`'.repeat(4000)],
    ['`'.repeat(4000) + 'a' + '`'.repeat(4000), '<code>a</code>'],
    ['` '.repeat(4000) + '``', '<code> </code> '.repeat(2000) + '``'],
    ['['.repeat(100000), '['.repeat(100000)],
    ['[a]('.repeat(50000), '[a]('.repeat(50000)],
  ];
  for (const [src, want] of cases) assert.equal(shown(inline(src, [])), want, src.slice(0, 20));
});

test('a citation links to its source only when the source is there and its address is http(s)', () => {
  const sources = [
    { n: 1, title: 'One', url: 'https://one.example/' },
    { n: 2, title: 'Two', url: 'javascript:alert(1)' },
  ];
  const cases = [
    ['as said [1].', 'as said <a class="cite" href="https://one.example/" data-cite="1">1</a>.'],
    ['[1][2][3]', '<a class="cite" href="https://one.example/" data-cite="1">1</a>[2][3]'],
    ['[0] and [1000]', '[0] and [1000]'],
  ];
  for (const [src, want] of cases) assert.equal(shown(inline(src, sources)), want, src);
  const [cite] = inline('[1]', sources);
  assert.equal(cite.props.title, 'One', 'the source is named on hover');
});

test('safeHref keeps http(s) addresses and refuses every other scheme, however written', () => {
  const cases = [
    ['https://example.org', 'https://example.org/'],
    ['HTTP://EXAMPLE.ORG/a', 'http://example.org/a'],
    [' javascript:alert(1)', ''],
    ['java\tscript:alert(1)', ''],
    ['JAVASCRIPT:alert(1)', ''],
    ['ftp://example.org/', ''],
    ['//example.org/', ''],
    ['', ''],
  ];
  for (const [url, want] of cases) assert.equal(safeHref(url), want, JSON.stringify(url));
});
