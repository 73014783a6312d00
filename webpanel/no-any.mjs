// Fails when a type in the panel's sources is `any`: every answer of the
// bridge and every event payload has a type of its own (bridge/results.ts,
// bridge/payload.ts), and `any` would let a renamed field pass tsc and fail
// only in the browser. tsc's noImplicitAny catches the implicit ones; this
// catches the written ones, in code only (comments and texts may say "any").
// Usage: node no-any.mjs [folder], src by default.
import ts from 'typescript';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = process.argv[2] ?? join(here, 'src');

function* sources(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) yield* sources(path);
    else if (/\.(ts|tsx|mts|cts)$/.test(entry.name)) yield path;
  }
}

const found = [];
for (const path of sources(root)) {
  const text = readFileSync(path, 'utf8');
  const kind = path.endsWith('x') ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
  const file = ts.createSourceFile(path, text, ts.ScriptTarget.Latest, false, kind);
  const visit = (node) => {
    if (node.kind === ts.SyntaxKind.AnyKeyword) {
      const { line, character } = file.getLineAndCharacterOfPosition(node.getStart(file));
      found.push(`${relative(process.cwd(), path)}:${line + 1}:${character + 1}: the type any (give it its own type, or unknown)`);
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
}
for (const line of found) console.error(line);
process.exit(found.length > 0 ? 1 : 0);
