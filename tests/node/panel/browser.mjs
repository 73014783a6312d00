// Debian's Chromium under playwright-core, as the panel suite starts it.
import { chromium } from 'playwright-core';

import { deadline, scaled, waitForState } from '../deadline.mjs';

// The scripts' waits on slow work take their deadlines from here.
export { deadline, scaled, waitForState };

// Playwright's own default for a step that names no time (30 s), grown with the load.
const STEP_TIMEOUT = 30000;

export async function launch() {
  const args = ['--headless', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: '/usr/bin/chromium', args, headless: true });
}

// The bridge's call address: a refused call answers there with an HTTP
// error status, which the browser logs as a failed resource while the page
// shows the service's words. A failed load of anything else is a fault.
export const BRIDGE_CALL_PATH = '/_brindell/call';

function refusedBridgeCall(m) {
  if (!m.text().startsWith('Failed to load resource')) return false;
  try {
    return new URL(m.location().url).pathname === BRIDGE_CALL_PATH;
  } catch {
    return false;
  }
}

// The panel's address as Brindell prints it ("http://127.0.0.1:<port>/#key=<key>"):
// the page's address without the fragment, and the key of this run.
export function panelBase(address) {
  const u = new URL(address);
  u.hash = '';
  return u.href;
}

export function panelKey(address) {
  return new URLSearchParams(new URL(address).hash.slice(1)).get('key') ?? '';
}

// The headers of a script's own bridge request to the panel at address.
export function bridgeHeaders(address) {
  return { 'Content-Type': 'application/json', 'X-Brindell-Key': panelKey(address) };
}

// Opens the printed address in the context as a person does, so that the
// page trades the key for the context's cookie; done once the page has
// taken the key out of its address.
export async function tradeKey(context, address) {
  const entry = await context.newPage();
  await entry.goto(address);
  await entry.waitForFunction(() => location.hash === '', null, { timeout: deadline('programStart') });
  await entry.close();
}

// A page whose console errors and page errors are collected in errors
// (a refused bridge call's failed-load line excepted). Given the printed
// address, the context holds the panel's key first. The window is 1280×800
// unless viewport says otherwise; the browser speaks English unless locale
// names another language ("zh-CN").
export async function openPage(browser, colorScheme, address, viewport = { width: 1280, height: 800 }, locale = 'en-US') {
  const context = await browser.newContext({ colorScheme, viewport, locale });
  // Steps that name no time of their own still wait longer on a busy machine.
  context.setDefaultTimeout(scaled(STEP_TIMEOUT));
  await context.grantPermissions(['clipboard-read', 'clipboard-write']).catch(() => undefined);
  if (address) await tradeKey(context, address);
  const page = await context.newPage();
  const errors = [];
  page.on('console', (m) => m.type() === 'error' && !refusedBridgeCall(m) && errors.push(`${m.text()} (${m.location().url})`));
  page.on('pageerror', (e) => errors.push(String(e)));
  return { context, page, errors };
}

export function check(cond, what) {
  if (!cond) throw new Error(what);
}

// Every control has a name a screen reader can say.
export async function unlabelled(page) {
  return page.evaluate(() => {
    const bad = [];
    for (const el of document.querySelectorAll('button, input, select, textarea, a[href], [role=progressbar], [role=tab]')) {
      const labels = el.labels ? [...el.labels].map((l) => l.textContent).join('').trim() : '';
      const own = el.tagName === 'BUTTON' || el.tagName === 'A' || el.getAttribute('role') === 'tab' ? el.textContent.trim() : '';
      const name = (el.getAttribute('aria-label') || '').trim() || labels || own || el.getAttribute('aria-labelledby') || el.getAttribute('title');
      if (!name) bad.push(el.outerHTML.slice(0, 160));
    }
    return bad;
  });
}

// Enter in the composer input sends nothing (sendsCount stays) while an
// input method composes (Chromium's isComposing, the keyCode 229 others
// give) or with Shift, and the text stays.
export async function composing(page, input, sendsCount) {
  const before = await sendsCount();
  for (const init of [{ isComposing: true }, { keyCode: 229 }, { shiftKey: true }]) {
    await page.fill(input, 'ni hao');
    await page.dispatchEvent(input, 'keydown', { key: 'Enter', bubbles: true, cancelable: true, ...init });
    // A send clears the text as it starts: after the page's next frame it would show.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
    check((await page.inputValue(input)) === 'ni hao', `Enter with ${JSON.stringify(init)} took the text`);
    check((await sendsCount()) === before, `Enter with ${JSON.stringify(init)} sent`);
  }
  await page.fill(input, '');
}

// The turn a send makes. A locator on the list's last turn is read again at
// each step, so right after the click it can still meet the turn before,
// already ended, and a wait on it passes before the new one has an answer.
// The turns are counted before the send and the new one is taken by place.
export async function sentTurn(page, turns, send) {
  const before = await page.locator(turns).count();
  await send();
  const turn = page.locator(turns).nth(before);
  await turn.waitFor({ state: 'attached' });
  return turn;
}
