// The assistant's chat page in Chromium against a headless brindell whose
// llama.cpp runtime is fake-llama-server (its sidecar scripts the replies).
// Usage: node chat.mjs fake <panel-url> <artifacts-dir> <sidecar.json>
//        node chat.mjs engine <panel-url> <artifacts-dir>   (the real llama-server)
// The research and image turns answer from a scripted event stream in the
// shapes the AG-UI routes send (research.mjs runs a research turn through the
// chat agent on a search engine fake, image.mjs an image turn on the image
// engine fake);
// every other turn runs through "/agui" for real.
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { BRIDGE_CALL_PATH, bridgeHeaders, check, composing, launch, openPage, panelBase, scaled, sentTurn } from './browser.mjs';

const [mode, address, artifacts, sidecar] = process.argv.slice(2);
const panel = panelBase(address);
const MODEL = 'tiny-llama';
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==', 'base64');

async function bridge(service, method, ...args) {
  const res = await fetch(new URL('_brindell/call', panel), {
    method: 'POST',
    headers: bridgeHeaders(address),
    body: JSON.stringify({ service, method, args }),
  });
  const body = await res.json();
  if (!res.ok) throw new Error(`${service}.${method}: ${JSON.stringify(body.error)}`);
  return body.result;
}

async function shot(page, name) {
  await page.screenshot({ path: join(artifacts, `panel-chat-${name}.png`), fullPage: true });
}

async function openChat(page) {
  await page.goto(panel + '#/chat');
  await page.waitForSelector(`#chat-model option[value="${MODEL}"]`, { state: 'attached' });
  await page.selectOption('#chat-model', MODEL);
}

// Reloads once the thread list's saves have landed (it is busy until then):
// a reload before would cut the last one off, as a person's could.
async function reloadWhenSaved(page) {
  await page.waitForFunction(() => !document.querySelector('ul.thread-list[aria-busy]'), null, { timeout: scaled(30000) });
  await page.reload();
}

async function newChat(page) {
  await page.click('#new-thread');
  await page.waitForFunction(() => document.querySelectorAll('#turns li.turn').length === 0);
}

async function say(page, text) {
  await page.fill('#chat-input', text);
  return sentTurn(page, '#turns li.turn', () => page.click('#chat-send'));
}

async function ended(turn, timeout = scaled(120000)) {
  await turn.locator('xpath=self::*[@data-status="done" or @data-status="error" or @data-status="stopped"]').waitFor({ timeout });
  const status = await turn.getAttribute('data-status');
  if (status === 'error') console.error('turn error: ' + (await turn.locator('.run-error').textContent()));
  return status;
}

// An answer stream in the server's framing ("data: <event>\n\n" per event).
function sse(events) {
  let ts = Date.now();
  return events.map((e) => `data: ${JSON.stringify({ ...e, timestamp: ts++ })}\n\n`).join('');
}

async function scripted(page, events, run, path = '/agui') {
  const api = await page.evaluate(async () => (await window.brindell.call('RuntimeService', 'GetEndpoint', [])).endpoint);
  const url = api.replace(/\/+$/, '') + path;
  const handler = (route) =>
    route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream', 'Access-Control-Allow-Origin': '*' }, body: sse(events) });
  await page.route(url, handler);
  try {
    return await run(api.replace(/\/+$/, ''));
  } finally {
    await page.unroute(url, handler);
  }
}

