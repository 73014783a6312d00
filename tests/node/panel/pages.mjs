// The panel in Chromium against a headless brindell with the fake engines.
// Usage: node pages.mjs first <panel-url> <config.yaml> <artifacts-dir> <gguf>
//        node pages.mjs restart <panel-url>
//        node pages.mjs engine <panel-url> <gguf>   (the real llama-server; with
//          BRINDELL_DOCS_SCREENSHOT=<file.png> it also writes Home's picture there)
import { readFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { BRIDGE_CALL_PATH, check, launch, openPage, panelBase, scaled, unlabelled } from './browser.mjs';

const [phase, address, ...rest] = process.argv.slice(2);
const panel = panelBase(address);
const [configPath, artifacts, gguf] = phase === 'engine' ? ['', '', rest[0]] : rest;
const PAGES = ['home', 'chat', 'models', 'settings'];

// Any console error is a fault (openPage leaves out a refused bridge call's
// failed-load line).

async function show(page, id) {
  await page.click(`nav a[href="#/${id}"]`);
  await page.waitForSelector(`main[data-page="${id}"] .card`);
  await page.waitForLoadState('networkidle').catch(() => undefined);
}

async function everyPage(browser) {
  mkdirSync(artifacts, { recursive: true });
  for (const scheme of ['light', 'dark']) {
    const { context, page, errors } = await openPage(browser, scheme, address);
    await page.goto(panel + '#/home');
    await page.waitForSelector('nav a[href="#/settings"]');
    for (const id of PAGES) {
      await show(page, id);
      if (id === 'home') await page.waitForFunction(() => document.querySelector('#api-address')?.textContent.startsWith('http://'));
      if (id === 'models') await page.waitForSelector('#catalogue li.model');
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(artifacts, `panel-${id}-${scheme}.png`), fullPage: true });
      const bad = await unlabelled(page);
      check(bad.length === 0, `${id}: controls without a name:\n${bad.join('\n')}`);
    }
    check(errors.length === 0, `console errors (${scheme}):\n${errors.join('\n')}`);
    await context.close();
  }
}

async function keyboard(page) {
  await page.goto(panel + '#/home');
  await page.waitForSelector('nav a[href="#/models"]');
  for (let i = 0; i < 10; i++) {
    await page.keyboard.press('Tab');
    if (await page.evaluate(() => document.activeElement?.getAttribute('href') === '#/models')) break;
  }
  await page.keyboard.press('Enter');
  await page.waitForSelector('main[data-page="models"]');
}

// A catalogue row that says running or offers a stop: only a model started here may.
async function rowsShownRunning(page) {
  return page.locator('#catalogue li.model').evaluateAll((rows) => rows
    .filter((r) => r.dataset.status === 'running' || r.querySelector('.badge.on') ||
      [...r.querySelectorAll('button')].some((b) => /^Stop\b/.test(b.getAttribute('aria-label') ?? '')))
    .map((r) => r.dataset.model));
}

// Nothing was started yet: the voices and endpoints that answer "running"
// for requests are listed as running neither on Home nor on Models, and
// Models offers no stop; it says they are available.
async function freshHome(page) {
  await show(page, 'home');
  const listed = await page.evaluate(() => window.brindell.call('ModelService', 'ListModels', ['']));
  const ready = (listed ?? []).filter((m) => m.runtime_info?.run_status === 'running').map((m) => m.name);
  check(ready.length > 0, 'a new home has no voice or endpoint ready without a start: the walk below shows nothing');
  await page.locator('section[aria-labelledby="running-title"][data-loaded="true"]').waitFor();
  const shown = await page.locator('li.running-model').evaluateAll((rows) => rows.map((r) => r.dataset.model));
  check(shown.length === 0, `a new home shows ${shown.join(', ')} running (ready without a start: ${ready.join(', ')})`);
  await homeExamples(page, 'my-model');

  await show(page, 'models');
  await page.waitForSelector('#catalogue li.model');
  const running = await rowsShownRunning(page);
  check(running.length === 0, `a new home's Models shows ${running.join(', ')} running or with a stop`);
  let pictured = false;
  for (const name of ready) {
    const row = page.locator(`#catalogue li.model[data-model="${name}"]`);
    if ((await row.count()) === 0) continue;
    const status = await row.getAttribute('data-status');
    const badges = await row.locator('.badge').allTextContents();
    check(status === 'available' && badges.includes('Available'), `${name}, ready without a start, shows ${status}: ${badges.join(', ')}`);
    if (!pictured) await row.screenshot({ path: join(artifacts, 'panel-models-available.png') });
    pictured = true;
  }
  check(pictured, `none of ${ready.join(', ')} (ready without a start) is in the catalogue`);
}

