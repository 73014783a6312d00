// Every page of the panel at a desktop, a tablet and two phone widths, with
// something on the heavy pages: the imported model's row, a chat turn with
// wide code and a table, a benchmark report. No page scrolls sideways; the
// rail stays in view beside the page, or on a phone the top bar stays and its
// menu reaches every page; the buttons of a row never cover its text; on a
// phone everything a finger presses is at least 40px, and an open chat
// thread keeps its message box in view while its turns scroll. Screenshots of each page
// at 1280×800 and 390×844 go to the artifacts folder.
// Usage: node layout.mjs <panel-url> <artifacts-dir> <model>
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { bridgeHeaders, check, launch, openPage, panelBase, scaled, sentTurn } from './browser.mjs';

const [address, artifacts, model] = process.argv.slice(2);
const panel = panelBase(address);

// The rail's entries in its order; each is reachable at every width.
const PAGES = ['home', 'chat', 'models', 'work', 'skills', 'memory', 'jobs', 'toolchains', 'runtimes', 'benchmarks', 'apps',
  'environment', 'meetings', 'summaries', 'messaging', 'operations', 'account', 'settings'];

const SIZES = [
  { name: 'desktop', width: 1280, height: 800, phone: false, shots: true },
  { name: 'tablet', width: 768, height: 1024, phone: false, shots: false },
  { name: 'phone', width: 390, height: 844, phone: true, shots: true },
  { name: 'small-phone', width: 360, height: 740, phone: true, shots: false },
];

const MIN_TARGET = 40;

async function bridge(service, method, ...args) {
  const res = await fetch(new URL('_brindell/call', panel), { method: 'POST', headers: bridgeHeaders(address), body: JSON.stringify({ service, method, args }) });
  const body = await res.json();
  if (!res.ok) throw new Error(`${service}.${method}: ${JSON.stringify(body.error)}`);
  return body.result;
}

// What each heavy page needs on screen before it is measured.
const CONTENT = {
  models: async (page) => page.locator(`#catalogue li.model[data-model="${model}"]`).waitFor(),
  chat: async (page) => {
    await page.locator('li.thread .thread-open').first().click();
    await page.locator('#turns li.turn .answer').first().waitFor({ timeout: scaled(30000) });
  },
  benchmarks: async (page) => {
    await page.locator('#bench-runs li.row .thread-open').first().click();
    await page.locator('.report[data-status="succeeded"] table.cases').waitFor();
  },
};

// Two chat turns whose answers hold a long code line, a table and an
// unbroken word: more than a phone's screen.
async function chatTurn(page) {
  await page.goto(panel + '#/chat');
  await page.waitForSelector(`#chat-model option[value="${model}"]`, { state: 'attached' });
  await page.selectOption('#chat-model', model);
  for (const question of ['Show me the wide answer', 'And once more']) {
    await page.fill('#chat-input', question);
    const turn = await sentTurn(page, '#turns li.turn', () => page.click('#chat-send'));
    await turn.locator('xpath=self::*[@data-status="done" or @data-status="error"]').waitFor({ timeout: scaled(120000) });
    check((await turn.getAttribute('data-status')) === 'done', `the chat turn failed: ${await turn.textContent()}`);
  }
}

// On a phone, the thread just opened shows its newest turn with the message
// box and Send in the window; the turns scroll under them, and scrolled back
// to the first turn the box stays where it was.
async function chatOnAPhone(page, size) {
  const box = () => page.evaluate(() => {
    const seen = (sel) => {
      const r = document.querySelector(sel)?.getBoundingClientRect();
      return !!r && r.height > 0 && r.top >= -0.5 && r.bottom <= innerHeight + 0.5 ? Math.round(r.top) : null;
    };
    const turns = document.querySelector('#turns');
    return { input: seen('#chat-input'), send: seen('#chat-send'), scrolls: turns.scrollHeight > turns.clientHeight + 1,
      atEnd: turns.scrollTop + turns.clientHeight >= turns.scrollHeight - 2 };
  });
  // The end of the list is reached once the turns have come: wait for it, not for a time.
  await page.waitForFunction(() => {
    const turns = document.querySelector('#turns');
    return turns && turns.scrollHeight > turns.clientHeight && turns.scrollTop + turns.clientHeight >= turns.scrollHeight - 2;
  }).catch(() => undefined);
  const opened = await box();
  check(opened.input !== null && opened.send !== null, `${size.name} chat: the message box or Send is out of view with a thread open (${JSON.stringify(opened)})`);
  check(opened.scrolls && opened.atEnd, `${size.name} chat: the turns do not scroll, or not to the newest one (${JSON.stringify(opened)})`);
  await page.screenshot({ path: join(artifacts, `layout-chat-thread-${size.name}.png`) });
  await page.locator('#turns').evaluate((el) => { el.scrollTop = 0; });
  const back = await box();
  check(back.input === opened.input && back.send === opened.send, `${size.name} chat: the message box moved with the turns (${JSON.stringify(opened)} then ${JSON.stringify(back)})`);
}

