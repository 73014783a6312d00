// Bundles the panel into one folder the executable embeds: index.html and
// the script and style sheet under names that carry a hash of their bytes
// (app-<hash>.js, app-<hash>.css), so a browser may keep them for good and a
// new build is a new name. Each file goes beside its gzip and brotli forms
// (<name>.gz, <name>.br) when they are smaller; the program sends the form a
// browser accepts without compressing anything while it runs.
// Usage: node build.mjs <out-dir>
import * as esbuild from 'esbuild';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, extname, join } from 'node:path';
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

const names = {};
for (const file of built.outputFiles) {
  const ext = extname(file.path);
  const hash = createHash('sha256').update(file.contents).digest('hex').slice(0, HASH_DIGITS);
  const name = `app-${hash}${ext}`;
  names[ext] = name;
  writeForms(name, file.contents);
}
for (const ext of ['.js', '.css']) {
  if (!names[ext]) throw new Error(`esbuild wrote no ${ext} file`);
}
let page = readFileSync(join(here, 'src/index.html'), 'utf8');
for (const [ext, name] of Object.entries(names)) {
  const plain = `"/app${ext}"`;
  if (!page.includes(plain)) throw new Error(`src/index.html does not load /app${ext}`);
  page = page.replace(plain, `"/${name}"`);
}
writeForms('index.html', Buffer.from(page));