// The README's marked examples by marker ("example: curl-chat"): the text
// between the fence lines after each marker line.
function readmeExamples() {
  const lines = readFileSync(new URL('../../../README.md', import.meta.url), 'utf8').split('\n');
  const out = {};
  for (let i = 0; i < lines.length; i++) {
    const marker = /^<!-- (example: [\w-]+) -->$/.exec(lines[i].trim());
    if (!marker) continue;
    let at = i + 1;
    while (at < lines.length && lines[at].trim() === '') at++;
    if (!lines[at]?.startsWith('```')) continue;
    const end = lines.indexOf('```', at + 1);
    out[marker[1]] = lines.slice(at + 1, end).join('\n');
  }
  return out;
}

// Home's tabs show the README's examples as written, with this program's
// address and the model name given.
const HOME_EXAMPLES = { curl: 'curl-chat', OpenAI: 'openai-chat', Anthropic: 'anthropic-messages', Ollama: 'ollama-chat' };

async function homeExamples(page, model) {
  const readme = readmeExamples();
  await page.waitForFunction(() => document.querySelector('#api-address')?.textContent.startsWith('http://'));
  const base = (await page.locator('#api-address').textContent()).trim();
  check(/^http:\/\/(127\.0\.0\.1|localhost):\d+$/.test(base), `Home's API address: ${base}`);
  await page.waitForFunction((m) => document.querySelector('pre.code')?.textContent.includes(`"${m}"`), model,
    { timeout: scaled(30000) });
  for (const [tab, marker] of Object.entries(HOME_EXAMPLES)) {
    check(readme[`example: ${marker}`], `the README has no block marked <!-- example: ${marker} -->`);
    await page.getByRole('tab', { name: tab, exact: true }).click();
    const shown = (await page.locator(`pre.code[aria-label="${tab}"]`).textContent()).trim();
    const want = readme[`example: ${marker}`].replaceAll('http://127.0.0.1:8080', base)
      .replaceAll('"my-model"', `"${model}"`).trim();
    check(shown === want, `Home's ${tab} example differs from the README's:\n${shown}\n--- README ---\n${want}`);
  }
}

async function importTiny(page) {
  await show(page, 'models');
  await page.fill('#import-path', gguf);
  await page.fill('#import-name', 'tiny-llama');
  await page.click('form.import button[type=submit]');
  const row = page.locator('#catalogue li.model[data-model="tiny-llama"]');
  await row.waitFor();
  // Listed under the name typed, which chat and the API take, not the file's own.
  const title = (await row.locator('.model-main strong').first().textContent()).trim();
  check(title === 'tiny-llama', `imported model listed as "${title}"`);
  // Said so at the form, and the new row comes first and into view rather than among the catalogue's.
  const done = (await page.locator('#import-done').textContent()) ?? '';
  check(done.includes('Imported as tiny-llama'), `the import says "${done}"`);
  check((await page.locator('#catalogue li.model').first().getAttribute('data-model')) === 'tiny-llama', 'the imported model is not first');
  await page.waitForFunction(() => {
    const r = document.querySelector('#catalogue li.model[data-model="tiny-llama"]')?.getBoundingClientRect();
    return !!r && r.top >= 0 && r.bottom <= innerHeight;
  });
  return row;
}

