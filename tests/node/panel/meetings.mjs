// The meetings page against a headless brindell on a private sound server
// (the test plays a tone into the microphone while the audio check listens
// and a spoken clip once the meeting records).
// Usage: node meetings.mjs fake|real <panel-url> <artifacts-dir> <mic-id> <speaker-id>
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { check, launch, openPage, panelBase, scaled, unlabelled } from './browser.mjs';

const [tier, address, artifacts, micId, speakerId] = process.argv.slice(2);
const panel = panelBase(address);
const LONG = 120000;

async function settings(page) {
  await page.fill('#meet-set-asr_model_name', 'whisper-base');
  await page.fill('#meet-set-summary_model_name', 'tiny-llama');
  await page.fill('#meet-set-asr_language', 'en');
  await page.click('#meet-settings-save');
  await page.locator('#meet-settings-save ~ .saved').waitFor();
}

async function people(page) {
  const form = page.locator('form.inline-form').filter({ has: page.getByPlaceholder('Role') });
  await form.getByPlaceholder('Name').fill('Ada');
  await form.getByPlaceholder('Role').fill('Chair');
  await form.getByRole('button', { name: 'Add' }).click();
  await page.locator('section.new-meeting fieldset.participants label', { hasText: 'Ada' }).waitFor();
}

// Devices chosen, the check listens (levels shown), tone and sample played, confirmed.
async function audioCheck(page) {
  await page.selectOption('#meet-mic', micId);
  await page.selectOption('#meet-speaker', speakerId);
  await page.getByRole('button', { name: 'Start the check' }).click();
  await page.locator('.audio-check[data-active="true"] [role=meter]').first().waitFor();
  await page.getByRole('button', { name: 'Play a test tone' }).click();
  const sample = page.getByRole('button', { name: 'Play what the microphone heard' });
  await page.waitForFunction(() => {
    const b = [...document.querySelectorAll('.audio-check button')].find((x) => x.textContent === 'Play what the microphone heard');
    return b && !b.disabled;
  }, null, { timeout: scaled(60000) });
  await sample.click();
  // The tone in the microphone may still be on its way: confirm until the check passes.
  const deadline = Date.now() + scaled(60000);
  for (;;) {
    // Enabled once the check has heard the microphone, which a busy machine's
    // real speech engine can take well past Playwright's default 30 s for.
    await page.getByRole('button', { name: 'Both sound right' }).click({ timeout: scaled(120000) });
    const passed = await page.locator('.audio-check[data-passed="true"]').waitFor({ timeout: 3000 }).then(() => true, () => false);
    if (passed) break;
    // Read only once it is needed: textContent waits for an element that is not there.
    if (Date.now() >= deadline) {
      const shown = page.locator('#meet-start-error');
      check(false, 'the audio check never passed: ' + ((await shown.count()) ? await shown.textContent() : ''));
    }
    if (await page.getByText('speaker loopback did not detect').count()) await page.getByRole('button', { name: 'Play a test tone' }).click();
  }
}

async function meeting(page) {
  await page.fill('#meet-title', 'Panel standup');
  await page.locator('section.new-meeting fieldset.participants label', { hasText: 'Ada' }).locator('input').check();
  await page.click('#meet-start');
  const view = page.locator('section.meeting[data-status="recording"]');
  await view.waitFor({ timeout: scaled(LONG) });
  const id = await view.getAttribute('data-meeting');
  check(id && id.startsWith('meeting-'), `meeting id ${id}`);
  check(await page.locator(`.meeting-list li[data-meeting="${id}"]`).count() === 1, 'the new meeting is not listed');
  // The clip is heard: a final segment with its time.
  const final = page.locator('.transcript .segment.final').first();
  await final.waitFor({ timeout: scaled(LONG) });
  const text = (await final.locator('.segment-text').textContent()).trim();
  check(text.length > 0, 'an empty final segment');
  if (tier === 'fake') check(text === 'hello', `final segment "${text}"`);
  check(/^\d\d:\d\d$/.test((await final.locator('time').textContent()).trim()), 'a final segment without its time');
  await page.screenshot({ path: join(artifacts, `panel-meeting-live-${tier}.png`), fullPage: true });

  await page.getByRole('button', { name: 'Pause' }).click();
  await page.locator('section.meeting[data-status="paused"]').waitFor();
  await page.getByRole('button', { name: 'Resume' }).click();
  await page.locator('section.meeting[data-status="recording"]').waitFor();
  await page.click('#meet-stop');
  await page.locator('section.meeting[data-status="stopped"]').waitFor({ timeout: scaled(LONG) });
  check((await page.locator('.transcript .segment.final').count()) >= 1, 'the transcript is gone after the end');
  check((await page.locator('.transcript .segment.interim').count()) === 0, 'interim text left after the end');
  // The page shows the stored final transcript of the meeting's shown source, in order.
  const shown = await page.locator('.transcript .segment.final .segment-text').allTextContents();
  const stored = await page.evaluate(async (id) => {
    const d = await window.brindell.call('MeetingService', 'GetMeeting', [id]);
    const finals = d.transcripts.filter((t) => t.is_final);
    const source = ['mix', 'clean_mic', 'mic', 'speaker'].find((s) => finals.some((t) => t.source === s));
    return finals.filter((t) => t.source === source).sort((a, b) => a.sequence - b.sequence).map((t) => t.text);
  }, id);
  check(JSON.stringify(shown.map((x) => x.trim())) === JSON.stringify(stored.map((x) => x.trim())), `page ${JSON.stringify(shown)} vs stored ${JSON.stringify(stored)}`);

  // The merged recording plays from the panel's own origin.
  const src = await page.locator('section.meeting audio').getAttribute('src');
  const wav = await page.evaluate(async (u) => {
    const r = await fetch(u);
    return { status: r.status, type: r.headers.get('content-type'), size: (await r.arrayBuffer()).byteLength };
  }, src);
  check(wav.status === 200 && wav.type === 'audio/wav' && wav.size > 44, `recording ${JSON.stringify(wav)}`);
  return id;
}