// A turn streams on the model loaded on demand, and ends with its figures.
async function streamAndEnd(page) {
  await openChat(page);
  const turn = await say(page, 'Say hello');
  const loading = await turn.locator('.turn-state').textContent({ timeout: scaled(10000) }).catch(() => '');
  check(/Loading tiny-llama|Waiting|Answering/.test(loading), `first state of the turn: ${loading}`);
  check((await ended(turn)) === 'done', 'the turn did not end as done');
  const answer = turn.locator('.answer');
  const text = await answer.textContent();
  check(text.includes('Hello from the tiny model'), `answer: ${text}`);
  check(text.includes('<b>raw</b>') && (await answer.locator('b').count()) === 0, 'the model\'s HTML was rendered');
  check((await answer.locator('strong').count()) === 1, 'Markdown bold not rendered');
  check(await answer.locator('.md-code button', { hasText: 'Copy' }).isVisible(), 'no copy button on the code block');
  check((await answer.locator('.md-code code').textContent()).includes("print('hi')"), 'code block text');
  const thought = await turn.locator('details.thinking summary').textContent();
  check(/^Thought for \d+(\.\d)? s$/.test(thought), `thinking summary: ${thought}`);
  const tps = await turn.locator('.tps').textContent();
  check(/^\d+(\.\d)? tokens\/s$/.test(tps), `tokens per second: ${tps}`);
  check(await turn.locator('.ttft').isVisible(), 'no time to first token');
  check((await page.locator('li.thread .thread-open').first().textContent()) === 'Say hello', 'the thread is not listed under its first message');
  await shot(page, 'turn');
  return turn;
}

// Regenerate answers the same message again in place of the last turn.
async function regenerate(page) {
  const turns = page.locator('#turns li.turn');
  const before = await turns.count();
  const old = await turns.last().getAttribute('data-turn');
  await turns.last().getByRole('button', { name: 'Regenerate' }).click();
  // The new turn replaces the old one: wait for it first, or the old turn's
  // "done" would answer for it on a slow machine.
  const turn = page.locator(`#turns li.turn:not([data-turn="${old}"])`).last();
  await turn.waitFor({ timeout: scaled(30000) });
  check((await ended(turn)) === 'done', 'the regenerated turn did not end');
  check((await turns.count()) === before, 'regenerate added a turn instead of replacing the last');
}

async function stopLongTurn(page) {
  await newChat(page);
  const turn = await say(page, 'Tell me a long story');
  await turn.locator('.answer').waitFor({ timeout: scaled(60000) });
  const t0 = Date.now();
  await page.click('#chat-stop');
  await turn.locator('xpath=self::*[@data-status="stopped"]').waitFor({ timeout: 5000 });
  const took = Date.now() - t0;
  check(took < 1000, `stop took ${took} ms`);
  await page.locator('#chat-send').waitFor();
  await shot(page, 'stopped');
}

// A second window reopens the first thread from the stored messages; a
// rename and a delete stay over a reload.
async function reopen(browser) {
  const { context, page, errors } = await openPage(browser, 'dark', address);
  await openChat(page);
  await page.locator('li.thread .thread-open', { hasText: 'Say hello' }).click();
  const turn = page.locator('#turns li.turn').first();
  await turn.locator('.answer').waitFor({ timeout: scaled(30000) });
  check((await turn.locator('.bubble.user').textContent()).includes('Say hello'), 'the reopened thread lacks the question');
  check((await turn.locator('.answer').textContent()).includes('Hello from the tiny model'), 'the reopened thread lacks the answer');
  // Its answer was regenerated: the thread holds the question once, with one answer.
  check((await page.locator('#turns li.turn').count()) === 1, 'the regenerated question is stored twice');
  check(((await turn.locator('.answer').textContent()).match(/Hello from the tiny model/g) ?? []).length === 1, 'the replaced answer is still in the thread');
  await shot(page, 'reopened');
  const id = await page.locator('li.thread', { hasText: 'Say hello' }).getAttribute('data-thread');
  const row = page.locator(`li.thread[data-thread="${id}"]`);
  await row.getByRole('button', { name: /^Rename / }).click();
  await row.locator('input').fill('Greetings');
  await row.getByRole('button', { name: 'Save' }).click();
  const long = page.locator('li.thread', { hasText: 'Tell me a long story' });
  await long.getByRole('button', { name: /^Delete / }).click();
  await long.getByRole('button', { name: /^Delete for good / }).click();
  await long.waitFor({ state: 'detached' });
  await reloadWhenSaved(page);
  await page.locator('li.thread', { hasText: 'Greetings' }).waitFor();
  check((await page.locator('li.thread', { hasText: 'Tell me a long story' }).count()) === 0, 'the deleted thread came back');
  check(errors.length === 0, `console errors (reopen):\n${errors.join('\n')}`);
  await context.close();
}