// Home with the model running, at the window's size, for docs/ (written
// only when BRINDELL_DOCS_SCREENSHOT names the file).
async function docsScreenshot(page, path) {
  await page.locator('.meters').waitFor();
  await page.getByRole('tab', { name: 'OpenAI', exact: true }).click();
  await page.mouse.move(0, 0);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.waitForLoadState('networkidle').catch(() => undefined);
  await page.screenshot({ path, fullPage: false });
  console.log(`wrote ${path}`);
}

// Imported on the Models page, started there, seen on Home and stopped from there.
async function startAndStopFromHome(page) {
  const row = await importTiny(page);
  await row.getByRole('button', { name: /^Start / }).click();
  await page.locator('#catalogue li.model[data-model="tiny-llama"][data-status="running"]').waitFor({ timeout: scaled(180000) });
  await show(page, 'home');
  const running = page.locator('li.running-model[data-model="tiny-llama"]');
  await running.waitFor();
  const shown = (await running.locator('strong').first().textContent()).trim();
  check(shown === 'tiny-llama', `running model shown as "${shown}"`);
  await homeExamples(page, 'tiny-llama');
  if (process.env.BRINDELL_DOCS_SCREENSHOT) await docsScreenshot(page, process.env.BRINDELL_DOCS_SCREENSHOT);
  await running.getByRole('button', { name: /^Stop / }).click();
  await running.waitFor({ state: 'detached', timeout: scaled(60000) });
}

async function importAndFailToStart(page) {
  const row = await importTiny(page);
  await row.getByRole('button', { name: /^Start / }).click();
  // Said in words, with the code kept behind the details toggle.
  const note = row.locator('.error[data-code]');
  await note.waitFor({ timeout: scaled(60000) });
  const text = await note.locator('.error-details .error-code').textContent();
  check(/^[A-Z_]+$/.test(text), `start error code: ${text}`);
  const words = (await note.locator('.error-words').textContent()).trim();
  check(words !== '' && !words.includes(text), `the start error in words: ${words}`);
  check(await note.getByRole('button', { name: 'Retry' }).isVisible(), 'no Retry for the failed start');
  const tail = await row.locator('.log-tail').textContent();
  check(tail.includes('fake start failure: no such tensor'), `start error log tail: ${tail}`);
}

// The fit level in words, never the raw level; "Fits this machine" keeps
// models that fit, on a machine without a GPU too (the catalogue's smallest
// models fit any machine the suite runs on).
async function fitLevels(page) {
  await show(page, 'models');
  const fits = page.locator('#catalogue .badge[class*="fit-"]');
  await fits.first().waitFor();
  const words = ['Fits well', 'Fits', 'Tight', 'Too large'];
  for (const text of await fits.allTextContents()) {
    check(words.some((w) => text.endsWith('· ' + w)) && !/perfect|good|marginal|too_tight/.test(text), `fit badge "${text}"`);
  }
  const filter = page.getByLabel('Fits this machine');
  await filter.check();
  const kept = await page.locator('#catalogue li.model').evaluateAll((rows) =>
    rows.map((r) => r.querySelector('.badge[class*="fit-"]')?.className ?? 'none'));
  check(kept.length > 0, 'Fits this machine keeps no model');
  check(kept.every((c) => /\bfit-(perfect|good)\b/.test(c)), `Fits this machine keeps ${kept.join(', ')}`);
  await filter.uncheck();
}

