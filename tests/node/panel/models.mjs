// The Models page's import within reach at every width: beside the catalogue
// on a desktop, and on a phone, where one column puts it past the whole
// list, from a button at the top that brings it into view ready to type in.
// Screenshots of the first screen before and after go to the artifacts folder.
// Usage: node models.mjs <panel-url> <artifacts-dir>
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { check, launch, openPage, panelBase } from './browser.mjs';

const [address, artifacts] = process.argv.slice(2);
const panel = panelBase(address);

const SIZES = [
  { name: 'desktop', width: 1280, height: 800, button: false },
  { name: 'phone', width: 390, height: 844, button: true },
  { name: 'small-phone', width: 360, height: 740, button: true },
];

// Where a box lies against the window, under a phone's top bar: "in view",
// "below", "above" (or behind the bar) or "hidden".
function placeOf(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const r = el?.getBoundingClientRect();
    if (!r || r.width === 0 || r.height === 0) return 'hidden';
    const bar = document.querySelector('nav.rail').getBoundingClientRect();
    const top = bar.width >= innerWidth - 1 ? bar.bottom : 0;
    if (r.top >= innerHeight) return 'below';
    if (r.top < top - 0.5) return 'above';
    return 'in view';
  }, selector);
}

mkdirSync(artifacts, { recursive: true });
const browser = await launch();
try {
  for (const size of SIZES) {
    const { context, page, errors } = await openPage(browser, 'light', address, { width: size.width, height: size.height });
    await page.goto(panel + '#/models');
    await page.locator('#catalogue li.model').nth(5).waitFor();
    const where = size.name;
    check((await page.evaluate(() => scrollY)) === 0, `${where}: the page did not open at its top`);
    if (!size.button) {
      check((await placeOf(page, '#import-path')) === 'in view', `${where}: the import is not in the first screen`);
      check((await placeOf(page, '#to-import')) === 'hidden', `${where}: a button goes to an import already in view`);
    } else {
      // The list is long enough to hide the import: the way there is the button.
      check((await placeOf(page, 'form.import')) === 'below', `${where}: the import is not below the list at this width`);
      check((await placeOf(page, '#to-import')) === 'in view', `${where}: nothing in the first screen leads to the import`);
      await page.screenshot({ path: join(artifacts, `panel-models-${where}-top.png`) });
      await page.click('#to-import');
      await page.waitForFunction(() => document.activeElement?.id === 'import-path');
      check((await placeOf(page, '#import-path')) === 'in view', `${where}: the import's path field is out of view after the button`);
      await page.screenshot({ path: join(artifacts, `panel-models-${where}-import.png`) });
    }
    check(errors.length === 0, `console errors (${where}):\n${errors.join('\n')}`);
    await context.close();
  }
  console.log('ok');
} finally {
  await browser.close();
}