// A picture is refused before anything is sent to a model the list does
// not mark as reading images; a model marked so takes it, and choosing the
// blind one again holds the send back with the reason.
async function vision(page) {
  await newChat(page);
  const png = { name: 'dot.png', mimeType: 'image/png', buffer: PNG };
  await page.setInputFiles('#chat-attach', png);
  const refusal = page.locator('#chat-attach-error');
  await refusal.waitFor();
  check((await refusal.textContent()).includes(`${MODEL} cannot read images`), `refusal: ${await refusal.textContent()}`);
  check((await page.locator('.attachments img').count()) === 0, 'the refused picture was attached');
  check((await page.locator('#turns li.turn').count()) === 0, 'the refused picture started a turn');
  await shot(page, 'vision-refused');

  const bridgeCall = '**' + BRIDGE_CALL_PATH;
  const withVisionModel = async (route) => {
    const req = route.request().postDataJSON();
    if (req?.service !== 'ModelService' || req?.method !== 'ListModels') return route.fallback();
    const res = await route.fetch();
    const body = await res.json();
    body.result = [...(body.result ?? []), { name: 'scripted-vision', type: 'multimodal', status: 'installed', parameters: { supports_image_input: true } }];
    await route.fulfill({ response: res, json: body });
  };
  await page.route(bridgeCall, withVisionModel);
  try {
    await reloadWhenSaved(page);
    await page.waitForSelector('#chat-model option[value="scripted-vision"]', { state: 'attached' });
    await page.selectOption('#chat-model', 'scripted-vision');
    await page.setInputFiles('#chat-attach', png);
    await page.locator('.attachments img').waitFor();
    await page.fill('#chat-input', 'What is in this picture?');
    check(await page.locator('#chat-send').isEnabled(), 'a model that reads images cannot be sent the picture');
    await page.selectOption('#chat-model', MODEL);
    const held = page.locator('#chat-picture-refused');
    await held.waitFor();
    check((await held.textContent()).includes('scripted-vision'), `the refusal names no model that reads images: ${await held.textContent()}`);
    check(await page.locator('#chat-send').isDisabled(), 'the picture can be sent to a model that cannot read it');
    await page.locator('.attachments').getByRole('button').first().click();
    check(await page.locator('#chat-send').isEnabled(), 'without the picture the question cannot be sent');
    await page.fill('#chat-input', '');
  } finally {
    await page.unroute(bridgeCall, withVisionModel);
  }
  await reloadWhenSaved(page);
  await page.waitForSelector(`#chat-model option[value="${MODEL}"]`, { state: 'attached' });
  await page.selectOption('#chat-model', MODEL);
}

