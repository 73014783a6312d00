// The summaries page against a headless brindell with the fake llama engine:
// a PDF uploaded, its stages seen in order as the streams report them, the
// summary shown and downloaded as Markdown and JSON (saved into the export
// folder for the test to read), the model a summary left on automatic
// would use named beforehand, the document summarised again from the cache
// and that run cancelled, which says so rather than that a stage failed.
// The fake engine answers no stage, so the summary holds only the texts the
// program writes itself: on the English page they and the download are
// English, and the summary reads as finished.
// Usage: node summaries.mjs <panel-url> <artifacts-dir> <pdf> <export-dir>
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { check, launch, openPage, panelBase, scaled, unlabelled } from './browser.mjs';

const [address, artifacts, pdf, exportDir] = process.argv.slice(2);
const panel = panelBase(address);
const LONG = 180000;
const STEPS = ['parse', 'outline', 'detailed', 'keywords', 'citations'];
const CJK = /[\u3000-\u9fff]/;

// Every state each stage showed, in order, as the page changed it.
async function watchStages(page) {
  await page.evaluate(() => {
    window.__stages = {};
    const note = (el) => {
      const step = el.getAttribute('data-step');
      const list = (window.__stages[step] = window.__stages[step] || []);
      const state = el.getAttribute('data-state');
      if (list[list.length - 1] !== state) list.push(state);
    };
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === 'attributes' && r.target.matches?.('.stage')) note(r.target);
        for (const n of r.addedNodes ?? []) {
          if (n.nodeType !== 1) continue;
          if (n.matches('.stage')) note(n);
          n.querySelectorAll?.('.stage').forEach(note);
        }
      }
    }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-state'] });
  });
}

async function firstRun(page) {
  await page.setInputFiles('#sum-file', pdf);
  await page.selectOption('#sum-style', 'study');
  // Left on automatic, the page says beforehand which model gets the document: the local one.
  const auto = page.locator('#sum-auto-model');
  await auto.waitFor();
  const said = (await auto.textContent()).trim();
  check(said.startsWith('Model: tiny-llama (automatic, local'), `the automatic model line says "${said}"`);
  await page.fill('#sum-model', 'tiny-llama');
  await auto.waitFor({ state: 'detached' });
  await watchStages(page);
  await page.click('#sum-run');
  await page.locator('section.summary-result').waitFor({ timeout: scaled(LONG) });
  const seen = await page.evaluate(() => window.__stages);
  for (const s of STEPS) {
    const states = seen[s] ?? [];
    check(states.includes('running') || s === 'citations' || s === 'parse', `stage ${s} never ran: ${JSON.stringify(seen)}`);
    const last = states[states.length - 1];
    check(last === 'done' || last === 'fallback', `stage ${s} ended ${last}: ${JSON.stringify(seen)}`);
  }
  // The stages ran one after the other.
  const order = await page.evaluate(() => [...document.querySelectorAll('.stage')].map((e) => e.getAttribute('data-step')));
  check(JSON.stringify(order) === JSON.stringify(STEPS), `stage order ${order}`);
  const facts = await page.locator('.doc-facts').textContent();
  check(facts.includes('tea.pdf') && facts.includes('2 pages'), `document facts "${facts}"`);
  check((await page.locator('section.summary-result .one-liner, section.summary-result .section').count()) > 0, 'an empty summary');
  check((await page.locator('#sum-error').count()) === 0, 'a summary error is shown');
  // The document is English and the model wrote no outline: the one-line text shown is the program's own.
  const shown = await page.locator('section.summary-result').innerText();
  check(!CJK.test(shown), `Chinese on the English summary: "${shown}"`);
  check(!/still being written|生成中/.test(shown), `a finished summary reads as unfinished: "${shown}"`);
  const oneLiner = (await page.locator('section.summary-result .one-liner').textContent()).trim();
  check(oneLiner === 'No one-line summary was written.', `the one-line summary says "${oneLiner}"`);
  const stagesSaid = await page.locator('.stages').innerText();
  check(!CJK.test(stagesSaid), `Chinese in the English stages: "${stagesSaid}"`);
}

// The export arrives as the browser's own download, named after the document.
async function exportAs(page, format, name) {
  await page.locator('#sum-format').selectOption(format);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#sum-export')]);
  check(download.suggestedFilename() === name, `the download is named ${download.suggestedFilename()}, not ${name}`);
  await download.saveAs(join(exportDir, name));
  const saved = page.locator('#sum-exported');
  await saved.waitFor();
  check((await saved.textContent()).includes(name), 'the page does not name the downloaded file');
  check((await page.locator('#sum-export-path').count()) === 0, 'the export still asks for a path on the server');
  const content = readFileSync(join(exportDir, name), 'utf8');
  check(!CJK.test(content), `Chinese in the English ${format} download:\n${content}`);
  if (format === 'markdown') check(content.includes('No one-line summary was written.') && !content.includes('still being written'), `the Markdown download:\n${content}`);
}

async function fromCacheCancelled(page) {
  const row = page.locator('.doc-cache li.row').first();
  check((await row.textContent()).includes('tea.pdf'), 'the document cache does not list tea.pdf');
  await row.getByRole('button').click();
  await page.locator('.stage[data-step="outline"][data-state="running"]').waitFor({ timeout: scaled(LONG) });
  check((await page.locator('.stage[data-step="parse"]').getAttribute('data-state')) === 'done', 'the cached document was not read');
  await page.click('#sum-cancel');
  const note = page.locator('#sum-cancelled');
  await note.waitFor();
  check((await note.textContent()).includes('cancelled'), `after cancel: ${await note.textContent()}`);
  // The message is read only when there is one: a locator's textContent
  // waits for its element, the whole step timeout when there is none.
  const shownError = page.locator('#sum-error');
  if ((await shownError.count()) !== 0) check(false, `a cancel shows an error: ${await shownError.textContent()}`);
  const states = await page.locator('.stage').evaluateAll((els) => Object.fromEntries(els.map((e) => [e.dataset.step, e.dataset.state])));
  check(Object.values(states).includes('cancelled'), `no stage shows the cancel: ${JSON.stringify(states)}`);
  check(!Object.values(states).includes('failed'), `a stage shows failed after a cancel: ${JSON.stringify(states)}`);
  const said = await page.locator('.stages').textContent();
  check(!/failed/i.test(said), `after a cancel the stages say "${said}"`);
}

mkdirSync(artifacts, { recursive: true });
const browser = await launch();
try {
  for (const scheme of ['light', 'dark']) {
    const { context, page, errors } = await openPage(browser, scheme, address);
    await page.goto(panel + '#/summaries');
    await page.locator('#sum-file').waitFor();
    if (scheme === 'light') {
      await firstRun(page);
      await exportAs(page, 'markdown', 'tea-summary.md');
      await exportAs(page, 'json', 'tea-summary.json');
      await page.screenshot({ path: join(artifacts, 'panel-summaries-light.png'), fullPage: true });
      const bad = await unlabelled(page);
      check(bad.length === 0, `controls without a name:\n${bad.join('\n')}`);
      await fromCacheCancelled(page);
    } else {
      await page.locator('.doc-cache li.row').first().waitFor();
      await page.screenshot({ path: join(artifacts, 'panel-summaries-dark.png'), fullPage: true });
    }
    check(errors.length === 0, `console errors (${scheme}):\n${errors.join('\n')}`);
    await context.close();
  }
  console.log('ok');
} finally {
  await browser.close();
}
