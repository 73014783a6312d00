// The build's check that no component of the panel is longer than 150 lines
// (webpanel/component-size.mjs), run on planted sources: each form a
// component takes is measured, and what is no component is left alone.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import test from 'node:test';

const panel = process.env.WEBPANEL_DIR;
const script = join(panel, 'component-size.mjs');

function check(folder) {
  const r = spawnSync(process.execPath, [script, folder], { encoding: 'utf8', cwd: folder });
  return { status: r.status, lines: r.stderr.split('\n').filter(Boolean) };
}

// A body of n lines in all, from its opening line to its closing one.
const body = (open, n, close = '}') => [open, ...Array.from({ length: n - 3 }, (_, i) => `  const v${i} = ${i};`), '  return <div />;', close].join('\n');

test('a component over 150 lines is named with its file, line and length, in each form it takes', () => {
  const dir = mkdtempSync(join(tmpdir(), 'component-size-'));
  try {
    const files = {
      'pages/decl.tsx': '// a page\n' + body('export function LongPage() {', 151),
      'pages/arrow.tsx': body('export const LongArrow = ({ a }: { a: string }) => {', 151, '};'),
      'pages/expr.tsx': body('const LongExpr = function () {', 151, '};'),
      'pages/memo.tsx': "import { memo } from 'preact/compat';\n" + body('export const LongMemo = memo((p: object) => {', 151, '});'),
      'pages/default.tsx': body('export default function LongDefault() {', 160),
      'pages/nested.tsx': ['export function helper() {', body('  function Inner() {', 151, '  }'), '  return Inner;', '}'].join('\n'),
      'ui/at_bound.tsx': body('export function AtBound() {', 150) + '\n' + body('export const AlsoAtBound = () => {', 150, '};'),
      'ui/not_components.tsx': body('export function lowerCase() {', 200) + '\n' + body('export const alsoLower = () => {', 200, '};') + '\nexport const Value = 1;',
      'ui/plain.ts': body('export function NotInTsx() {', 200).replace('<div />', 'null'),
    };
    for (const [name, text] of Object.entries(files)) {
      mkdirSync(dirname(join(dir, name)), { recursive: true });
      writeFileSync(join(dir, name), text);
    }
    const { status, lines } = check(dir);
    assert.equal(status, 1);
    assert.deepEqual(lines.sort(), [
      'pages/arrow.tsx:1: component LongArrow is 151 lines, more than 150 (split it into view parts)',
      'pages/decl.tsx:2: component LongPage is 151 lines, more than 150 (split it into view parts)',
      'pages/default.tsx:1: component LongDefault is 160 lines, more than 150 (split it into view parts)',
      'pages/expr.tsx:1: component LongExpr is 151 lines, more than 150 (split it into view parts)',
      'pages/memo.tsx:2: component LongMemo is 151 lines, more than 150 (split it into view parts)',
      'pages/nested.tsx:2: component Inner is 151 lines, more than 150 (split it into view parts)',
    ]);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
