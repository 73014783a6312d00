// Navigation to the first rendered page, and the bundle's gzip size.
// Usage: node bench.mjs <printed-panel-address> <dist-dir>
import { createRequire } from 'node:module';
import { readdirSync, readFileSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { join } from 'node:path';

const require = createRequire(new URL('../../tests/node/panel/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const [panel, dist] = process.argv.slice(2);

let gz = 0;
let raw = 0;
for (const f of readdirSync(dist)) {
  const bytes = readFileSync(join(dist, f));
  raw += bytes.length;
  gz += gzipSync(bytes, { level: 9 }).length;
}

const args = ['--headless', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args, headless: true });
const times = [];
try {
  for (let i = 0; i < 8; i++) {
    const context = await browser.newContext();
    const page = await context.newPage();
    // The printed address as a person opens it: the key's exchange is part of the load.
    await page.goto(panel, { waitUntil: 'commit' });
    await page.waitForSelector('main[data-page="home"] .card');
    const ms = await page.evaluate(() => performance.now());
    if (i > 0) times.push(ms); // the first load warms the browser itself
    await context.close();
  }
} finally {
  await browser.close();
}
times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
console.log(`navigation to first rendered page: median ${median.toFixed(0)} ms (min ${times[0].toFixed(0)}, max ${times[times.length - 1].toFixed(0)}, ${times.length} loads)`);
console.log(`bundle: ${(raw / 1024).toFixed(1)} KB, gzip ${(gz / 1024).toFixed(1)} KB`);