// The answer's Markdown: headings sized by their level, a pipe table with
// its alignment, code in colour.
async function markdownAnswer(page) {
  await newChat(page);
  const answer = [
    '# Title', '', '## Part', '', '### Detail', '', 'Some text.', '',
    '| Name | Count |', '|:-----|------:|', '| tea | 2 |', '| `a\\|b` | **3** |', '',
    '```python', "def brew(cups):", "    return print('hot', cups)  # serve", '```',
  ].join('\n');
  const events = [
    { type: 'RUN_STARTED', threadId: 't', runId: 'r' },
    { type: 'TEXT_MESSAGE_START', messageId: 'm', role: 'assistant' },
    { type: 'TEXT_MESSAGE_CONTENT', messageId: 'm', delta: answer },
    { type: 'TEXT_MESSAGE_END', messageId: 'm' },
    { type: 'RUN_FINISHED', threadId: 't', runId: 'r' },
  ];
  await scripted(page, events, async () => {
    const turn = await say(page, 'Show me a table');
    check((await ended(turn)) === 'done', 'the Markdown turn did not end');
    check((await turn.locator('.answer-cut').count()) === 0, 'an answer that ended by itself is marked cut');
    const size = (sel) => turn.locator(sel).first().evaluate((el) => parseFloat(getComputedStyle(el).fontSize));
    const [h1, h2, h3, p] = [await size('.md-h1'), await size('.md-h2'), await size('.md-h3'), await size('.answer p')];
    check(h1 > h2 && h2 > h3 && h3 > p, `heading sizes ${h1} ${h2} ${h3} over text ${p}`);
    const head = await turn.locator('.md-table th').allTextContents();
    check(head.join('|') === 'Name|Count', `table head ${head}`);
    const cells = await turn.locator('.md-table tbody td').allTextContents();
    check(cells.join('|') === 'tea|2|a|b|3', `table cells ${cells}`);
    check((await turn.locator('.md-table tbody td strong').count()) === 1, 'no bold in a cell');
    const align = await turn.locator('.md-table tbody td').evaluateAll((tds) => tds.map((td) => getComputedStyle(td).textAlign));
    check(align.join(',') === 'left,right,left,right', `cell alignment ${align}`);
    const code = turn.locator('.md-code code');
    check((await code.textContent()) === "def brew(cups):\n    return print('hot', cups)  # serve", `code text ${await code.textContent()}`);
    // The highlighter is a chunk of its own, fetched when the first code
    // shows: the code draws plain and takes its colours once it is in.
    await code.locator('.tok').first().waitFor();
    const colour = (sel) => code.locator(sel).first().evaluate((el) => getComputedStyle(el).color);
    const plain = await code.evaluate((el) => getComputedStyle(el).color);
    for (const sel of ['.tok-keyword', '.tok-string', '.tok-comment']) {
      check((await code.locator(sel).count()) > 0, `no ${sel} in the code`);
      check((await colour(sel)) !== plain, `${sel} has the plain colour`);
    }
  });
  await shot(page, 'markdown');
}

// An answer the token limit ended carries a short mark under it, also in
// its thread opened again after a reload, where the history gives the mark
// with the answer's message.
async function cutAnswer(page) {
  await newChat(page);
  const events = [
    { type: 'RUN_STARTED', threadId: 't', runId: 'r' },
    { type: 'TEXT_MESSAGE_START', messageId: 'm', role: 'assistant' },
    { type: 'TEXT_MESSAGE_CONTENT', messageId: 'm', delta: 'The first three reasons are' },
    { type: 'TEXT_MESSAGE_END', messageId: 'm' },
    { type: 'CUSTOM', name: 'finish_reason', value: { messageId: 'm', finishReason: 'length' } },
    { type: 'RUN_FINISHED', threadId: 't', runId: 'r' },
  ];
  await scripted(page, events, async () => {
    const turn = await say(page, 'Give me ten reasons');
    check((await ended(turn)) === 'done', 'the cut turn did not end as done');
    const mark = await turn.locator('.answer + .answer-cut').textContent();
    check(mark === 'Cut short: the answer reached its length limit.', `the mark of a cut answer: ${mark}`);
  });
  await shot(page, 'cut');
  // The history of that thread, scripted: its first answer was cut, under a
  // question the page kept no mark for; its second answer is whole.
  const history = [
    { type: 'RUN_STARTED', threadId: 't', runId: 'h' },
    {
      type: 'MESSAGES_SNAPSHOT',
      messages: [
        { id: 'u-cut', role: 'user', content: 'Give me ten reasons' },
        { id: 'a-cut', role: 'assistant', content: 'The first three reasons are', finishReason: 'length' },
        { id: 'u-whole', role: 'user', content: 'And one more?' },
        { id: 'a-whole', role: 'assistant', content: 'Here is one more.' },
      ],
    },
    { type: 'RUN_FINISHED', threadId: 't', runId: 'h' },
  ];
  await reloadWhenSaved(page);
  await page.waitForSelector(`#chat-model option[value="${MODEL}"]`, { state: 'attached' });
  await scripted(page, history, async () => {
    await page.locator('li.thread .thread-open', { hasText: 'Give me ten reasons' }).click();
    const turns = page.locator('#turns li.turn');
    await turns.nth(1).locator('.answer').waitFor({ timeout: scaled(30000) });
    const mark = await turns.nth(0).locator('.answer + .answer-cut').textContent();
    check(mark === 'Cut short: the answer reached its length limit.', `the reopened cut answer's mark: ${mark}`);
    check((await turns.nth(1).locator('.answer-cut').count()) === 0, 'the reopened whole answer is marked cut');
  }, '/history');
  await shot(page, 'cut-reopened');
  await page.selectOption('#chat-model', MODEL);
}

