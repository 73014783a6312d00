// Home follows the program's events instead of asking again.
// Usage: node home.mjs booting <panel-url> <artifacts-dir> <model> <load-file>
//          Home opened while the start-up still restores <model> (its engine
//          loading until <load-file> exists, which this writes once the page
//          shows the start-up): it shows the start-up, then the ready state
//          with the model running, from the events alone.
//        node home.mjs idle <panel-url> <artifacts-dir>
//          Home's first load fetches only the files Home shows, each
//          compressed and kept for good; then Home, Models and back and the
//          pages with model pickers, over a minute of the page's own (fake)
//          time: no listing is asked for again while nothing changes.
//        node home.mjs aside <panel-url> <artifacts-dir> <store> <aside>
//          A start set <store> aside as <aside>: Home names both.
//        node home.mjs moved <panel-url> <artifacts-dir> <taken-port> <next-port>
//          Home opened as the program starts, its configured API port
//          <taken-port> held by another program: the address, Copy and every
//          example name the port the API answers on, and Settings shows it;
//          a port chosen in Settings (<next-port>, in another tab) reaches
//          Home while it stays open.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BRIDGE_CALL_PATH, check, deadline, launch, openPage, panelBase } from './browser.mjs';

const [mode, address, artifacts, model, loadFile] = process.argv.slice(2);
// In the "aside" mode the last two are the store and its set-aside file.
const [store, asideFile] = process.argv.slice(5);
const panel = panelBase(address);
mkdirSync(artifacts, { recursive: true });

// Every bridge call the page makes, as "Service.Method" with its arguments.
function recordCalls(page) {
  const calls = [];
  page.on('request', (req) => {
    if (new URL(req.url()).pathname !== BRIDGE_CALL_PATH) return;
    const body = req.postDataJSON() ?? {};
    calls.push({ name: `${body.service}.${body.method}`, args: body.args });
  });
  return calls;
}

