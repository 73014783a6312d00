// The English panel speaks English: every page it offers, visited in an
// English browser, shows no Chinese, Japanese or Korean text of its own (in
// its visible text, its options, labels, placeholders and titles). What a
// person or a model wrote (chat bubbles, answers, typed fields) may be in any
// script and is left out. Usage: node language.mjs <panel-url> <artifacts-dir>
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { check, launch, openPage, panelBase } from './browser.mjs';

const [address, artifacts] = process.argv.slice(2);
const panel = panelBase(address);

// What a page shows of other people's words.
const CONTENT = '.bubble, .answer, .markdown, .user-content, textarea, input, .log-tail, .error-details, .terminal';

async function foreignText(page) {
  return page.evaluate((content) => {
    const CJK = /[\u3000-\u303f\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uac00-\ud7af\uf900-\ufaff\uff00-\uffef]/;
    const found = [];
    const note = (el, text, how) => {
      if (CJK.test(text)) found.push(`${how} of <${el.tagName.toLowerCase()} class="${el.className}">: ${text.trim().slice(0, 120)}`);
    };
    const root = document.body;
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || el.closest(content)) continue;
      if (el.tagName === 'OPTION') {
        note(el, n.textContent, 'option');
        continue;
      }
      if (el.checkVisibility && !el.checkVisibility()) continue;
      note(el, n.textContent, 'text');
    }
    for (const el of root.querySelectorAll('[aria-label], [placeholder], [title], [alt]')) {
      if (el.closest(content) && !el.matches('textarea, input')) continue;
      for (const a of ['aria-label', 'placeholder', 'title', 'alt']) {
        const v = el.getAttribute(a);
        if (v) note(el, v, a);
      }
    }
    return found;
  }, CONTENT);
}

mkdirSync(artifacts, { recursive: true });
const browser = await launch();
try {
  const { page, errors } = await openPage(browser, 'light', address);
  await page.goto(panel + '#/home');
  await page.waitForSelector('nav a[href="#/settings"]');
  const ids = await page.$$eval('nav a.rail-item', (links) => links.map((a) => a.getAttribute('href').replace(/^#\//, '')));
  check(ids.length > 4, `the panel offers only ${ids.join(', ')}`);
  const bad = [];
  for (const id of ids) {
    await page.click(`nav a[href="#/${id}"]`);
    await page.waitForSelector(`main[data-page="${id}"] section, main[data-page="${id}"] .card`);
    await page.waitForLoadState('networkidle').catch(() => undefined);
    // Lists and statuses that arrive after the first answer.
    await page.waitForTimeout(700);
    await page.screenshot({ path: join(artifacts, `panel-english-${id}.png`), fullPage: true });
    for (const line of await foreignText(page)) bad.push(`${id}: ${line}`);
  }
  check(bad.length === 0, `the English panel shows Chinese of its own:\n${bad.join('\n')}`);
  // A page asking the local API for what is not there yet (the summaries'
  // model on a fresh program) is answered 4xx and says so in words.
  const faults = errors.filter((e) => !/^Failed to load resource: the server responded with a status of 4\d\d .*\/api\//.test(e));
  check(faults.length === 0, `console errors:\n${faults.join('\n')}`);
  console.log('ok: ' + ids.join(', '));
} finally {
  await browser.close();
}
