// The offline and refused paths at a desktop's and a phone's width, on a
// fresh program whose downloads reach nothing and whose account and update
// servers are the build's placeholders: each page that refuses says why in
// the panel's words, a button that cannot work is disabled with its reason
// beside it, and no visible text is the program's own identifiers or an
// outside request as the service wrote it (that stays behind "Details").
// Literal values a person types or copies (paths, addresses, settings keys)
// and code examples are set as code and read apart. Every failure a page
// shows, in English and in Chinese, is a sentence of the panel's words table
// for that language (its codes' words), never a service's own sentence nor
// the words for a failure the panel could not word. Screenshots go to the
// artifacts folder.
// Usage: node refusals.mjs <panel-url> <artifacts-dir>
import * as esbuild from 'esbuild';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, launch, openPage, panelBase, scaled } from './browser.mjs';

const [address, artifacts] = process.argv.slice(2);
const panel = panelBase(address);
const RAW_CODE = /[a-z]+_[a-z_]+|want integer|Post "/;

// The panel's words tables, as the panel bundles them.
async function wordsTables() {
  const built = await esbuild.build({
    stdin: { contents: "export { loadTexts, texts } from './ui/i18n';", resolveDir: join(dirname(fileURLToPath(import.meta.url)), '../../../webpanel/src'), loader: 'ts' },
    bundle: true, format: 'esm', write: false, logLevel: 'silent',
  });
  const i18n = await import('data:text/javascript;base64,' + Buffer.from(built.outputFiles[0].text).toString('base64'));
  const tables = {};
  for (const lang of ['en', 'zh']) {
    await i18n.loadTexts(lang);
    tables[lang] = i18n.texts(lang);
  }
  return tables;
}

// Each sentence of a table as a pattern (a placeholder stands for any text);
// the words for a failure the panel could not word are left out.
function sentencesOf(table) {
  const unworded = new Set([table['words.unknown'], table['words.unknownNext']]);
  return Object.values(table).filter((v) => !unworded.has(v)).map((v) =>
    new RegExp('^' + v.split(/\{\w+\}/).map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('[\\s\\S]+?') + '$'));
}

const TABLES = await wordsTables();
const SENTENCES = { en: sentencesOf(TABLES.en), zh: sentencesOf(TABLES.zh) };

// Every visible failure sentence of the page (what happened, what to do) is one of the table's.
async function failuresWorded(page, lang, where) {
  const said = await page.$$eval('.error .error-words, .error .error-next', (els) =>
    els.filter((el) => !el.checkVisibility || el.checkVisibility()).map((el) => el.innerText.trim()).filter(Boolean));
  const outside = said.filter((text) => !SENTENCES[lang].some((re) => re.test(text)));
  check(outside.length === 0, `${where} shows failures outside the words table:\n${outside.join('\n')}`);
}

const SIZES = [
  { name: 'desktop', width: 1280, height: 800 },
  { name: 'phone', width: 390, height: 844 },
];

// The page's visible prose: what a person reads, without code and code examples.
async function prose(page) {
  return page.evaluate(() => {
    const style = document.createElement('style');
    style.textContent = 'code, pre { display: none !important; }';
    document.head.appendChild(style);
    const text = document.body.innerText;
    style.remove();
    return text;
  });
}

async function noRawText(page, where) {
  const text = await prose(page);
  const lines = text.split('\n').filter((l) => RAW_CODE.test(l));
  check(lines.length === 0, `${where} shows raw text:\n${lines.join('\n')}`);
}

// A disabled button whose reason is beside it and named by aria-describedby.
async function disabledWithReason(button, reason, where) {
  await button.waitFor();
  // The facts that decide it come after the page is drawn: wait for them.
  const settled = await button.page()
    .waitForFunction((el) => el.disabled && !!el.getAttribute('aria-describedby'), await button.elementHandle(), { timeout: scaled(30000) })
    .then(() => true, () => false);
  check(settled, `${where}: the button is not disabled with a reason`);
  const id = await button.getAttribute('aria-describedby');
  check(!!id, `${where}: the disabled button names no reason`);
  const said = (await button.page().locator(`[id="${id}"]`).innerText()).trim();
  check(reason.test(said), `${where}: the reason says "${said}"`);
}

async function shot(page, size, name) {
  await page.screenshot({ path: join(artifacts, `panel-refused-${name}-${size.name}.png`), fullPage: true });
}

