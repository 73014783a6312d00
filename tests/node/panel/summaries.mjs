// The summaries page against a headless brindell with the fake llama engine:
// a PDF uploaded, its stages seen in order as the streams report them, the
// summary shown and exported as Markdown and JSON, the model a summary
// left on automatic would use named beforehand, the document summarised
// again from the cache and that run cancelled.
// Usage: node summaries.mjs <panel-url> <artifacts-dir> <pdf> <export-dir>
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { check, launch, openPage, panelBase, scaled, unlabelled } from './browser.mjs';

const [address, artifacts, pdf, exportDir] = process.argv.slice(2);
const panel = panelBase(address);
const LONG = 180000;
const STEPS = ['parse', 'outline', 'detailed', 'keywords', 'citations'];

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
}

async function exportAs(page, format, name) {
  await page.locator('section.summary-result select').selectOption(format);
  await page.fill('#sum-export-path', join(exportDir, name));
  await page.click('#sum-export');
  const saved = page.locator('#sum-exported');
  await saved.waitFor();
  check((await saved.textContent()).includes(name), 'the export does not name its file');
}

async function refusedExport(page) {
  await page.fill('#sum-export-path', 'relative/summary.md');
  await page.click('#sum-export');
  await page.locator('#sum-export-error').waitFor();
}

async function fromCacheCancelled(page) {
  const row = page.locator('.doc-cache li.row').first();
  check((await row.textContent()).includes('tea.pdf'), 'the document cache does not list tea.pdf');
  await row.getByRole('button').click();
  await page.locator('.stage[data-step="outline"][data-state="running"]').waitFor({ timeout: scaled(LONG) });
  check((await page.locator('.stage[data-step="parse"]').getAttribute('data-state')) === 'done', 'the cached document was not read');
  await page.click('#sum-cancel');
  const err = page.locator('#sum-error');
  await err.waitFor();
  check((await err.textContent()).includes('Cancelled'), `after cancel: ${await err.textContent()}`);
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
      await refusedExport(page);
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
