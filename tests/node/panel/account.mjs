// The account page against a headless brindell whose update and account
// servers are the test's loopback fakes: the update the check found, its download with
// progress, the apply refused for a package the publisher did not sign; a
// WeChat QR sign-in and an e-mail one (a wrong code, then the right one),
// each kept (in memory for the session where no Secret Service runs), its
// cloud models listed, then signed out; the
// telemetry consent kept; feedback refused without a webhook, in its words.
// The start follows an earlier update, whose notice shows once.
// Usage: node account.mjs <address-file> <artifacts-dir> <release-file> <new-version> <code> <running-version>
// (the update server holds its record back until release-file exists). The
// browser starts before the program does, and the panel's address comes in
// address-file once the program prints it: the program's first update check
// gives up after its own few seconds, and a browser's cold start on a busy
// machine could outlast them.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { check, deadline, launch, openPage, panelBase, scaled, unlabelled } from './browser.mjs';

const [addressFile, artifacts, releaseFile, newVersion, code, runningVersion] = process.argv.slice(2);
let address = '';
let panel = '';

// The address the test writes (whole, by a rename) once the program is up.
async function waitForAddress() {
  const until = Date.now() + deadline('programStart');
  while (!existsSync(addressFile)) {
    if (Date.now() > until) throw new Error(`no panel address in ${addressFile}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  address = readFileSync(addressFile, 'utf8').trim();
  panel = panelBase(address);
}

async function update(page) {
  const card = page.locator('section.updates');
  await card.waitFor();
  // The page listens now: the fake lets the program's first check through.
  writeFileSync(releaseFile, '');
  await page.locator('section.updates[data-phase="offered"]').waitFor({ timeout: scaled(60000) });
  const status = await page.locator('#upd-status').textContent();
  check(status.includes(newVersion), `update status "${status}"`);
  check((await card.textContent()).includes('Faster model start-up.'), 'no release notes');
  // Shown as Home shows versions, without the tag's "v".
  check((await card.textContent()).includes(runningVersion.replace(/^v/, '')), `the running version ${runningVersion} is not shown`);
  // Every value the progress bar showed on the way.
  await page.evaluate(() => {
    window.__progress = [];
    const look = () => {
      const bar = document.querySelector('section.updates [role=progressbar]');
      if (bar) window.__progress.push(Number(bar.getAttribute('aria-valuenow')));
    };
    new MutationObserver(look).observe(document.querySelector('section.updates'), { subtree: true, childList: true, attributes: true });
  });
  await page.click('#upd-install');
  await page.locator('section.updates[data-phase="downloading"], #upd-error').first().waitFor({ timeout: scaled(30000) });
  check((await page.locator('#upd-error').count()) === 0, 'the download failed: ' + (await card.textContent()));
  await page.screenshot({ path: join(artifacts, 'panel-update-downloading.png'), fullPage: true });
  const refused = page.locator('#upd-error');
  await refused.waitFor({ timeout: scaled(120000) });
  const seen = await page.evaluate(() => window.__progress);
  check(seen.some((v) => v > 0 && v < 100), `no progress between 0 and 100: ${JSON.stringify(seen)}`);
  check(JSON.stringify(seen) === JSON.stringify([...seen].sort((a, b) => a - b)), `progress went back: ${seen}`);
  check((await page.locator('section.updates').getAttribute('data-phase')) === 'downloaded', 'not downloaded before the apply');
  const why = await refused.textContent();
  // Worded by its code, the check's own sentence behind the details.
  check(why.includes('did not pass its signature check') && why.includes('package signature check failed'), `apply error "${why}"`);
  check((await page.locator('#upd-install').isEnabled()), 'the install button is gone after a refused apply');
}

// The QR code shown, the scan confirmed at the third poll, signed in, then out.
async function wechat(page) {
  await page.click('#acct-wechat');
  const qr = page.locator('section.account iframe.wechat-qr');
  await qr.waitFor();
  const src = await qr.getAttribute('src');
  check(src.includes('/connect/qrconnect?') && src.includes('state=wx-state-1') && src.includes('scope=snsapi_login'), `QR page ${src}`);
  await page.locator('section.account[data-signed-in="true"]').waitFor({ timeout: scaled(30000) });
  check((await page.locator('section.account iframe').count()) === 0, 'the QR code stays after the scan');
  await signOut(page);
}

async function signOut(page) {
  const card = page.locator('section.account');
  await card.getByRole('button', { name: 'Sign out' }).click();
  await page.locator('section.account[data-signed-in="false"]').waitFor({ timeout: scaled(30000) });
}

async function signIn(page) {
  const card = page.locator('section.account');
  await page.locator('section.account[data-signed-in="false"] #acct-email').waitFor();
  await page.fill('#acct-email', 'ada@example.test');
  await card.getByRole('button', { name: 'Send a code' }).click();
  await page.locator('#acct-code').waitFor();
  await page.fill('#acct-code', '000000');
  await card.getByRole('button', { name: 'Sign in', exact: true }).click();
  const wrong = page.locator('#acct-error');
  await wrong.waitFor();
  check((await wrong.textContent()).includes('wrong code'), `wrong code: ${await wrong.textContent()}`);
  await page.fill('#acct-code', code);
  await card.getByRole('button', { name: 'Sign in', exact: true }).click();
  // The code is right: signed in, the token kept for the session, the
  // account's cloud models listed.
  await page.locator('section.account[data-signed-in="true"]').waitFor({ timeout: scaled(30000) });
  await page.locator('section.account ul.cloud-models li').first().waitFor({ timeout: scaled(30000) });
  await page.screenshot({ path: join(artifacts, 'panel-account-signed-in.png'), fullPage: true });
  await signOut(page);
}

async function consent(page) {
  await page.check('#tel-consent');
  await page.reload();
  await page.waitForFunction(() => document.querySelector('#tel-consent')?.checked === true);
  await page.uncheck('#tel-consent');
}

// No robot address is set: Send is not offered as if it could work, and the
// page says what is missing.
async function feedback(page) {
  await page.fill('#fb-text', 'The panel is clear.');
  const why = page.locator('#fb-why');
  await why.waitFor();
  check(await page.locator('#fb-send').isDisabled(), 'Send is offered without a feedback address');
  const text = await why.textContent();
  check(text.includes('feedback.webhook_url'), `feedback without an address says "${text}"`);
  check((await page.locator('#fb-send').getAttribute('aria-describedby')) === 'fb-why', 'the disabled Send does not point to its reason');
}

mkdirSync(artifacts, { recursive: true });
const browser = await launch();
try {
  // The notice comes once, so this page is the one that trades the key.
  const { page, errors } = await openPage(browser, 'light');
  // Ready to go: the test starts the program now.
  writeFileSync(addressFile + '.ready', '');
  await waitForAddress();
  await page.goto(address);
  await page.waitForFunction(() => location.hash === '');
  await page.goto(panel + '#/account');
  // The start after an update says so once, on whatever page.
  const notice = page.locator('.update-notice');
  await notice.waitFor();
  const said = await notice.textContent();
  check(said.includes('v0.6.5') && said.includes('Quieter fans.'), `restart notice "${said}"`);
  await notice.getByRole('button', { name: 'Close' }).click();
  await notice.waitFor({ state: 'detached' });
  await update(page);
  await wechat(page);
  await signIn(page).catch(async (e) => {
    await page.screenshot({ path: join(artifacts, 'panel-account-failed.png'), fullPage: true });
    throw new Error(`${e.message}\npage: ${await page.locator('section.account').textContent()}`);
  });
  await page.screenshot({ path: join(artifacts, 'panel-account-light.png'), fullPage: true });
  const bad = await unlabelled(page);
  check(bad.length === 0, `controls without a name:\n${bad.join('\n')}`);
  await feedback(page);
  await consent(page);
  check(errors.length === 0, `console errors:\n${errors.join('\n')}`);
  const dark = await openPage(browser, 'dark', address);
  await dark.page.goto(panel + '#/account');
  await dark.page.locator('section.account[data-signed-in="false"] #acct-email').waitFor();
  await dark.page.screenshot({ path: join(artifacts, 'panel-account-dark.png'), fullPage: true });
  check(dark.errors.length === 0, `console errors (dark):\n${dark.errors.join('\n')}`);
  console.log('ok');
} finally {
  await browser.close();
}
