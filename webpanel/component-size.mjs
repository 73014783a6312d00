// Fails when a component in the panel's sources is longer than 150 lines: a
// page grows by one more state and one more branch at a time until nobody
// can see what it renders, so a long component is split into view parts and
// pure modules (the pages' folders show how). A component is a function
// declaration, or a function or arrow function given to a const, whose name
// starts with a capital letter, in a .tsx file; one wrapped in a call
// (memo, forwardRef) counts too. Its length is from its first line to its
// last, comments and blank lines included, as a reader meets it.
// Usage: node component-size.mjs [folder], src by default.
import ts from 'typescript';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const MAX_LINES = 150;

const here = dirname(fileURLToPath(import.meta.url));
const root = process.argv[2] ?? join(here, 'src');

function* sources(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) yield* sources(path);
    else if (entry.name.endsWith('.tsx')) yield path;
  }
}

const isComponentName = (name) => /^[A-Z]/.test(name);

// The function a const is given, through the calls that wrap it.
function functionOf(init) {
  let node = init;
  while (node && ts.isParenthesizedExpression(node)) node = node.expression;
  if (node && (ts.isArrowFunction(node) || ts.isFunctionExpression(node))) return node;
  if (node && ts.isCallExpression(node)) {
    for (const arg of node.arguments) {
      const fn = functionOf(arg);
      if (fn) return fn;
    }
  }
  return undefined;
}

const found = [];
for (const path of sources(root)) {
  const text = readFileSync(path, 'utf8');
  const file = ts.createSourceFile(path, text, ts.ScriptTarget.Latest, false, ts.ScriptKind.TSX);
  const check = (name, node) => {
    const first = file.getLineAndCharacterOfPosition(node.getStart(file)).line;
    const last = file.getLineAndCharacterOfPosition(node.getEnd()).line;
    const lines = last - first + 1;
    if (lines > MAX_LINES) {
      found.push(`${relative(process.cwd(), path)}:${first + 1}: component ${name} is ${lines} lines, more than ${MAX_LINES} (split it into view parts)`);
    }
  };
  const visit = (node) => {
    if (ts.isFunctionDeclaration(node) && node.name && node.body && isComponentName(node.name.text)) {
      check(node.name.text, node);
    } else if (ts.isVariableDeclaration(node) && ts.isIdentifier(node.name) && isComponentName(node.name.text)) {
      const fn = functionOf(node.initializer);
      if (fn) check(node.name.text, fn);
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
}
for (const line of found) console.error(line);
process.exit(found.length > 0 ? 1 : 0);