// Each page: what it refuses, and how it says so. Run once per width.
const PAGES = [
  ['models', async (page) => {
    const none = page.locator('#catalogue li.model[data-model="MiMo-V2-Flash"] .unavailable button');
    await disabledWithReason(none, /no file to download/, 'Install without a download');
    const row = page.locator('#catalogue li.model[data-model="Qwen3:0.6B"]');
    const install = row.locator('.actions button', { hasText: /^Install$/ });
    await install.click();
    const note = row.locator('.install-failure');
    await note.waitFor({ timeout: scaled(120000) });
    const words = await note.locator('.error-words').innerText();
    check(/downloaded once/.test(words) && /cannot reach/.test(words), `the offline install says: ${words}`);
    check(!(await note.locator('details.error-details').evaluate((d) => d.open)), 'the raw install error is not folded away');
  }],
  ['runtimes', async (page) => {
    const uninstall = page.locator('#runtimes li.runtime[data-runtime="edge-tts"] .unavailable button');
    await disabledWithReason(uninstall, /Built into Brindell/, 'Uninstall of a built-in engine');
  }],
  ['account', async (page) => {
    await page.fill('#acct-email', 'someone@example.com');
    await disabledWithReason(page.locator('#acct-send-code'), /no real account server/, 'Send a code');
    await disabledWithReason(page.locator('#fb-send'), /Feedback cannot be sent/, 'Send feedback');
    // The periodic check ran at start-up, before the page opened: it failed, and says why.
    await page.locator('section.updates[data-phase="failed"]').waitFor({ timeout: scaled(60000) });
    const why = await page.locator('#upd-event-error .error-words').innerText();
    check(/placeholder/.test(why), `the failed update check says: ${why}`);
  }],
  ['meetings', async (page) => {
    await disabledWithReason(page.locator('#meet-start'), /No speech model is chosen/, 'Start the meeting');
    await page.getByRole('button', { name: 'Start the check' }).click();
    const note = page.locator('#meet-start-error');
    await note.waitFor();
    const words = await note.locator('.error-words').innerText();
    check(/audio devices/.test(words), `the audio check without sound says: ${words}`);
  }],
  ['messaging', async (page) => {
    const choice = page.locator('.model-choice');
    await choice.waitFor();
    await choice.locator('select').first().selectOption('manual');
    await choice.locator('input').fill('');
    await disabledWithReason(choice.getByRole('button', { name: 'Save the model choice' }), /Enter the name of the model/, 'an empty model name');
  }],
  ['settings', async (page) => {
    // The settings come in after the page is drawn and fill the fields.
    await page.waitForFunction(() => (document.querySelector('#api-port')?.value ?? '') !== '');
    for (const [id, label, value, words] of [['api-port', 'API port', 'abc', /"API port" takes a whole number/],
      ['dl-retries', 'Retries', '500', /"Retries" must be between 0 and 100/]]) {
      // Typed as soon as the field shows: what is typed stays.
      await page.fill('#' + id, value);
      await page.getByRole('button', { name: 'Save ' + label, exact: true }).click();
      const note = page.locator(`#${id}-error`);
      const shown = await note.waitFor().then(() => true, () => false);
      check(shown, `a refused ${id} says nothing; the field holds "${await page.inputValue('#' + id)}"`);
      const said = await note.innerText();
      check(words.test(said), `a refused ${id} says: ${said}`);
    }
    // A settings file without a downloads or log section: the fields say
    // what the program does then, not a bare 0 or an empty level.
    const hint = await page.locator('#dl-concurrent-hint').innerText().catch(() => '');
    check(/5 at a time/.test(hint), `parallel downloads at 0 say: "${hint}"`);
    const timeout = await page.locator('#dl-timeout-hint').innerText().catch(() => '');
    check(/no time limit/.test(timeout), `a timeout of 0 says: "${timeout}"`);
    const level = await page.inputValue('#log-level');
    check(level === 'info', `the log level shown is "${level}", the program logs at info`);
  }],
  ['work', async (page) => {
    await page.locator('#work-profile option').first().waitFor({ state: 'attached' });
    const profiles = await page.locator('#work-profile option').allInnerTexts();
    check(profiles.length > 0 && profiles.every((p) => !RAW_CODE.test(p)), `the tool profiles read ${profiles.join(' / ')}`);
  }],
  // The other pages, as a fresh program shows them.
  ...['home', 'chat', 'skills', 'memory', 'jobs', 'toolchains', 'benchmarks', 'apps', 'environment', 'summaries', 'operations']
    .map((name) => [name, async () => undefined]),
];

mkdirSync(artifacts, { recursive: true });
const browser = await launch();
try {
  for (const size of SIZES) {
    const { page, errors } = await openPage(browser, 'light', address, { width: size.width, height: size.height });
    for (const [name, act] of PAGES) {
      await page.goto(panel + '#/' + name);
      await page.locator('main').waitFor();
      await act(page);
      await noRawText(page, `${name} at ${size.name}`);
      await failuresWorded(page, 'en', `${name} at ${size.name}`);
      await shot(page, size, name);
    }
    // Both pages show the one version the program runs.
    await page.goto(panel + '#/home');
    const home = (await page.getByText(/^Brindell \S+ ·/).first().innerText()).split(' ')[1];
    await page.goto(panel + '#/account');
    // The version comes after the page is drawn.
    const versionLine = page.getByText(/^Version [^\s·]+ ·/).first();
    await versionLine.waitFor();
    const account = (await versionLine.innerText()).replace(/^Version /, '').split(' ')[0];
    check(account.startsWith(home) && !/^v?0\.0\.0$/.test(account), `Home says ${home}, Account says ${account}`);
    // A refusal of the local API (a summary without its model) is the page's to word, not a fault.
    const faults = errors.filter((e) => !/^Failed to load resource: the server responded with a status of 4\d\d .*\/api\//.test(e));
    check(faults.length === 0, `console errors at ${size.name}:\n${faults.join('\n')}`);
    await page.context().close();
  }
  // The Chinese panel: every page as a fresh program shows it, with the
  // failures that come without being asked (the update check, a summary
  // without its model), worded from the Chinese table.
  for (const size of SIZES) {
    const { page } = await openPage(browser, 'light', address, { width: size.width, height: size.height }, 'zh-CN');
    for (const [name] of PAGES) {
      await page.goto(panel + '#/' + name);
      await page.locator('main').waitFor();
      await page.waitForLoadState('networkidle').catch(() => undefined);
      await failuresWorded(page, 'zh', `${name} in Chinese at ${size.name}`);
      await page.screenshot({ path: join(artifacts, `panel-refused-${name}-${size.name}-zh.png`), fullPage: true });
    }
    await page.context().close();
  }
  console.log('ok');
} finally {
  await browser.close();
}
