// A research turn on the assistant's chat page through the real chat agent:
// the program's search engines ask tools/fake-search-server (its results
// point at pages it serves too) and fake-llama-server plays the model, whose
// every research step searches for one query and whose answer cites [1] and [2].
// Usage: node research.mjs <panel-url> <artifacts-dir> <search-url> <query>
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { check, launch, openPage, panelBase, scaled, sentTurn } from './browser.mjs';

const [address, artifacts, searchURL, QUERY] = process.argv.slice(2);
const panel = panelBase(address);
const MODEL = 'tiny-llama';
const pages = new URL('/pages/', searchURL).href;

// Notes, while the turn runs, whether its queries and its sources were shown
// while the research was still going on, and before any answer text.
function watchResearch() {
  window.__research = { query: false, source: false, beforeAnswer: true };
  const seen = window.__research;
  const look = () => {
    const turn = [...document.querySelectorAll('#turns li.turn')].pop();
    if (!turn) return;
    const live = turn.querySelector('.research[data-active="true"]');
    const answered = (turn.querySelector('.answer')?.textContent ?? '').trim() !== '';
    if (live?.querySelector('.query')) {
      if (!seen.query && answered) seen.beforeAnswer = false;
      seen.query = true;
    }
    if (live?.querySelector('.source a')) {
      if (!seen.source && answered) seen.beforeAnswer = false;
      seen.source = true;
    }
  };
  new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
}

mkdirSync(artifacts, { recursive: true });
const browser = await launch();
try {
  const { page, errors } = await openPage(browser, 'light', address);
  await page.goto(panel + '#/chat');
  await page.waitForSelector(`#chat-model option[value="${MODEL}"]`, { state: 'attached' });
  await page.selectOption('#chat-model', MODEL);
  await page.check('#chat-web');
  // The quality mode reads the best sources' pages before it writes.
  await page.selectOption('#chat-search-mode', 'quality');
  await page.evaluate(watchResearch);

  await page.fill('#chat-input', 'When does the Fakeland harbour open?');
  const turn = await sentTurn(page, '#turns li.turn', () => page.click('#chat-send'));
  await turn.locator('xpath=self::*[@data-status="done" or @data-status="error" or @data-status="stopped"]').waitFor({ timeout: scaled(240000) });
  const status = await turn.getAttribute('data-status');
  if (status === 'error') console.error('turn error: ' + (await turn.locator('.run-error').textContent()));
  check(status === 'done', `the research turn ended as ${status}`);

  const seen = await page.evaluate(() => window.__research);
  check(seen.query && seen.source, `the live research list showed queries ${seen.query}, sources ${seen.source}`);
  check(seen.beforeAnswer, 'the queries or sources came only after the answer had begun');
  check((await turn.locator('.research').getAttribute('data-active')) === 'false', 'the research still shows as active');

  const queries = await turn.locator('.research .query').allTextContents();
  check(queries.includes(QUERY), `queries: ${queries.join(' | ')}`);
  const sources = await turn.locator('.research .source a').evaluateAll((as) => as.map((a) => ({ href: a.href, title: a.textContent })));
  check(sources.length >= 2, `sources: ${JSON.stringify(sources)}`);
  for (const s of sources) {
    check(s.href.startsWith(pages), `a source that is not one of the search's pages: ${s.href}`);
    check(s.title.includes(QUERY), `a source titled ${s.title}`);
  }
  const answer = await turn.locator('.answer').textContent();
  check(answer.includes('The Fakeland harbour opens in May'), `answer: ${answer}`);
  for (const n of [1, 2]) {
    const href = await turn.locator(`.answer a.cite[data-cite="${n}"]`).getAttribute('href');
    check(href === sources[n - 1].href, `citation ${n} links to ${href}, its source is ${sources[n - 1].href}`);
  }
  await page.screenshot({ path: join(artifacts, 'panel-chat-research-live.png'), fullPage: true });
  check(errors.length === 0, `console errors:\n${errors.join('\n')}`);
  console.log('ok');
} finally {
  await browser.close();
}
