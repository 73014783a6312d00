// A catalogue model installed from the Models page against a brindell whose
// model download is served by the test on loopback: the row says what the
// model is (size, quantisation, parameters, context), the progress bar
// moves with the download's bytes, the row ends "installed", and the model
// then starts on the fake engine and stops; started again from its launch
// settings form, the settings typed there are the ones its start keeps.
// Usage: node install.mjs <panel-url> <artifacts-dir> <model-name>
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { check, launch, openPage, panelBase, scaled, unlabelled, waitForState } from './browser.mjs';

const [address, artifacts, name] = process.argv.slice(2);
const panel = panelBase(address);
const rowSel = `#catalogue li.model[data-model="${name}"]`;

async function install(page) {
  await page.locator('#catalogue li.model').first().waitFor({ timeout: scaled(60000) });
  await page.fill('.filters input[type=search]', name);
  const row = page.locator(rowSel);
  await row.waitFor();
  check((await page.locator('#catalogue li.model').count()) === 1, 'the search shows more than the model');
  const facts = Object.fromEntries(
    await row.locator('.facts [data-fact]').evaluateAll((els) => els.map((e) => [e.dataset.fact, e.querySelector('dd').textContent])));
  const want = { size: '4.0 MB', quant: 'Q8_0', params: '10M', context: '2K' };
  for (const [k, v] of Object.entries(want)) check(facts[k] === v, `the row's ${k} is ${facts[k]}, not ${v}: ${JSON.stringify(facts)}`);
  check((await row.getAttribute('data-status')) !== 'installed', 'the model is installed before the install');
  // Every value the row's progress bar and download line showed on the way.
  await page.evaluate((sel) => {
    window.__progress = [];
    window.__lines = [];
    const look = () => {
      const bar = document.querySelector(`${sel} [role=progressbar]`);
      if (bar) window.__progress.push(Number(bar.getAttribute('aria-valuenow')));
      const line = document.querySelector(`${sel} .download`);
      if (line) window.__lines.push(line.textContent);
    };
    new MutationObserver(look).observe(document.querySelector('#catalogue'), { subtree: true, childList: true, attributes: true, characterData: true });
  }, rowSel);
  await row.getByRole('button', { name: /^Install / }).click();
  await row.locator('[role=progressbar]').waitFor({ timeout: scaled(30000) });
  check(await row.getByRole('button', { name: /^Cancel / }).isVisible(), 'no cancel button while downloading');
  await page.screenshot({ path: join(artifacts, 'panel-install-downloading.png'), fullPage: true });
  // Installed, or a failure shown at the row.
  await page.locator(`${rowSel}[data-status="installed"], ${rowSel} .error`).first().waitFor({ timeout: scaled(120000) });
  check((await row.locator('.error').count()) === 0, 'the install shows an error: ' + (await row.textContent()));
  await row.locator('[role=progressbar]').waitFor({ state: 'detached', timeout: scaled(30000) });
  check((await row.textContent()).includes('Installed'), 'no installed badge: ' + (await row.textContent()));

  const progress = await page.evaluate(() => window.__progress);
  const lines = await page.evaluate(() => window.__lines);
  const between = progress.filter((v) => v > 0 && v < 100);
  check(between.length >= 2 && new Set(between).size >= 2, `the bar did not move: ${JSON.stringify(progress)}`);
  for (let i = 1; i < between.length; i++) {
    check(between[i] >= between[i - 1], `the bar went back: ${JSON.stringify(progress)}`);
  }
  check(lines.some((l) => / \/ 4\.0 MB/.test(l)), `no bytes of the whole in the download line: ${JSON.stringify(lines.slice(-5))}`);
  check(lines.some((l) => /\/s/.test(l)), `no speed in the download line: ${JSON.stringify(lines.slice(-5))}`);
  return row;
}

async function startAndStop(page, row) {
  await row.getByRole('button', { name: /^Start / }).click();
  // Running, or the start's error shown at the row.
  await waitForState(page.locator(`${rowSel}[data-status="running"], ${rowSel} .error`).first(), 'modelStart',
    'the model running or its start failing at the row');
  check((await row.locator('.error').count()) === 0, 'the start shows an error: ' + (await row.textContent()));
  await page.screenshot({ path: join(artifacts, 'panel-install-running.png'), fullPage: true });
  // The row draws its Stop button once the start has settled, which on a busy
  // machine comes well after Playwright's default 30 s.
  await waitForState(row.getByRole('button', { name: /^Stop / }), 'modelStart', 'the Stop button after the start');
  await row.getByRole('button', { name: /^Stop / }).click();
  await page.locator(`${rowSel}[data-status="installed"]`).waitFor({ timeout: scaled(60000) });
}

// The launch form: offered values filled in, a number that does not read
// refused at the form, the typed context the one the start keeps; while the
// model runs the form's start is held back with the reason.
async function launchSettings(page, row) {
  await row.getByRole('button', { name: /^Launch settings / }).click();
  const form = row.locator('form.launch-form');
  const context = form.getByLabel('Context (tokens)');
  await context.waitFor();
  check((await context.inputValue()) === '2048', `the form offers context ${await context.inputValue()}`);
  await context.fill('12.5');
  await form.getByRole('button', { name: 'Start with these settings' }).click();
  const refused = form.locator('.error');
  await refused.waitFor();
  check((await refused.textContent()).includes('Context (tokens): enter a whole number'), `a context of 12.5 was refused as "${await refused.textContent()}"`);
  await context.fill('1024');
  await form.getByLabel('Temperature').fill('0.3');
  await form.getByRole('button', { name: 'Start with these settings' }).click();
  await waitForState(page.locator(`${rowSel}[data-status="running"], ${rowSel} form.launch-form .error`).first(), 'modelStart',
    'the model running with the form\'s settings or the start failing at the form');
  check((await form.locator('.error').count()) === 0, 'the start from the form failed: ' + (await form.textContent()));
  const kept = await page.evaluate((n) => window.brindell.call('ModelService', 'GetLatestSuccessfulChatLaunch', [n]), name);
  check(kept?.found && Number(kept.options?.context_size) === 1024, `the start kept ${JSON.stringify(kept)}`);
  check(Math.abs(Number(kept.options?.temperature) - 0.3) < 1e-9, `the start kept temperature ${kept.options?.temperature}`);
  await waitForState(form.locator('button[type=submit][disabled]'), 'modelStart', 'the form\'s start held back while the model runs');
  check((await form.locator('.reason').textContent()).includes('Stop the model'), 'no reason beside the held-back start');
  await page.screenshot({ path: join(artifacts, 'panel-install-launch-form.png'), fullPage: true });
  await waitForState(row.getByRole('button', { name: /^Stop / }), 'modelStart', 'the Stop button after the start');
  await row.getByRole('button', { name: /^Stop / }).click();
  await page.locator(`${rowSel}[data-status="installed"]`).waitFor({ timeout: scaled(60000) });
}

mkdirSync(artifacts, { recursive: true });
const browser = await launch();
try {
  const { page, errors } = await openPage(browser, 'light', address);
  await page.goto(panel + '#/models');
  await page.waitForSelector('main[data-page="models"] .card');
  const row = await install(page);
  const bad = await unlabelled(page);
  check(bad.length === 0, `controls without a name:\n${bad.join('\n')}`);
  await startAndStop(page, row);
  await launchSettings(page, row);
  check(errors.length === 0, `console errors:\n${errors.join('\n')}`);
  console.log('ok');
} finally {
  await browser.close();
}