async function installProgress(page) {
  await show(page, 'models');
  const row = page.locator('#catalogue li.model[data-status="uninstalled"]').first();
  const name = await row.getAttribute('data-model');
  const send = (type, data) =>
    page.evaluate(([type, data]) => window.brindell.emit('brindell:event', { id: type, type, timestamp: new Date().toISOString(), data }), [type, data]);
  const mb = 1024 * 1024;
  await send('model_downloaded', { model_name: name, runtime: 'llama.cpp', progress: 42, speed: 2 * mb, downloaded_bytes: 42 * mb, total_bytes: 100 * mb });
  const bar = row.locator('[role=progressbar]');
  await page.waitForFunction((n) => document.querySelector(`li.model[data-model="${n}"] [role=progressbar]`)?.getAttribute('aria-valuenow') === '42', name);
  const line = await row.locator('.download').textContent();
  for (const want of ['42%', '42 MB / 100 MB', '2.0 MB/s', '29 s left']) check(line.includes(want), `download line "${line}" lacks ${want}`);
  check(await row.getByRole('button', { name: /^Cancel / }).isVisible(), 'no cancel button while downloading');
  await send('model_error', { model_name: name, runtime: 'llama.cpp', error: 'stopped' });
  await bar.waitFor({ state: 'detached' });
}

async function settings(page) {
  await show(page, 'settings');
  await page.fill('#api-port', '70000');
  await page.click('button[aria-label="Save API port"]');
  const err = page.locator('#api-port-error');
  await err.waitFor();
  check((await err.textContent()).includes('port must be between 1 and 65535'), 'the port error is not at the field');
  await page.fill('#dl-concurrent', '3');
  await page.click('button[aria-label="Save Parallel downloads"]');
  await page.locator('#dl-concurrent ~ .saved').waitFor();
  const said = (await page.locator('#dl-concurrent ~ .saved').textContent()).trim();
  check(said === 'Saved', `a download setting's save says "${said}"`);
  // The logger is set up once at start-up: the page says the level waits for a restart.
  await page.selectOption('#log-level', 'debug');
  const level = page.locator('#log-level ~ .saved');
  await level.waitFor();
  const words = (await level.textContent()).trim();
  check(words === 'Saved; applies after a restart', `the log level's save says "${words}"`);
  const yaml = readFileSync(configPath, 'utf8');
  check(/concurrent_downloads:\s*3\b/.test(yaml), 'config.yaml lacks concurrent_downloads: 3');
  check(/^log:\n(?: {2}.*\n)*? {2}level: "?debug"?$/m.test(yaml), `config.yaml lacks the log level debug:\n${yaml}`);
}

// Opened from the printed address, the page trades its key for the cookie
// and drops it from the address; a reload gets in through the cookie; a
// browser without the key is told where to open the panel.
async function keyed(browser) {
  const { context, page, errors } = await openPage(browser, 'light');
  await page.goto(address);
  await page.waitForSelector('nav a[href="#/settings"]');
  check(!page.url().includes('key='), `the address still holds the key: ${page.url()}`);
  await page.reload();
  await page.waitForSelector('nav a[href="#/settings"]');
  check(errors.length === 0, `console errors (keyed):\n${errors.join('\n')}`);
  await context.close();

  const stranger = await browser.newContext({ locale: 'en-US' });
  const lost = await stranger.newPage();
  await lost.goto(panel + '#/home');
  const said = await lost.locator('.key-needed').textContent();
  check(said.includes('from the address Brindell printed'), `a page without the key says: ${said}`);
  check((await lost.locator('nav a').count()) === 0, 'a page without the key shows the pages');
  await stranger.close();
}

// An endpoint imported with a key where no keyring answers (the program here
// has no session bus): its row says the key is kept in the data folder's
// secrets file, the same after a restart, and never shows the key.
const KEYED_ENDPOINT = 'far-keyed';
async function endpointKeyKept(page, importIt) {
  await show(page, 'models');
  if (importIt) {
    await page.check('input[name="import-kind"] >> nth=1');
    await page.fill('#import-base-url', 'http://127.0.0.1:9/v1');
    await page.fill('#import-model-id', 'far-model');
    await page.fill('#import-api-key', 'sk-page-key-31');
    await page.fill('#import-name', KEYED_ENDPOINT);
    await page.click('form.import button[type=submit]');
  }
  const row = page.locator(`#catalogue li.model[data-model="${KEYED_ENDPOINT}"]`);
  await row.waitFor();
  // Ready for requests at once, with no server here to stop.
  const running = await rowsShownRunning(page);
  check(running.length === 0, `Models shows ${running.join(', ')} running or with a stop after the endpoint's import`);
  const said = ((await row.locator('[data-key-kept]').textContent()) ?? '').trim();
  check(/^API key kept in \/.+\/secrets\/keys\.json, readable only by you/.test(said), `the endpoint's key: "${said}"`);
  check(!((await row.textContent()) ?? '').includes('sk-page-key-31'), 'the row shows the key');
  const about = ((await row.locator('.model-about').textContent()) ?? '').trim();
  check(about === 'An OpenAI-compatible endpoint on this computer, imported by you.', `the loopback endpoint is said to be "${about}"`);
}