async function benchmarkReport() {
  const run = await bridge('BenchmarkService', 'StartRun', JSON.stringify({
    model_name: model, variants: ['standard'], context_sizes: [512, 1024], repeat_count: 1,
    request: { user_prompt: 'Say hello', max_tokens: 16 },
  }));
  for (const until = Date.now() + scaled(180000); ;) {
    const now = await bridge('BenchmarkService', 'GetRun', run.id);
    if (!['queued', 'running'].includes(now.status)) {
      check(now.status === 'succeeded', `the benchmark ended ${now.status}: ${JSON.stringify(now).slice(0, 2000)}`);
      return;
    }
    check(Date.now() < until, 'the benchmark did not end');
    await new Promise((r) => setTimeout(r, 250));
  }
}

// The page's width past the window, with the innermost boxes that reach past it.
function overflow(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const scroll = document.documentElement.scrollWidth;
    if (scroll <= innerWidth) return '';
    const past = (el) => el.getBoundingClientRect().right > width + 0.5;
    const name = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + [...el.classList].map((c) => '.' + c).join('');
    const boxes = [...document.querySelectorAll('body *')].filter((el) => past(el) && ![...el.children].some(past));
    return `scrollWidth ${scroll} > ${innerWidth}: ` + boxes.slice(0, 10).map((el) => `${name(el)} (right ${Math.round(el.getBoundingClientRect().right)})`).join(', ');
  });
}

// Controls a finger presses that are smaller than the least target; a
// checkbox or radio counts with its label, links inside running text do not.
function smallTargets(page, least) {
  return page.evaluate((least) => {
    const small = [];
    for (const el of document.querySelectorAll('button, a[href], select, input, textarea, summary, [role=tab]')) {
      if (el.tagName === 'A' && !el.matches('.rail-item, .button') && el.closest('p, li, dd, td, figcaption, .md')) continue;
      const box = ['checkbox', 'radio', 'file'].includes(el.type) ? el.closest('label') ?? el.labels?.[0] ?? el : el;
      const r = box.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || getComputedStyle(box).visibility === 'hidden') continue;
      if (r.height < least - 0.5 || r.width < least - 0.5) {
        small.push(`${box.outerHTML.slice(0, 100)} (${Math.round(r.width)}×${Math.round(r.height)})`);
      }
    }
    return small;
  }, least);
}

// Rows whose buttons sit on their text.
function coveredRows(page) {
  return page.evaluate(() => {
    const meet = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    const bad = [];
    for (const row of document.querySelectorAll('li.row')) {
      const main = row.querySelector(':scope > .model-main');
      const actions = row.querySelector(':scope > .actions');
      if (!main || !actions || !actions.getClientRects().length) continue;
      if (meet(main.getBoundingClientRect(), actions.getBoundingClientRect())) bad.push(row.textContent.slice(0, 80));
    }
    return bad;
  });
}

