// The chat page's cost per streamed event: a turn of 10,000 small text
// deltas served by a loopback SSE server in the AG-UI routes' framing,
// rendered by the panel in Chromium. Two runs: as fast as the server can
// write (the page's added time per event), and paced at 1,000 events per
// second (how far the page lags behind the last event, and that no delta
// was dropped). The bridge's API address and model list are answered by the
// bench so that the page talks to the scripted server.
// Usage: node chat.mjs <printed-panel-address>
import { createRequire } from 'node:module';
import { createServer } from 'node:http';

const require = createRequire(new URL('../../tests/node/panel/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const [panel] = process.argv.slice(2);
const N = 10000;

let pace = 0; // events per second; 0 is unpaced
const server = createServer(async (req, res) => {
  const cors = { 'Access-Control-Allow-Origin': req.headers.origin ?? '*', 'Access-Control-Allow-Headers': 'Content-Type, Accept', 'Access-Control-Allow-Methods': 'POST' };
  if (req.method === 'OPTIONS') return res.writeHead(204, cors).end();
  for await (const _ of req);
  res.writeHead(200, { ...cors, 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
  const ev = (e) => `data: ${JSON.stringify({ ...e, timestamp: Date.now() })}\n\n`;
  res.write(ev({ type: 'RUN_STARTED', threadId: 't', runId: 'r' }) + ev({ type: 'TEXT_MESSAGE_START', messageId: 'm', role: 'assistant' }));
  const t0 = performance.now();
  for (let i = 0; i < N; i++) {
    const line = ev({ type: 'TEXT_MESSAGE_CONTENT', messageId: 'm', delta: `w${i} ` });
    if (!res.write(line)) await new Promise((r) => res.once('drain', r));
    if (pace) {
      const due = t0 + ((i + 1) * 1000) / pace;
      const wait = due - performance.now();
      if (wait > 1) await new Promise((r) => setTimeout(r, wait));
    }
  }
  res.end(ev({ type: 'TEXT_MESSAGE_END', messageId: 'm' }) + ev({ type: 'RUN_FINISHED', threadId: 't', runId: 'r' }));
  server.lastEventAt = performance.timeOrigin + performance.now();
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const api = `http://127.0.0.1:${server.address().port}`;

const args = ['--headless', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args, headless: true });

async function turn(paced) {
  pace = paced;
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  // The printed address trades the key for the context's cookie first.
  const entry = await context.newPage();
  await entry.goto(panel);
  await entry.waitForFunction(() => location.hash === '');
  await entry.close();
  const page = await context.newPage();
  await page.route('**/_brindell/call', async (route) => {
    const call = JSON.parse(route.request().postData() ?? '{}');
    if (call.service === 'RuntimeService' && call.method === 'GetEndpoint') return route.fulfill({ json: { result: { endpoint: api } } });
    if (call.service === 'ModelService' && call.method === 'ListModels') {
      return route.fulfill({ json: { result: [{ name: 'bench', type: 'text-generation', status: 'installed', runtime_info: { run_status: 'running' } }] } });
    }
    if (call.service === 'HistoryService') return route.fulfill({ json: { result: '' } });
    return route.continue();
  });
  await page.goto(new URL('#/chat', panel).href);
  await page.waitForSelector('#chat-model option[value="bench"]', { state: 'attached' });
  await page.fill('#chat-input', 'go');
  const start = Date.now();
  await page.click('#chat-send');
  await page.waitForSelector('li.turn[data-status="done"]', { timeout: 120000 });
  const done = Date.now();
  const words = await page.evaluate(() => document.querySelector('li.turn .answer')?.textContent.trim().split(/\s+/).length ?? 0);
  await context.close();
  return { ms: done - start, lag: done - server.lastEventAt, words };
}

try {
  await turn(0); // warms the browser and the page
  const fast = [];
  for (let i = 0; i < 3; i++) fast.push(await turn(0));
  fast.sort((a, b) => a.ms - b.ms);
  const f = fast[1];
  console.log(`unpaced: ${N} deltas rendered in ${f.ms} ms (median of 3): ${((f.ms * 1000) / N).toFixed(1)} µs per event; ${f.words} of ${N} deltas shown`);
  const p = await turn(1000);
  console.log(`paced at 1000 events/s: turn took ${p.ms} ms for ${N / 1000} s of events; the page was done ${Math.max(0, p.lag).toFixed(0)} ms after the last event; ${p.words} of ${N} deltas shown`);
  if (f.words !== N || p.words !== N) {
    console.error('deltas were dropped');
    process.exitCode = 1;
  }
} finally {
  await browser.close();
  server.close();
}
