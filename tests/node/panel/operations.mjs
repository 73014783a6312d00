// The skill operations page against a headless brindell with the fake llama
// engine: operations started as an agent starts them (the `skill` command of
// the program), one failing and one slow model start, listed with their
// status, the failure's words, and the slow one cancelled from the page.
// Usage: node operations.mjs <panel-url> <artifacts-dir> <brindell> <home>
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { check, launch, openPage, panelBase, scaled, unlabelled } from './browser.mjs';

const [address, artifacts, brindell, home] = process.argv.slice(2);
const panel = panelBase(address);

// One `skill` run as an agent makes it; its one JSON line.
function skill(...args) {
  const out = execFileSync(brindell, ['skill', ...args], {
    cwd: home,
    env: { HOME: home, PATH: '/usr/bin:/bin', LANG: 'C.UTF-8', TMPDIR: join(home, 'run') },
    encoding: 'utf8',
    timeout: scaled(60000),
  });
  return JSON.parse(out);
}

mkdirSync(artifacts, { recursive: true });
const browser = await launch();
try {
  const { page, errors } = await openPage(browser, 'light', address);
  await page.goto(panel + '#/operations');
  await page.locator('section.operations').waitFor();
  await page.getByText('Agents have run no operation yet.').waitFor();

  // Started while the page is open: it arrives through the store's events.
  const failing = skill('models', 'start', '--model', 'missing').result.operation.id;
  const failed = page.locator(`li.operation[data-operation="${failing}"][data-status="failed"]`);
  await failed.waitFor({ timeout: scaled(60000) });
  check((await failed.locator('.error').textContent()).trim().length > 0, 'the failure has no words');
  check((await failed.textContent()).includes('Model start'), 'the kind is not named');

  const slow = skill('models', 'start', '--model', 'tiny-llama').result.operation.id;
  const row = page.locator(`li.operation[data-operation="${slow}"]`);
  await page.locator(`li.operation[data-operation="${slow}"][data-status="running"]`).waitFor({ timeout: scaled(60000) });
  check((await row.locator('[role=progressbar]').count()) === 1, 'a running operation without its progress');
  await page.screenshot({ path: join(artifacts, 'panel-operations-light.png'), fullPage: true });
  const bad = await unlabelled(page);
  check(bad.length === 0, `controls without a name:\n${bad.join('\n')}`);
  await row.getByRole('button', { name: `Cancel ${slow}` }).click();
  await page.waitForFunction((id) => {
    const s = document.querySelector(`li.operation[data-operation="${id}"]`)?.getAttribute('data-status');
    return s === 'cancelling' || s === 'cancelled';
  }, slow);
  await page.waitForFunction((id) => {
    const s = document.querySelector(`li.operation[data-operation="${id}"]`)?.getAttribute('data-status');
    return s && !['queued', 'running', 'cancelling'].includes(s);
  }, slow, { timeout: scaled(90000) }).catch(async (e) => {
    const stored = await page.evaluate((id) => window.brindell.call('PanelService', 'ListSkillOperations', [[id]]), slow);
    throw new Error(`${e.message}\npage: ${await row.getAttribute('data-status')} ${await row.textContent()}\nstore: ${JSON.stringify(stored)}`);
  });
  const ended = await row.getAttribute('data-status');
  check(ended === 'cancelled', `the cancelled start ended ${ended}: ${await row.textContent()}`);

  // A new page lists what the store holds.
  await page.reload();
  await page.locator(`li.operation[data-operation="${failing}"][data-status="failed"]`).waitFor();
  await page.locator(`li.operation[data-operation="${slow}"][data-status="cancelled"]`).waitFor();
  await page.check('section.operations .threads-head input[type=checkbox]');
  check((await page.locator('li.operation').count()) === 0, 'ended operations shown under "Running only"');
  check(errors.length === 0, `console errors:\n${errors.join('\n')}`);
  console.log('ok');
} finally {
  await browser.close();
}