// A chat model is refused for translation in the service's words; an MT
// model's answer (scripted: none is installed) shows as a translation.
async function translation(page) {
  await newChat(page);
  await page.selectOption('#chat-task', 'translate');
  await page.selectOption('#chat-source', 'en');
  await page.selectOption('#chat-target', 'zh');
  const refused = await say(page, 'Good morning');
  check((await ended(refused)) === 'error', 'a chat model translated');
  const msg = await refused.locator('.run-error .error-message').textContent();
  check(msg.includes('translate task requires a dedicated MT model'), `translation refusal: ${msg}`);
  await newChat(page);
  const events = [
    { type: 'RUN_STARTED', threadId: 't', runId: 'r' },
    { type: 'TEXT_MESSAGE_START', messageId: 'm', role: 'assistant' },
    { type: 'TEXT_MESSAGE_CONTENT', messageId: 'm', delta: '早上好' },
    { type: 'TEXT_MESSAGE_END', messageId: 'm' },
    { type: 'RUN_FINISHED', threadId: 't', runId: 'r' },
  ];
  await scripted(page, events, async () => {
    const turn = await say(page, 'Good morning');
    check((await ended(turn)) === 'done', 'the translation did not end');
    const head = await turn.locator('.translation-head').textContent();
    check(head === 'Translation · English → Chinese', `translation head: ${head}`);
    check((await turn.locator('.answer.translation').textContent()) === '早上好', 'the translation text');
  });
  await shot(page, 'translation');
  await page.selectOption('#chat-task', 'chat');
}

const SOURCES = [
  { title: 'Rust 1.90 released', url: 'https://blog.example.org/rust-1-90', content: 'The release notes.' },
  { title: 'What changed in Cargo', url: 'https://news.example.com/cargo', content: 'Cargo news.' },
];

async function research(page) {
  await newChat(page);
  await page.check('#chat-web');
  const events = [
    { type: 'RUN_STARTED', threadId: 't', runId: 'r' },
    { type: 'CUSTOM', name: 'gorsel-search-start', value: { type: 'start', mode: 'balanced' } },
    { type: 'CUSTOM', name: 'gorsel-search-query', value: { type: 'query', query: 'rust release notes', query_index: 1, query_total: 2 } },
    { type: 'CUSTOM', name: 'gorsel-search-results', value: { type: 'results', query: 'rust release notes', result_count: 1, results: [SOURCES[0]] } },
    { type: 'CUSTOM', name: 'gorsel-search-query', value: { type: 'query', query: 'cargo changes', query_index: 2, query_total: 2 } },
    { type: 'CUSTOM', name: 'gorsel-search-results', value: { type: 'results', query: 'cargo changes', result_count: 1, results: [SOURCES[1]] } },
    { type: 'CUSTOM', name: 'gorsel-search-source_block', value: { type: 'source_block', source_block: { results: SOURCES } } },
    { type: 'CUSTOM', name: 'gorsel-search-writer_start', value: { type: 'writer_start', result_count: 2 } },
    { type: 'TEXT_MESSAGE_START', messageId: 'm', role: 'assistant' },
    { type: 'TEXT_MESSAGE_CONTENT', messageId: 'm', delta: 'Rust 1.90 is out [1]' },
    { type: 'TEXT_MESSAGE_CONTENT', messageId: 'm', delta: ' and Cargo changed too [2].' },
    { type: 'TEXT_MESSAGE_END', messageId: 'm' },
    { type: 'CUSTOM', name: 'llm_usage', value: { prompt_tokens: 40, completion_tokens: 12, total_tokens: 52, server_timings: { predicted_per_second: 31.5, predicted_n: 12 } } },
    { type: 'RUN_FINISHED', threadId: 't', runId: 'r' },
  ];
  await scripted(page, events, async () => {
    const turn = await say(page, 'What is new in Rust?');
    check((await ended(turn)) === 'done', 'the research turn did not end');
    const queries = await turn.locator('.research .query').allTextContents();
    check(queries.join('|') === 'rust release notes|cargo changes', `queries: ${queries}`);
    const links = await turn.locator('.research .source a').evaluateAll((as) => as.map((a) => a.href));
    check(links.join('|') === SOURCES.map((s) => s.url).join('|'), `sources: ${links}`);
    for (const [i, s] of SOURCES.entries()) {
      const href = await turn.locator(`.answer a.cite[data-cite="${i + 1}"]`).getAttribute('href');
      check(href === s.url, `citation ${i + 1} links to ${href}`);
    }
    check((await turn.locator('.tps').textContent()) === '31.5 tokens/s', 'usage of the scripted run');
  });
  await page.uncheck('#chat-web');
  await shot(page, 'research');
}

