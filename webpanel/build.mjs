// Bundles the panel into one folder the executable embeds: index.html and
// the script and style sheet under names that carry a hash of their bytes
// (app-<hash>.js, app-<hash>.css), so a browser may keep them for good and a
// new build is a new name. What a page imports only when it needs it (the
// code highlighter, each language's texts) is split off into chunks of its
// own, named the same way (texts-zh-<hash>.js), so the first load fetches
// only what Home shows. Each file goes beside its gzip and brotli forms
// (<name>.gz, <name>.br) when they are smaller; the program sends the form a
// browser accepts without compressing anything while it runs.
// Usage: node build.mjs <out-dir>
import * as esbuild from 'esbuild';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { basename, dirname, extname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) {
  console.error('usage: node build.mjs <out-dir>');
  process.exit(2);
}
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
const built = await esbuild.build({
  entryPoints: { app: join(here, 'src/main.tsx') },
  outdir: out,
  write: false,
  bundle: true,
  splitting: true,
  // esbuild's own names, renamed below to the ones the program knows.
  entryNames: '[name]-[hash]',
  chunkNames: '[name]-[hash]',
  metafile: true,
  format: 'esm',
  target: ['es2020', 'chrome100', 'safari15'],
  minify: true,
  legalComments: 'none',
  jsx: 'automatic',
  jsxImportSource: 'preact',
  logLevel: 'warning',
});

// The program's asset server knows a hashed name by its sixteen hex digits
// before the extension; keep the two in step.
const HASH_DIGITS = 16;

function writeForms(name, bytes) {
  writeFileSync(join(out, name), bytes);
  const forms = {
    gz: gzipSync(bytes, { level: 9 }),
    br: brotliCompressSync(bytes, {
      params: {
        [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
        [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
        [constants.BROTLI_PARAM_MODE]: constants.BROTLI_MODE_TEXT,
      },
    }),
  };
  for (const [ext, packed] of Object.entries(forms)) {
    if (packed.length < bytes.length) writeFileSync(join(out, `${name}.${ext}`), packed);
  }
}

// Every file's new name: its stem and the first digits of the SHA-256 of its
// bytes as esbuild wrote them. Those bytes name the chunks they import by
// esbuild's hashes, which cover the chunks' own contents, so a change in a
// chunk renames every file that imports it too (cycles of imports included).
const renamed = new Map();
for (const file of built.outputFiles) {
  const old = basename(file.path);
  const ext = extname(old);
  const stem = old.slice(0, -ext.length).replace(/-[A-Z0-9]+$/, '');
  const hash = createHash('sha256').update(file.contents).digest('hex').slice(0, HASH_DIGITS);
  renamed.set(old, `${stem}-${hash}${ext}`);
}
// The chunks refer to each other as "./<esbuild's name>".
function rename(text) {
  for (const [old, name] of renamed) text = text.split(`./${old}`).join(`./${name}`);
  return text;
}

// The first script is the entry's output; its style sheet, every style the
// panel has. esbuild gives a style sheet imported only by a chunk loaded
// later a file of its own that nothing would load: those styles belong in
// the first bundle, so such a file fails the build.
const entry = join(here, 'src/main.tsx');
const outputs = Object.entries(built.metafile.outputs).map(([path, meta]) => ({ old: basename(path), meta }));
const first = outputs.find((o) => o.meta.entryPoint !== undefined && join(process.cwd(), o.meta.entryPoint) === entry);
if (!first || !first.meta.cssBundle) throw new Error('esbuild wrote no script and style sheet for src/main.tsx');
const sheet = basename(first.meta.cssBundle);
for (const { old } of outputs) {
  if (extname(old) === '.css' && old !== sheet) {
    throw new Error(`${old}: a style sheet only a chunk loaded later imports; import it where the first bundle does`);
  }
}
const names = { '.js': renamed.get(first.old), '.css': renamed.get(sheet) };
// The chunks the first script imports at once are fetched beside it, not after it.
const preload = first.meta.imports.filter((i) => i.kind === 'import-statement').map((i) => renamed.get(basename(i.path)));

// What Home does not show stays out of the first load: neither the first
// script nor a chunk it imports at once, however deep, may hold these. A
// module imported both at once and by import() would pull them in.
const LATER = [/node_modules\/prismjs\//, /src\/ui\/texts-/];
const byName = new Map(outputs.map((o) => [o.old, o]));
const atOnce = new Set([first.old]);
for (const name of atOnce) {
  for (const i of byName.get(name).meta.imports) {
    if (i.kind === 'import-statement') atOnce.add(basename(i.path));
  }
}
for (const name of atOnce) {
  for (const input of Object.keys(byName.get(name).meta.inputs)) {
    if (LATER.some((re) => re.test(input))) {
      throw new Error(`${input} is in ${name}, which the first load fetches; import it only by import()`);
    }
  }
}
for (const file of built.outputFiles) {
  const old = basename(file.path);
  writeForms(renamed.get(old), extname(old) === '.js' ? Buffer.from(rename(file.text)) : file.contents);
}
let page = readFileSync(join(here, 'src/index.html'), 'utf8');
for (const [ext, name] of Object.entries(names)) {
  const plain = `"/app${ext}"`;
  if (!page.includes(plain)) throw new Error(`src/index.html does not load /app${ext}`);
  page = page.replace(plain, `"/${name}"`);
}
if (preload.length > 0) {
  const links = preload.map((name) => `<link rel="modulepreload" href="/${name}">\n`).join('');
  page = page.replace('<script type="module"', links + '<script type="module"');
}
writeForms('index.html', Buffer.from(page));
