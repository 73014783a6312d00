// The first start on a computer without network: llama.cpp is not installed,
// its download cannot reach anything. The model's row says at once that it
// is starting, then that the engine must be downloaded once, offers Retry,
// and names the folder where an engine built or copied by hand is picked up;
// the raw error stays behind "Details"; Retry tries again. The suite then
// copies an engine into that folder, and after a restart of the program the
// same Start runs the model with it, without a download.
// Usage: node offline.mjs offline <panel-url> <artifacts-dir> <llama-server to copy> <model>
//        node offline.mjs hand-built <panel-url> <artifacts-dir> <model>
import { chmodSync, copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { check, launch, openPage, panelBase, scaled } from './browser.mjs';

const [phase, address, artifacts, ...rest] = process.argv.slice(2);
const [llamaServer, model] = phase === 'offline' ? rest : ['', rest[0]];
const panel = panelBase(address);
const CJK = /[\u3000-\u303f\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]/;

mkdirSync(artifacts, { recursive: true });
const browser = await launch();
try {
  const { page, errors } = await openPage(browser, 'light', address);
  await page.goto(panel + '#/models');
  const row = page.locator(`#catalogue li.model[data-model="${model}"]`);
  await row.waitFor();
  if (phase === 'hand-built') {
    await row.getByRole('button', { name: new RegExp('^Start ') }).click();
    await page.locator(`#catalogue li.model[data-model="${model}"][data-status="running"], #catalogue li.model[data-model="${model}"] .error`)
      .first().waitFor({ timeout: scaled(180000) });
    check((await row.getAttribute('data-status')) === 'running', `the hand-built engine did not start the model: ${await row.textContent()}`);
    await page.screenshot({ path: join(artifacts, 'panel-offline-hand-built.png'), fullPage: true });
    check(errors.length === 0, `console errors:\n${errors.join('\n')}`);
    console.log('ok');
  } else {
    // Said at once, before the download has even been tried: recorded as it
    // appears, since a refused download may end the start within moments.
    await page.evaluate((name) => {
      window.__starting = '';
      const seen = () => {
        const el = document.querySelector(`li.model[data-model="${name}"] .model-starting[role=status]`);
        if (el && !window.__starting) window.__starting = el.textContent;
      };
      new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true });
    }, model);
    const note = row.locator('.error[data-offline="true"]');
    const startAndFail = async (button) => {
      await page.evaluate(() => { window.__starting = ''; });
      await button.click();
      await page.waitForFunction(() => window.__starting !== '', null, { timeout: scaled(10000) });
      const starting = await page.evaluate(() => window.__starting);
      check(starting.startsWith('Starting'), `no "Starting" while the start ran: "${starting}"`);
      await note.waitFor({ timeout: scaled(120000) });
    };
    await startAndFail(row.getByRole('button', { name: new RegExp('^Start ') }));
    const words = await note.locator('.error-words').textContent();
    check(/downloaded once/.test(words) && /cannot reach/.test(words), `the offline start says: ${words}`);
    check(/Retry/.test(await note.locator('.error-next').textContent()), 'the offline start does not say how to retry');
    const retry = note.getByRole('button', { name: 'Retry' });
    check(await retry.isVisible(), 'no Retry on the offline start');
    const dir = (await note.locator('.hand-built-dir').textContent({ timeout: scaled(10000) })).trim();
    check(/\/llama\.cpp\/[^/]+\/[^/]+\/[^/]+\/[^/]+$/.test(dir), `the hand-built engine's folder is "${dir}"`);
    // The service's own text is there for who wants it, folded away.
    const details = note.locator('details.error-details');
    check(!(await details.evaluate((d) => d.open)), 'the raw error is not behind the details toggle');
    check((await details.textContent()).includes('RUNTIME_INSTALL_FAILED'), 'the details lack the code');
    check(!(await details.locator('.error-message').isVisible()), 'the raw error shows before the details are opened');
    const shown = await note.evaluate((el) => el.innerText);
    check(!CJK.test(shown), `the English note shows Chinese: ${shown}`);
    await page.screenshot({ path: join(artifacts, 'panel-offline-first-start.png'), fullPage: true });
    // Retry starts again, and says so again.
    await startAndFail(retry);
    check(errors.length === 0, `console errors:\n${errors.join('\n')}`);

    // The engine built by hand, copied where the page said.
    mkdirSync(dir, { recursive: true });
    copyFileSync(llamaServer, join(dir, 'llama-server'));
    chmodSync(join(dir, 'llama-server'), 0o755);
    console.log('ok: ' + dir);
  }
} finally {
  await browser.close();
}