// On a page opened after the restart, the person's own models (the GGUF file
// and the endpoint imported before it) lead the catalogue, and an endpoint
// on another host is said to answer there (that row is added to the listing
// the page gets: nothing here may reach another host).
async function ownModelsFirst(page) {
  const bridgeCall = '**' + BRIDGE_CALL_PATH;
  const withFarEndpoint = async (route) => {
    const req = route.request().postDataJSON();
    if (req?.service !== 'ModelService' || req?.method !== 'ListModels') return route.fallback();
    const res = await route.fetch();
    const body = await res.json();
    body.result = [...(body.result ?? []), { name: 'gpu-box-model', type: 'text-generation', status: 'installed', origin: 'imported',
      source_type: 'openai-compatible', parameters: { base_url: 'http://gpu-box.lan:8000/v1' } }];
    await route.fulfill({ response: res, json: body });
  };
  await page.route(bridgeCall, withFarEndpoint);
  try {
    await page.goto(panel + '#/models');
    await page.reload();
    await page.locator('#catalogue li.model[data-model="gpu-box-model"]').waitFor();
    const rows = await page.locator('#catalogue li.model').evaluateAll((list) => list.map((r) => r.dataset.model));
    check(rows.length > 10, `the catalogue lists ${rows.length} models`);
    const first = rows.slice(0, 3).sort().join(', ');
    check(first === ['gpu-box-model', KEYED_ENDPOINT, 'tiny-llama'].sort().join(', '), `the catalogue opens with ${rows.slice(0, 5).join(', ')}`);
    const about = ((await page.locator('#catalogue li.model[data-model="gpu-box-model"] .model-about').textContent()) ?? '').trim();
    check(about === 'An OpenAI-compatible endpoint at gpu-box.lan, imported by you.', `the far endpoint is said to be "${about}"`);
  } finally {
    await page.unroute(bridgeCall, withFarEndpoint);
  }
}

const browser = await launch();
try {
  if (phase === 'first') {
    await keyed(browser);
    await everyPage(browser);
    const { page, errors } = await openPage(browser, 'light', address);
    await keyboard(page);
    await freshHome(page);
    await fitLevels(page);
    await installProgress(page);
    await importAndFailToStart(page);
    await settings(page);
    await endpointKeyKept(page, true);
    check(errors.length === 0, `console errors:\n${errors.join('\n')}`);
  } else if (phase === 'engine') {
    const { page, errors } = await openPage(browser, 'light', address);
    await page.goto(panel + '#/home');
    await page.waitForSelector('nav a[href="#/models"]');
    await startAndStopFromHome(page);
    check(errors.length === 0, `console errors:\n${errors.join('\n')}`);
  } else if (phase === 'restart') {
    const { page } = await openPage(browser, 'light', address);
    await page.goto(panel + '#/settings');
    await page.waitForSelector('#dl-concurrent');
    const v = await page.inputValue('#dl-concurrent');
    check(v === '3', `after the restart the page shows ${v}`);
    await endpointKeyKept(page, false);
    await ownModelsFirst(page);
  } else {
    throw new Error('usage: pages.mjs first|restart ...');
  }
  console.log('ok');
} finally {
  await browser.close();
}