async function image(page) {
  await newChat(page);
  await page.selectOption('#chat-task', 'image');
  // Without an installed image model the task says so and sends nothing.
  await page.locator('#chat-no-image-model').waitFor();
  await page.fill('#chat-input', 'Draw a red dot');
  check(await page.locator('#chat-send').isDisabled(), 'the image task can send without an image model');
  await page.fill('#chat-input', '');
  // The scripted turn runs on an image model added to the list the page reads.
  const bridgeCall = '**' + BRIDGE_CALL_PATH;
  const withImageModel = async (route) => {
    const req = route.request().postDataJSON();
    if (req?.service !== 'ModelService' || req?.method !== 'ListModels') return route.fallback();
    const res = await route.fetch();
    const body = await res.json();
    body.result = [...(body.result ?? []), { name: 'scripted-image', type: 'image-generation', status: 'installed' }];
    await route.fulfill({ response: res, json: body });
  };
  await page.route(bridgeCall, withImageModel);
  await reloadWhenSaved(page);
  await page.waitForSelector(`#chat-model option[value="${MODEL}"]`, { state: 'attached' });
  await page.selectOption('#chat-model', MODEL);
  await newChat(page);
  await page.selectOption('#chat-task', 'image');
  await page.waitForSelector('#chat-image-model option[value="scripted-image"]', { state: 'attached' });
  const api = await page.evaluate(async () => (await window.brindell.call('RuntimeService', 'GetEndpoint', [])).endpoint);
  const imageURL = api.replace(/\/+$/, '') + '/v1/images/cache/chat-test.png';
  await page.route(imageURL, (route) => route.fulfill({ status: 200, headers: { 'Content-Type': 'image/png', 'Access-Control-Allow-Origin': '*' }, body: PNG }));
  const events = [
    { type: 'RUN_STARTED', threadId: 't', runId: 'r' },
    { type: 'CUSTOM', name: 'artifact-start', value: { type: 'image', meta: null } },
    { type: 'TOOL_CALL_START', toolCallId: 'c1', toolCallName: 'generate_image' },
    { type: 'TOOL_CALL_ARGS', toolCallId: 'c1', delta: '{"prompt":"a red dot"}' },
    { type: 'TOOL_CALL_END', toolCallId: 'c1' },
    { type: 'TOOL_CALL_RESULT', messageId: 'tm', toolCallId: 'c1', role: 'tool', content: JSON.stringify({ success: true, url: imageURL, prompt: 'a red dot', size: '512x512', model: 'z-image' }) },
    { type: 'TEXT_MESSAGE_START', messageId: 'm', role: 'assistant' },
    { type: 'TEXT_MESSAGE_CONTENT', messageId: 'm', delta: 'Here is your red dot.' },
    { type: 'TEXT_MESSAGE_END', messageId: 'm' },
    { type: 'RUN_FINISHED', threadId: 't', runId: 'r' },
  ];
  await scripted(page, events, async () => {
    const turn = await say(page, 'Draw a red dot');
    check((await ended(turn)) === 'done', 'the image turn did not end');
    const img = turn.locator('figure.image img');
    await img.waitFor();
    await page.waitForFunction((u) => [...document.querySelectorAll('figure.image img')].some((i) => i.src === u && i.naturalWidth > 0), imageURL);
    check((await turn.locator('figure.image figcaption a').getAttribute('href')) === imageURL, 'no link to the image');
    check((await turn.locator('figure.image img').count()) === 1, 'the announced picture and the tool\'s picture are shown twice');
  });
  await page.unroute(bridgeCall, withImageModel);
  await page.selectOption('#chat-task', 'chat');
  await shot(page, 'image');
}

