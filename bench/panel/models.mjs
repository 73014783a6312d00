// The Models page opened cold, as a person who goes to it first does: a
// fresh browser context with an empty cache, the address "#/models", until
// the catalogue is listed and the page's calls are answered; the bytes each
// load took on the wire (headers and encoded bodies), 10 times, and the
// largest answers of one load by what they are. Goal: under 120 KB a load.
// Usage: node models.mjs <printed-panel-address>
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../tests/node/panel/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const [address] = process.argv.slice(2);

const LOADS = 10;
const GOAL_BYTES = 120 * 1024;
const base = new URL(address);
base.hash = '';

// Every response of the page: its name (a bridge call by its service and
// method) and its bytes on the wire as far as they came.
function wireCounter(cdp) {
  const seen = new Map();
  const entry = (id) => seen.get(id) ?? seen.set(id, { name: '', bytes: 0 }).get(id);
  cdp.on('Network.requestWillBeSent', (e) => {
    const url = new URL(e.request.url);
    let name = url.pathname;
    if (name === '/_brindell/call' && e.request.postData) {
      try {
        const call = JSON.parse(e.request.postData);
        name = `${call.service}.${call.method}`;
      } catch {
        // a call the page did not make as JSON keeps its path
      }
    }
    entry(e.requestId).name = name;
  });
  cdp.on('Network.responseReceived', (e) => {
    const en = entry(e.requestId);
    en.bytes = Math.max(en.bytes, e.response.encodedDataLength ?? 0);
  });
  cdp.on('Network.dataReceived', (e) => (entry(e.requestId).bytes += e.encodedDataLength ?? 0));
  cdp.on('Network.loadingFinished', (e) => (entry(e.requestId).bytes = e.encodedDataLength));
  return () => [...seen.values()];
}

const args = ['--headless', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args, headless: true });
const loads = [];
let last = [];
try {
  for (let i = 0; i <= LOADS; i++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    // The key is traded for the context's cookie on a page of its own, so
    // that the page measured opens the Models page as its first address.
    const entry = await context.newPage();
    await entry.goto(address);
    await entry.waitForFunction(() => location.hash === '');
    await entry.close();
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
    const responses = wireCounter(cdp);
    await page.goto(base.href + '#/models', { waitUntil: 'commit' });
    await page.waitForSelector('#catalogue li.model');
    await page.waitForLoadState('networkidle', { timeout: 5000 }).catch(() => undefined);
    // The first load warms the browser process itself.
    if (i > 0) {
      last = responses();
      loads.push(last.reduce((n, r) => n + r.bytes, 0));
    }
    await context.close();
  }
} finally {
  await browser.close();
}
const kb = (n) => (n / 1024).toFixed(1);
const sorted = [...loads].sort((a, b) => a - b);
const heavy = loads.filter((n) => n >= GOAL_BYTES).length;
console.log(`cold Models page, ${LOADS} loads: median ${kb(sorted[Math.floor(sorted.length / 2)])} KB on the wire, ` +
  `min ${kb(sorted[0])}, max ${kb(sorted[sorted.length - 1])} KB; ${heavy} at or over ${kb(GOAL_BYTES)} KB`);
const byName = new Map();
for (const r of last) byName.set(r.name, (byName.get(r.name) ?? 0) + r.bytes);
const top = [...byName].sort((a, b) => b[1] - a[1]).slice(0, 6);
console.log('its largest answers: ' + top.map(([name, n]) => `${name} ${kb(n)} KB`).join(', '));
console.log(heavy === 0 ? `goal met: every cold Models page under ${kb(GOAL_BYTES)} KB` : 'goal missed');