// Waits, on the test's own clock, until cond() holds.
async function until(cond, what) {
  const end = Date.now() + deadline('pageStep');
  while (!cond()) {
    check(Date.now() < end, `waited in vain for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Every file the page fetched outside the bridge: its path and the headers it came with.
function recordFiles(page) {
  const files = [];
  page.on('response', (res) => {
    const path = new URL(res.url()).pathname;
    if (path.startsWith('/_brindell/')) return;
    const h = res.headers();
    files.push({ path, encoding: h['content-encoding'] ?? '', cache: h['cache-control'] ?? '' });
  });
  return files;
}

// The first bundle, its shared chunks and the English texts; the code
// highlighter and the Chinese texts are chunks that only other pages fetch.
const FIRST_LOAD = /^\/(app|chunk|texts-en)-[0-9a-f]{16}\.(js|css)$/;

function checkDelivered(f) {
  check(['br', 'gzip'].includes(f.encoding), `${f.path} came with Content-Encoding "${f.encoding}"`);
  check(/\bimmutable\b/.test(f.cache), `${f.path} came with Cache-Control "${f.cache}"`);
}

// The files of Home's first load, then the chunks its script fetches later
// (the names it imports by import()), each asked for as a browser would.
async function checkFirstLoad(page, files) {
  const doc = files.find((f) => f.path === '/');
  check(doc && doc.cache === 'no-cache', `the page came with Cache-Control "${doc?.cache}"`);
  const assets = files.filter((f) => f.path !== '/');
  check(assets.some((f) => /^\/texts-en-/.test(f.path)), `the English texts were not fetched: ${JSON.stringify(assets)}`);
  for (const f of assets) {
    check(FIRST_LOAD.test(f.path), `Home's first load fetched ${f.path}`);
    checkDelivered(f);
  }
  const later = new Set();
  for (const f of assets.filter((a) => a.path.endsWith('.js'))) {
    const text = await (await page.request.get(new URL(f.path, panel).href)).text();
    for (const m of text.matchAll(/import\("\.\/([\w-]+-[0-9a-f]{16}\.js)"\)/g)) later.add(m[1]);
  }
  for (const name of ['highlight', 'texts-zh']) {
    check([...later].some((n) => n.startsWith(name + '-')), `no chunk ${name} among those fetched later: ${[...later]}`);
  }
  for (const name of later) {
    const res = await page.request.get(new URL(name, panel).href, { headers: { 'Accept-Encoding': 'gzip, br' } });
    check(res.ok(), `${name}: ${res.status()}`);
    const h = res.headers();
    checkDelivered({ path: '/' + name, encoding: h['content-encoding'] ?? '', cache: h['cache-control'] ?? '' });
  }
}

const named = (calls, name) => calls.filter((c) => c.name === name);
const listings = (calls) => named(calls, 'ModelService.ListModels').map((c) => JSON.stringify(c.args));

async function booting(browser) {
  const { context, page, errors } = await openPage(browser, 'light', address);
  const calls = recordCalls(page);
  await page.goto(panel + '#/home');
  // Opened before the start-up is done: the page says so.
  await page.locator('main[data-page="home"] [data-boot="starting"]').waitFor({ timeout: deadline('programStart') });
  await page.locator('section.boot').waitFor();
  await page.screenshot({ path: join(artifacts, 'panel-home-starting.png'), fullPage: true });
  writeFileSync(loadFile, '');
  // The restore finishes while the page shows: the ready state and the model
  // with its stop button arrive by the events.
  await page.locator('[data-boot="ready"]').waitFor({ timeout: deadline('modelStart') });
  check((await page.locator('section.boot').count()) === 0, 'the start-up card stayed after the start-up was done');
  await page.locator(`li.running-model[data-model="${model}"] button`).waitFor({ timeout: deadline('modelStart') });
  await page.screenshot({ path: join(artifacts, 'panel-home-ready.png'), fullPage: true });
  // One look at the start-up, then its events; the installed models only,
  // never the whole catalogue (a model the listing missed while the runtimes
  // were still coming up is listed again once).
  const snapshots = named(calls, 'BootService.GetBootSnapshot').length;
  check(snapshots === 1, `the start-up was asked for ${snapshots} times`);
  const lists = listings(calls);
  const installedOnly = JSON.stringify([JSON.stringify({ installed: true })]);
  check(lists.length >= 1 && lists.every((a) => a === installedOnly), `Home listed the models as ${JSON.stringify(lists)}`);
  check(errors.length === 0, `console errors:\n${errors.join('\n')}`);
  await context.close();
}

async function idle(browser) {
  const { context, page, errors } = await openPage(browser, 'light', address);
  // The page's timers run on a clock the test moves.
  await context.clock.install();
  const calls = recordCalls(page);
  const files = recordFiles(page);
  await page.goto(panel + '#/home');
  await page.locator('[data-boot="ready"] section[aria-labelledby="running-title"][data-loaded="true"]').waitFor();
  await checkFirstLoad(page, files);
  const before = calls.length;
  const polled = named(calls, 'MonitorService.GetResourceSnapshot').length;
  // A minute passes: the counters (every 2 s) go on, the listing does not.
  await page.clock.runFor(60000);
  await until(() => named(calls, 'MonitorService.GetResourceSnapshot').length >= polled + 10,
    'the counters asked for again as the clock moved (the page\'s timers ran)');
  const idleCalls = calls.slice(before);
  check(named(idleCalls, 'ModelService.ListModels').length === 0,
    `Home listed the models while idle: ${JSON.stringify(listings(idleCalls))}`);

  // The catalogue and the recommendations: asked for on the first visit
  // only. The model pickers of Chat, Work and Benchmarks take the installed
  // models Home keeps and never ask for the catalogue.
  const pickers = { chat: '#chat-model', work: '#work-model', benchmarks: '#bench-model' };
  for (const id of ['models', 'home', 'models', 'chat', 'work', 'benchmarks']) {
    await page.click(`nav a[href="#/${id}"]`);
    await page.locator(`main[data-page="${id}"] .card`).first().waitFor();
    if (id === 'models') await page.locator('#catalogue li').first().waitFor();
    if (pickers[id]) await page.locator(`main[data-page="${id}"] ${pickers[id]}`).waitFor();
  }
  await page.clock.runFor(60000);
  const whole = listings(calls).filter((a) => a === JSON.stringify(['']));
  check(whole.length === 1, `the catalogue was listed ${whole.length} times over two visits to Models and one to each picker`);
  const recs = named(calls, 'ModelService.RecommendModelsByScenario').length;
  check(recs <= 1, `the recommendations were asked for ${recs} times over two visits`);
  check(errors.length === 0, `console errors:\n${errors.join('\n')}`);
  await context.close();
}

async function aside(browser) {
  const { context, page, errors } = await openPage(browser, 'light', address);
  await page.goto(panel + '#/home');
  const card = page.locator('main[data-page="home"] section[aria-labelledby="aside-title"]');
  await card.waitFor({ timeout: deadline('pageStep') });
  const text = await card.innerText();
  check(text.includes(store) && text.includes(asideFile), `the set-aside card says: ${text}`);
  await page.screenshot({ path: join(artifacts, 'panel-home-aside.png'), fullPage: true });
  check(errors.length === 0, `console errors:\n${errors.join('\n')}`);
  await context.close();
}

// The address Home shows once it shows one, and the examples' texts by tab.
async function shownAddress(page) {
  await page.locator('#api-address').waitFor({ timeout: deadline('programStart') });
  return (await page.locator('#api-address').textContent()).trim();
}

async function checkExamples(page, base, taken) {
  const tabs = await page.getByRole('tab').allTextContents();
  check(tabs.length === 4, `Home's example tabs: ${tabs}`);
  for (const tab of tabs) {
    await page.getByRole('tab', { name: tab, exact: true }).click();
    const text = await page.locator(`pre.code[aria-label="${tab}"]`).textContent();
    check(text.includes(base), `the ${tab} example does not call ${base}:\n${text}`);
    check(!text.includes(`:${taken}`), `the ${tab} example calls the taken port ${taken}:\n${text}`);
  }
}

async function moved(browser) {
  const [taken, next] = [model, loadFile];
  const { context, page, errors } = await openPage(browser, 'light', address);
  await page.goto(panel + '#/home');
  const base = await shownAddress(page);
  const m = /^http:\/\/localhost:(\d+)$/.exec(base);
  check(m, `Home's API address: ${base}`);
  const port = m[1];
  check(port !== taken, `Home shows the taken port ${taken} as its address`);
  // The address shown is the one the API answers on.
  const models = await page.request.get(`${base}/v1/models`, { timeout: deadline('pageStep') });
  check(models.ok(), `GET ${base}/v1/models: ${models.status()}`);
  await checkExamples(page, base, taken);
  await page.getByRole('button', { name: /^Copy/ }).click();
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  check(copied === base, `Copy put "${copied}" on the clipboard`);
  await page.screenshot({ path: join(artifacts, 'panel-home-taken-port.png'), fullPage: true });

  // Settings, in a second tab, shows the port in use and changes it.
  const settings = await context.newPage();
  await settings.goto(panel + '#/settings');
  const field = settings.locator('#api-port');
  await settings.waitForFunction((p) => document.querySelector('#api-port')?.value === p, port,
    { timeout: deadline('pageStep') }).catch(async () => {
    throw new Error(`Settings shows the API port as ${await field.inputValue()}, the API answers on ${port}`);
  });
  await field.fill(next);
  await settings.getByRole('button', { name: 'Save API port', exact: true }).click();
  await settings.locator('.setting', { has: field }).locator('.saved').waitFor({ timeout: deadline('pageStep') });
  // Home, left open, follows.
  const want = `http://localhost:${next}`;
  await page.waitForFunction((w) => document.querySelector('#api-address')?.textContent.trim() === w, want,
    { timeout: deadline('pageStep') }).catch(async () => {
    throw new Error(`Home still shows ${await page.locator('#api-address').textContent()} after the port became ${next}`);
  });
  await checkExamples(page, want, taken);
  const again = await page.request.get(`${want}/v1/models`, { timeout: deadline('pageStep') });
  check(again.ok(), `GET ${want}/v1/models: ${again.status()}`);
  await page.screenshot({ path: join(artifacts, 'panel-home-port-changed.png'), fullPage: true });
  check(errors.length === 0, `console errors:\n${errors.join('\n')}`);
  await context.close();
}

const browser = await launch();
try {
  if (mode === 'booting') {
    await booting(browser);
  } else if (mode === 'idle') {
    await idle(browser);
  } else if (mode === 'aside') {
    await aside(browser);
  } else if (mode === 'moved') {
    await moved(browser);
  } else {
    throw new Error(`unknown mode ${mode}`);
  }
} finally {
  await browser.close();
}
console.log(`ok: ${mode}`);