// The thread's failures kept with it once the turn has ended; reload only after that.
async function failureKept(page, title) {
  await page.waitForFunction(async (title) => {
    const threads = JSON.parse((await window.brindell.call('HistoryService', 'GetState', ['assistant.threads'])) || '[]');
    return threads.some((th) => th.title === title && th.failed && Object.keys(th.failed).length > 0);
  }, title, { polling: 200, timeout: scaled(30000) });
}

// An engine that dies after its first words: after a reload the reopened
// thread shows those words and the error, and chooses its model again over
// the one the page starts with; a thread whose model is gone says so.
async function failedAfterText(page) {
  await bridge('ModelService', 'StopModel', MODEL).catch(() => undefined);
  const behaviour = JSON.parse(readFileSync(sidecar, 'utf8'));
  writeFileSync(sidecar, JSON.stringify({ ...behaviour, crash_after_tokens: 3 }));
  let text = '';
  let message = '';
  try {
    await newChat(page);
    const turn = await say(page, 'Begin and break');
    check((await ended(turn)) === 'error', 'a turn whose engine died did not fail');
    text = (await turn.locator('.answer').textContent()).trim();
    message = await turn.locator('.run-error .error-message').textContent();
    check(text.startsWith('Hello') && !text.includes('raw'), `the words before the failure: "${text}"`);
    await failureKept(page, 'Begin and break');
  } finally {
    writeFileSync(sidecar, JSON.stringify(behaviour));
  }
  // Another chat model listed first is the one a fresh page chooses; with
  // hidden set, the thread's own model is not offered at all.
  let hidden = false;
  const bridgeCall = '**' + BRIDGE_CALL_PATH;
  const withOtherModel = async (route) => {
    const req = route.request().postDataJSON();
    if (req?.service !== 'ModelService' || req?.method !== 'ListModels') return route.fallback();
    const res = await route.fetch();
    const body = await res.json();
    const listed = (body.result ?? []).filter((m) => !hidden || m.name !== MODEL);
    body.result = [{ name: 'scripted-other', type: 'text-generation', status: 'installed' }, ...listed];
    await route.fulfill({ response: res, json: body });
  };
  const reopened = async () => {
    await reloadWhenSaved(page);
    // A fresh page starts on the first model listed.
    await page.waitForFunction(() => document.querySelector('#chat-model')?.value === 'scripted-other');
    await page.locator('li.thread .thread-open', { hasText: 'Begin and break' }).click();
    const turn = page.locator('#turns li.turn').first();
    await turn.locator('.run-error').waitFor({ timeout: scaled(30000) });
    return turn;
  };
  await page.route(bridgeCall, withOtherModel);
  try {
    const turn = await reopened();
    check((await turn.getAttribute('data-status')) === 'error', 'the reopened failed turn is not an error');
    const shown = await turn.locator('.run-error .error-message').textContent();
    check(shown === message, `after the reload the failure says "${shown}", before "${message}"`);
    const words = (await turn.locator('.answer').textContent()).trim();
    check(words === text, `after the reload the words before the failure are "${words}", before "${text}"`);
    await page.waitForFunction((m) => document.querySelector('#chat-model')?.value === m, MODEL);
    check((await page.locator('#chat-model-gone').count()) === 0, 'a model still offered is said to be gone');
    await shot(page, 'failed-after-text-reopened');
    hidden = true;
    await reopened();
    const gone = page.locator('#chat-model-gone');
    await gone.waitFor();
    check((await gone.textContent()).includes(MODEL), `the note names no model: ${await gone.textContent()}`);
    check((await page.inputValue('#chat-model')) === 'scripted-other', 'the page chose a model the thread did not use without saying so');
  } finally {
    await page.unroute(bridgeCall, withOtherModel);
  }
  await reloadWhenSaved(page);
  await page.waitForSelector(`#chat-model option[value="${MODEL}"]`, { state: 'attached' });
  await page.selectOption('#chat-model', MODEL);
}