// The navigation after the page was scrolled to its end: the rail beside it,
// its current entry in its own view; or the top bar with the menu button.
async function navigationInView(page, size, id) {
  await page.evaluate(() => scrollTo(0, document.documentElement.scrollHeight));
  const seen = await page.evaluate(() => {
    const within = (sel, top, bottom) => {
      const r = document.querySelector(sel)?.getBoundingClientRect();
      return r && r.width > 0 && r.height > 0 && r.top >= top - 0.5 && r.bottom <= bottom + 0.5 ? 'shown' : 'hidden';
    };
    const items = document.querySelector('.rail-items').getBoundingClientRect();
    return {
      toggle: within('.menu-toggle', 0, innerHeight),
      rail: within('nav.rail', 0, innerHeight),
      current: within('.rail-item[aria-current="page"]', Math.max(items.top, 0), Math.min(items.bottom, innerHeight)),
    };
  });
  await page.evaluate(() => scrollTo(0, 0));
  if (size.phone) check(seen.toggle === 'shown', `${size.name} ${id}: the menu button is out of view at the page's end`);
  else check(seen.rail === 'shown' && seen.current === 'shown', `${size.name} ${id}: the rail or its current entry is out of view at the page's end (${JSON.stringify(seen)})`);
}

// Goes to a page as a person does at this width: a click on the rail, or on a
// phone the menu first, which closes again once the page is chosen.
async function go(page, size, id) {
  const link = page.locator(`nav a[href="#/${id}"]`);
  if (size.phone) {
    check(!(await link.isVisible()), `${size.name}: the menu's entries show before it is opened`);
    await page.click('.menu-toggle');
    check((await page.getAttribute('.menu-toggle', 'aria-expanded')) === 'true', 'the menu button does not say it is open');
    await link.click();
    await page.locator('#rail-items').waitFor({ state: 'hidden' });
  } else {
    await link.click();
  }
  await page.waitForSelector(`main[data-page="${id}"] .card`);
  await page.waitForLoadState('networkidle').catch(() => undefined);
  if (CONTENT[id]) await CONTENT[id](page);
  await page.waitForTimeout(300);
}

async function everyPage(browser, size) {
  const { context, page, errors } = await openPage(browser, 'light', address, { width: size.width, height: size.height });
  await page.goto(panel + '#/home');
  await page.waitForSelector('main[data-page="home"] .card');
  const listed = await page.locator('nav a.rail-item').evaluateAll((links) => links.map((a) => a.getAttribute('href').slice(2)));
  check(JSON.stringify(listed) === JSON.stringify(PAGES), `${size.name}: the rail lists ${listed.join(', ')}`);
  if (size.phone) {
    // Escape closes the menu and gives the focus back to its button.
    await page.click('.menu-toggle');
    await page.locator('#rail-items').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('#rail-items').waitFor({ state: 'hidden' });
    check(await page.evaluate(() => document.activeElement?.classList.contains('menu-toggle')), 'Escape left the focus off the menu button');
  }
  const faults = [];
  for (const id of PAGES) {
    await go(page, size, id);
    const wide = await overflow(page);
    if (wide) faults.push(`${size.name} ${id}: ${wide}`);
    const covered = await coveredRows(page);
    if (covered.length) faults.push(`${size.name} ${id}: buttons over the text of ${covered.join(' | ')}`);
    if (size.phone) {
      const small = await smallTargets(page, MIN_TARGET);
      if (small.length) faults.push(`${size.name} ${id}: targets under ${MIN_TARGET}px: ${small.slice(0, 6).join('; ')}`);
    }
    if (id === 'chat' && size.phone) await chatOnAPhone(page, size);
    if (id === 'chat') {
      // The conversation has the page's width, not what a side column leaves.
      const [conv, main] = await page.evaluate(() => [document.querySelector('.conversation').getBoundingClientRect().width, document.querySelector('main').clientWidth]);
      if (conv < (size.phone ? 0.85 : 0.5) * main) faults.push(`${size.name} chat: the conversation is ${Math.round(conv)}px of ${main}px`);
    }
    await navigationInView(page, size, id);
    if (size.shots) await page.screenshot({ path: join(artifacts, `layout-${id}-${size.name}.png`), fullPage: true });
  }
  check(faults.length === 0, faults.join('\n'));
  check(errors.length === 0, `console errors (${size.name}):\n${errors.join('\n')}`);
  await context.close();
}

const browser = await launch();
try {
  mkdirSync(artifacts, { recursive: true });
  const { context, page, errors } = await openPage(browser, 'light', address);
  await chatTurn(page);
  check(errors.length === 0, `console errors (chat):\n${errors.join('\n')}`);
  await context.close();
  await benchmarkReport();
  for (const size of SIZES) await everyPage(browser, size);
  console.log('ok');
} finally {
  await browser.close();
}
