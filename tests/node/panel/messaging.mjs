// The messaging and personas page against a headless brindell whose gateway
// logs in to WeChat through the fake iLink bot API: a persona agent's QR
// code goes from the code to scanned to bound as the phone (the fake's
// scripted status answers) moves it on; a second code is confirmed from the
// page and a third cancelled; the assistant chat is bound and unbound and
// its model choice kept; secrets show only as set.
// Usage: node messaging.mjs <panel-url> <artifacts-dir> <ilink-url> <agent-id> <bot-token> <agent-token>
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { check, launch, openPage, panelBase, scaled, unlabelled } from './browser.mjs';

const [address, artifacts, ilink, agentId, botToken, agentToken] = process.argv.slice(2);
const panel = panelBase(address);

// What the fake's QR status polls answer from now on (the last step repeated).
async function phone(...steps) {
  const r = await fetch(ilink + '/_fake/qr_status', { method: 'PUT', body: JSON.stringify({ qrcode: '', steps }) });
  check(r.ok, `the fake refused the status script: ${r.status}`);
}

const confirmed = (bot) => ({ status: 'confirmed', bot_token: botToken, ilink_bot_id: bot, ilink_user_id: 'tea-user@im.wechat' });

mkdirSync(artifacts, { recursive: true });
const browser = await launch();
try {
  const { page, errors } = await openPage(browser, 'light', address);
  await page.goto(panel + '#/messaging');
  const wechat = page.locator('section.wechat-binding');
  await wechat.waitFor();
  const agent = page.locator(`li.agent[data-agent="${agentId}"]`);
  await agent.waitFor();
  check((await agent.textContent()).includes('Tea Master'), 'the agent does not name its persona');
  check((await agent.locator('[data-secret="Token"]').textContent()).includes('••••'), 'the agent token is not shown as set');
  await page.getByText('No messaging account is bound yet.').waitFor();

  // The code, then the scan and the phone's confirmation as the events bring them.
  await phone({ status: 'wait' });
  await wechat.getByLabel('Agent to bind').selectOption(agentId);
  await wechat.getByRole('button', { name: 'Show a QR code' }).click();
  const pending = wechat.locator('.binding-session[data-status="pending"]');
  await pending.waitFor();
  const first = await pending.getAttribute('data-session');
  const qr = pending.locator('img.qr');
  await qr.waitFor();
  check((await qr.getAttribute('src')).startsWith('data:image/'), 'the QR code is not an inline image');
  await page.waitForFunction(() => document.querySelector('.wechat-binding img.qr')?.naturalWidth > 0);
  await page.screenshot({ path: join(artifacts, 'panel-messaging-qr.png'), fullPage: true });
  await phone({ status: 'scaned' });
  await wechat.locator(`.binding-session[data-session="${first}"][data-status="scanned"]`).waitFor({ timeout: scaled(30000) });
  check((await wechat.locator('img.qr').count()) === 1, 'the code went away before the login ended');
  await phone(confirmed('bot-panel@im.bot'));
  await wechat.locator(`.binding-session[data-session="${first}"][data-status="bound"]`).waitFor({ timeout: scaled(30000) });
  check((await wechat.locator('img.qr').count()) === 0, 'a bound session still shows its code');
  const binding = wechat.locator('li.binding[data-status="active"]');
  await binding.waitFor();
  check((await binding.textContent()).includes('bot-panel@im.bot'), 'the binding does not name its account');
  check((await binding.locator('[data-secret="Token"]').textContent()).includes('••••'), 'the bot token is not shown as set');
  // The binding put its agent online.
  await agent.getByRole('button', { name: 'Take Tea Bot offline' }).waitFor();
  await page.screenshot({ path: join(artifacts, 'panel-messaging.png'), fullPage: true });

  // A second code confirmed from the page once scanned.
  await phone({ status: 'wait' });
  await wechat.getByRole('button', { name: 'Show a new code' }).click();
  const second = wechat.locator('.binding-session[data-status="pending"]');
  await second.waitFor();
  const secondId = await second.getAttribute('data-session');
  check(secondId !== first, 'the new code is the old session');
  await phone({ status: 'scaned' });
  await wechat.locator(`.binding-session[data-session="${secondId}"][data-status="scanned"]`).waitFor({ timeout: scaled(30000) });
  await wechat.getByRole('button', { name: 'Confirm the binding' }).click();
  await wechat.locator(`.binding-session[data-session="${secondId}"][data-status="bound"]`).waitFor({ timeout: scaled(30000) });
  check((await wechat.locator('li.binding').count()) === 1, 'confirming the same agent again added a second binding');

  // A third cancelled while it waits for the scan.
  await phone({ status: 'wait' });
  await wechat.getByRole('button', { name: 'Show a new code' }).click();
  const third = wechat.locator('.binding-session[data-status="pending"]');
  await third.waitFor();
  const thirdId = await third.getAttribute('data-session');
  await wechat.getByRole('button', { name: 'Cancel the binding' }).click();
  await wechat.locator(`.binding-session[data-session="${thirdId}"][data-status="canceled"]`).waitFor();

  // The assistant chat: bound by its own code, then unbound.
  const assistant = page.locator('section.assistant-chat-im');
  await assistant.getByText('No account talks to the assistant chat yet.').waitFor();
  await phone({ status: 'wait' });
  await assistant.getByRole('button', { name: /^Bind .* to the assistant chat$/ }).click();
  const chatSession = assistant.locator('.binding-session[data-status="pending"]');
  await chatSession.locator('img.qr').waitFor();
  await phone(confirmed('bot-assistant@im.bot'));
  await assistant.locator('.binding-session[data-status="bound"]').waitFor({ timeout: scaled(30000) });
  const chatBinding = assistant.locator('li.binding');
  await chatBinding.waitFor();
  check((await chatBinding.textContent()).includes('in use'), 'the assistant binding is not the one in use');
  await assistant.getByRole('button', { name: /^Unbind / }).click();
  await assistant.getByText('No account talks to the assistant chat yet.').waitFor();

  // The model choice is kept.
  check((await assistant.locator('.strategy-label').textContent()).trim().length > 0, 'the model choice has no label');
  await assistant.getByLabel('Model choice').selectOption('manual');
  await assistant.getByLabel('Model name').fill('tiny-llama');
  await assistant.getByRole('button', { name: 'Save the model choice' }).click();
  await assistant.getByText('Saved.').waitFor();

  // The agent taken offline and back from the page.
  await agent.getByRole('button', { name: 'Take Tea Bot offline' }).click();
  await agent.getByRole('button', { name: 'Put Tea Bot online' }).click();
  await agent.getByRole('button', { name: 'Take Tea Bot offline' }).waitFor();

  // Agent settings: a switch kept by the console.
  await agent.getByLabel('Keep the conversation history').check();
  await page.waitForFunction(async (id) => {
    const s = await window.brindell.call('PersonaService', 'GetConsoleState', []);
    return s.agents.find((a) => a.id === id)?.keep_history === true;
  }, agentId);

  await page.reload();
  await page.locator('section.assistant-chat-im .model-choice select').first().waitFor();
  check((await page.locator('section.assistant-chat-im').getByLabel('Model choice').inputValue()) === 'manual', 'the model choice was not kept');
  check((await page.locator('section.assistant-chat-im').getByLabel('Model name').inputValue()) === 'tiny-llama', 'the model name was not kept');
  await page.locator(`li.agent[data-agent="${agentId}"]`).getByLabel('Keep the conversation history').waitFor();
  check(await page.locator(`li.agent[data-agent="${agentId}"]`).getByLabel('Keep the conversation history').isChecked(), 'the agent setting was not kept');
  await page.locator('section.wechat-binding li.binding[data-status="active"]').waitFor();

  const text = await page.evaluate(() => document.body.innerText + document.body.innerHTML);
  check(!text.includes(botToken), 'the bot token reached the page');
  check(!text.includes(agentToken), 'the agent token reached the page');
  const bad = await unlabelled(page);
  check(bad.length === 0, `controls without a name:\n${bad.join('\n')}`);
  check(errors.length === 0, `console errors:\n${errors.join('\n')}`);
  console.log('ok');
} finally {
  await browser.close();
}
