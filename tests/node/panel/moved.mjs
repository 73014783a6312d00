// The program's own calls of its API follow the API when its port moves in
// Settings, without a restart: a summary before the move, then the move, then
// a Chat turn and a summary on the fake engine and a Work turn on a scripted
// endpoint model (served here), each reaching the API only through the
// program. Usage: node moved.mjs <panel-url> <artifacts-dir> <new-port>
import http from 'node:http';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { bridgeHeaders, check, launch, openPage, panelBase, scaled, sentTurn } from './browser.mjs';

const [address, artifacts, next] = process.argv.slice(2);
const panel = panelBase(address);
const CHAT_ANSWER = 'Hello from the moved port.';
const WORK_ANSWER = 'moved-work-ok';

async function bridge(service, method, args) {
  const res = await fetch(new URL('_brindell/call', panel), { method: 'POST', headers: bridgeHeaders(address), body: JSON.stringify({ service, method, args }) });
  const body = await res.json();
  if (!res.ok) throw new Error(`${service}.${method}: ${JSON.stringify(body.error)}`);
  return body.result;
}

// An OpenAI-compatible endpoint that answers every chat with one streamed text.
function startEndpoint() {
  const server = http.createServer(async (req, res) => {
    for await (const _ of req);
    if (req.method !== 'POST' || !req.url.startsWith('/v1/chat/completions')) {
      res.writeHead(404);
      return res.end();
    }
    const base = { id: 'chatcmpl-moved', object: 'chat.completion.chunk', created: Math.floor(Date.now() / 1000), model: 'scripted' };
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    res.write('data: ' + JSON.stringify({ ...base, choices: [{ index: 0, delta: { role: 'assistant', content: WORK_ANSWER }, finish_reason: null }] }) + '\n\n');
    res.write('data: ' + JSON.stringify({ ...base, choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] }) + '\n\n');
    res.end('data: [DONE]\n\n');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function movePort(page) {
  await page.goto(panel + '#/settings');
  const field = page.locator('#api-port');
  await field.waitFor();
  await field.fill(next);
  await page.getByRole('button', { name: 'Save API port', exact: true }).click();
  await page.locator('.setting', { has: field }).locator('.saved').waitFor({ timeout: scaled(30000) });
  // The server is there before anything is asked of it.
  const want = `http://127.0.0.1:${next}/v1/models`;
  const deadline = Date.now() + scaled(30000);
  for (;;) {
    const ok = await fetch(want).then((r) => r.ok, () => false);
    if (ok) break;
    if (Date.now() > deadline) throw new Error(`the API never answered on ${want}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

async function summary(page, doc, name) {
  // A fresh page: no earlier result stands for this one.
  await page.goto(panel + '#/home');
  await page.goto(panel + '#/summaries');
  await page.setInputFiles('#sum-file', doc);
  await page.fill('#sum-model', 'tiny-llama');
  await page.click('#sum-run');
  const result = page.locator('section.summary-result');
  await result.or(page.locator('#sum-error')).first().waitFor({ timeout: scaled(120000) });
  if ((await page.locator('#sum-error').count()) !== 0) check(false, `${name}: the summary failed: ${await page.locator('#sum-error').innerText()}`);
  const states = await page.locator('.stage').evaluateAll((els) => Object.fromEntries(els.map((e) => [e.dataset.step, e.dataset.state])));
  check(Object.values(states).every((s) => s === 'done'), `${name}: the stages ended ${JSON.stringify(states)}`);
  const shown = await result.innerText();
  check(shown.includes('Tea is steamed'), `${name}: the summary shows ${shown}`);
  await page.screenshot({ path: join(artifacts, `panel-moved-${name}.png`), fullPage: true });
}

async function chatTurn(page) {
  await page.goto(panel + '#/chat');
  await page.waitForSelector('#chat-model option[value="tiny-llama"]', { state: 'attached' });
  await page.selectOption('#chat-model', 'tiny-llama');
  await page.fill('#chat-input', 'Say hello');
  const turn = await sentTurn(page, '#turns li.turn', () => page.click('#chat-send'));
  await turn.locator('xpath=self::*[@data-status="done" or @data-status="error"]').waitFor({ timeout: scaled(120000) });
  const text = await turn.innerText();
  check((await turn.getAttribute('data-status')) === 'done' && text.includes(CHAT_ANSWER), `the chat turn after the move: ${text}`);
  await page.screenshot({ path: join(artifacts, 'panel-moved-chat.png'), fullPage: true });
}

async function workTurn(page) {
  await page.goto(panel + '#/work');
  await page.waitForSelector('#work-model option[value="scripted-agent"]', { state: 'attached' });
  await page.selectOption('#work-model', 'scripted-agent');
  await page.locator('#work-model ~ .saved').waitFor();
  await page.fill('#work-prompt', 'Say something.');
  const turn = await sentTurn(page, 'li.turn', () => page.click('form.composer button[type=submit]'));
  await turn.locator('xpath=self::*[@data-status="done" or @data-status="error"]').waitFor({ timeout: scaled(120000) });
  const text = await turn.innerText();
  check((await turn.getAttribute('data-status')) === 'done' && text.includes(WORK_ANSWER), `the work turn after the move: ${text}`);
  await page.screenshot({ path: join(artifacts, 'panel-moved-work.png'), fullPage: true });
}

mkdirSync(artifacts, { recursive: true });
const doc = join(artifacts, 'moved-tea.md');
writeFileSync(doc, '# Tea\n\nGreen tea is steamed. Black tea is oxidised.\n');
const endpoint = await startEndpoint();
const browser = await launch();
try {
  await bridge('ModelService', 'ImportLocalModel', [JSON.stringify({ source: 'openai-compatible', type: 'text-generation', name: 'scripted-agent', base_url: `http://127.0.0.1:${endpoint.address().port}/v1`, model_id: 'scripted' })]);
  const { page, errors } = await openPage(browser, 'light', address);
  page.context().setDefaultTimeout(scaled(30000));
  await summary(page, doc, 'summary-before');
  await movePort(page);
  await chatTurn(page);
  await workTurn(page);
  await summary(page, doc, 'summary-after');
  check(errors.length === 0, `console errors:\n${errors.join('\n')}`);
} finally {
  await browser.close();
  endpoint.close();
}
console.log('ok');