// The answer to the click is held until the generation's own events have
// shown the finished notes: a busy machine can deliver them in that order,
// and the older answer must not put the page back to "writing".
async function notes(page) {
  let release;
  const held = new Promise((r) => (release = r));
  const isStart = (req) => req.url().endsWith('/_brindell/call') && req.postDataJSON()?.method === 'GenerateSummaryWithOptions';
  await page.route('**/_brindell/call', async (route) => {
    if (!isStart(route.request())) return route.continue();
    const response = await route.fetch();
    await held;
    await route.fulfill({ response });
  });
  const answered = page.waitForEvent('requestfinished', { predicate: isStart, timeout: scaled(LONG) });
  await page.click('#meet-notes');
  const done = page.locator('.notes[data-status="completed"] .notes-content');
  await done.waitFor({ timeout: scaled(LONG) });
  release();
  await answered;
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.unroute('**/_brindell/call');
  check(await done.isVisible(), 'the answer to the click put the finished notes back to writing');
  const text = await done.textContent();
  check(text.trim().length > 0, 'empty notes');
  check((await done.locator('h1, h2, h3').count()) > 0, 'the notes have no headings');
  check((await page.locator('#meet-notes-error').count()) === 0, 'a notes error is shown');
}

async function rename(page, id) {
  await page.locator('details.metadata summary').click();
  await page.fill('#meet-edit-title', 'Panel review');
  await page.locator('details.metadata').getByRole('button', { name: 'Save' }).click();
  await page.locator(`.meeting-list li[data-meeting="${id}"]`, { hasText: 'Panel review' }).waitFor();
  await page.locator('section.meeting h2', { hasText: 'Panel review' }).waitFor();
}

async function remove(page, id) {
  await page.getByRole('button', { name: 'Delete the meeting' }).click();
  await page.locator('.confirm').getByRole('button', { name: 'Delete', exact: true }).click();
  await page.locator(`.meeting-list li[data-meeting="${id}"]`).waitFor({ state: 'detached' });
  await page.locator('section.new-meeting').waitFor();
}

mkdirSync(artifacts, { recursive: true });
const browser = await launch();
try {
  const { page, errors } = await openPage(browser, 'light', address);
  await page.goto(panel + '#/meetings');
  await page.locator('section.new-meeting').waitFor();
  await settings(page);
  await people(page);
  await audioCheck(page);
  await page.screenshot({ path: join(artifacts, `panel-meeting-check-${tier}.png`), fullPage: true });
  const id = await meeting(page);
  await notes(page).catch(async (e) => {
    await page.screenshot({ path: join(artifacts, `panel-meeting-failed-${tier}.png`), fullPage: true });
    throw new Error(`${e.message}\nnotes: ${await page.locator('.notes').textContent()}`);
  });
  await rename(page, id);
  await page.screenshot({ path: join(artifacts, `panel-meeting-notes-${tier}.png`), fullPage: true });
  const bad = await unlabelled(page);
  check(bad.length === 0, `controls without a name:\n${bad.join('\n')}`);
  await remove(page, id);
  check(errors.length === 0, `console errors:\n${errors.join('\n')}`);
  console.log('ok');
} finally {
  await browser.close();
}
