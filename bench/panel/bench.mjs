// The first Home load as a person meets it: the printed address opened in a
// browser with an empty cache, until Home is interactive (the start-up shown
// as done, the running models listed, the API address filled in), 20 times
// in fresh browser contexts; the bytes each load took on the wire; and the
// bundle's files as built and as sent, and the part of them a first load
// fetches (the rest are chunks other pages fetch). Usage: node bench.mjs <printed-panel-address> <dist-dir>
import { createRequire } from 'node:module';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const require = createRequire(new URL('../../tests/node/panel/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const [panel, dist] = process.argv.slice(2);

const LOADS = 20;
const GOAL_MS = 1000;
const GOAL_BYTES = 100 * 1024;

// The files as built: each as it is, and the form a browser that accepts
// brotli gets (the .br beside it where the build made one).
let raw = 0;
let sent = 0;
const files = readdirSync(dist);
const sentSize = (f) => readFileSync(join(dist, files.includes(f + '.br') ? f + '.br' : f)).length;
for (const f of files) {
  if (f.endsWith('.gz') || f.endsWith('.br')) continue;
  raw += readFileSync(join(dist, f)).length;
  sent += sentSize(f);
}
// The bundle's files a first load fetched (index.html is fetched as "/").
const fetched = new Set(['index.html']);

// Wait until the program's start-up is done: the load measured is that of a quiet program.
{
  const u = new URL(panel);
  const key = new URLSearchParams(u.hash.slice(1)).get('key') ?? '';
  u.hash = '';
  const until = Date.now() + 60000;
  for (;;) {
    const r = await fetch(new URL('_brindell/call', u), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Brindell-Key': key },
      body: JSON.stringify({ service: 'BootService', method: 'GetBootSnapshot', args: [] }),
    }).then((x) => x.json()).catch(() => ({}));
    if (r.result?.done) break;
    if (Date.now() > until) throw new Error('the program did not finish its start-up in 60 s');
    await new Promise((res) => setTimeout(res, 200));
  }
}

const INTERACTIVE = 'main[data-page="home"] [data-boot="ready"] section[aria-labelledby="running-title"][data-loaded="true"]';

// The bytes a page took on the wire so far: every finished response whole
// (headers and encoded body), the event stream as far as it came.
// The files of the bundle it fetched go into fetched, by name.
function wireCounter(cdp, fetched) {
  const bytes = new Map();
  cdp.on('Network.requestWillBeSent', (e) => {
    const name = new URL(e.request.url).pathname.slice(1);
    if (files.includes(name)) fetched.add(name);
  });
  cdp.on('Network.responseReceived', (e) => bytes.set(e.requestId, Math.max(bytes.get(e.requestId) ?? 0, e.response.encodedDataLength ?? 0)));
  cdp.on('Network.dataReceived', (e) => bytes.set(e.requestId, (bytes.get(e.requestId) ?? 0) + (e.encodedDataLength ?? 0)));
  cdp.on('Network.loadingFinished', (e) => bytes.set(e.requestId, e.encodedDataLength));
  return () => [...bytes.values()].reduce((a, b) => a + b, 0);
}

const args = ['--headless', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args, headless: true });
const loads = [];
try {
  // One load first warms the browser process itself (its own start-up is no page's cost).
  for (let i = 0; i <= LOADS; i++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
    const wire = wireCounter(cdp, fetched);
    await page.goto(panel, { waitUntil: 'commit' });
    await page.waitForSelector(INTERACTIVE);
    await page.waitForFunction(() => document.querySelector('#api-address')?.textContent?.startsWith('http://'));
    const ms = await page.evaluate(() => performance.now());
    // The calls the page made on the way in are answered; let their last bytes be counted.
    await page.waitForLoadState('networkidle', { timeout: 2000 }).catch(() => undefined);
    if (i > 0) loads.push({ ms, bytes: wire() });
    await context.close();
  }
} finally {
  await browser.close();
}
const times = loads.map((l) => l.ms).sort((a, b) => a - b);
const bytes = loads.map((l) => l.bytes).sort((a, b) => a - b);
const kb = (n) => (n / 1024).toFixed(1);
const slow = loads.filter((l) => l.ms >= GOAL_MS).length;
const heavy = loads.filter((l) => l.bytes >= GOAL_BYTES).length;
console.log(`first Home load to interactive, ${LOADS} cold loads: median ${times[Math.floor(times.length / 2)].toFixed(0)} ms, ` +
  `min ${times[0].toFixed(0)}, max ${times[times.length - 1].toFixed(0)} ms; ${slow} at or over ${GOAL_MS} ms`);
console.log(`bytes on the wire per load: median ${kb(bytes[Math.floor(bytes.length / 2)])} KB, max ${kb(bytes[bytes.length - 1])} KB; ` +
  `${heavy} at or over ${kb(GOAL_BYTES)} KB`);
console.log(`bundle: ${kb(raw)} KB as built, ${kb(sent)} KB as sent with brotli`);
const first = [...fetched].sort();
const firstSent = first.reduce((n, f) => n + sentSize(f), 0);
console.log(`a first load fetches ${kb(firstSent)} KB of it with brotli (${first.join(', ')}); ` +
  `${kb(sent - firstSent)} KB are chunks fetched later or never`);
console.log(slow === 0 && heavy === 0 ? 'goals met: every load under 1 s and 100 KB' : 'goals missed');