// A model whose engine dies at the load: the failure is in the thread, with a retry.
async function cannotStart(page) {
  await bridge('ModelService', 'StopModel', MODEL);
  const behaviour = JSON.parse(readFileSync(sidecar, 'utf8'));
  writeFileSync(sidecar, JSON.stringify({ ...behaviour, exit_log: 'fake start failure: no such tensor', exit_code: 1 }));
  await newChat(page);
  const turn = await say(page, 'Are you there?');
  check((await ended(turn)) === 'error', 'a turn on a model that cannot start did not fail');
  const msg = await turn.locator('.run-error .error-message').textContent();
  check(msg.trim() !== '', 'the failure has no message');
  check(await turn.locator('.run-error').getByRole('button', { name: 'Retry' }).isVisible(), 'no retry for a model that cannot start');
  writeFileSync(sidecar, JSON.stringify(behaviour));
  await shot(page, 'cannot-start');
  return msg;
}

// The failed turn, reopened after a reload, shows its error, not an empty bubble.
async function failedAfterReload(page, message) {
  await failureKept(page, 'Are you there?');
  await reloadWhenSaved(page);
  await page.locator('li.thread .thread-open', { hasText: 'Are you there?' }).click();
  const turn = page.locator('#turns li.turn').first();
  await turn.locator('.run-error').waitFor({ timeout: scaled(30000) });
  check((await turn.getAttribute('data-status')) === 'error', 'the reopened failed turn is not an error');
  const shown = await turn.locator('.run-error .error-message').textContent();
  check(shown === message, `after the reload the failure says "${shown}", before "${message}"`);
  await shot(page, 'failed-reopened');
}

mkdirSync(artifacts, { recursive: true });
const browser = await launch();
try {
  const { page, errors } = await openPage(browser, 'light', address);
  if (mode === 'fake') {
    await streamAndEnd(page);
    await regenerate(page);
    await stopLongTurn(page);
    await reopen(browser);
    await vision(page);
    await composing(page, '#chat-input', () => page.locator('#turns li.turn').count());
    await markdownAnswer(page);
    await cutAnswer(page);
    await translation(page);
    await research(page);
    await image(page);
    await failedAfterText(page);
    const failure = await cannotStart(page);
    await failedAfterReload(page, failure);
  } else if (mode === 'engine') {
    await openChat(page);
    const turn = await say(page, 'Say hello.');
    check((await ended(turn, scaled(300000))) === 'done', 'the turn on llama-server did not end');
    check(((await turn.locator('.answer').textContent()) ?? '').trim() !== '', 'no answer');
    const tps = await turn.locator('.tps').textContent();
    check(/^\d+(\.\d)? tokens\/s$/.test(tps), `tokens per second: ${tps}`);
    await shot(page, 'engine');
  } else {
    throw new Error('usage: chat.mjs fake|engine ...');
  }
  check(errors.length === 0, `console errors:\n${errors.join('\n')}`);
  console.log('ok');
} finally {
  await browser.close();
}
