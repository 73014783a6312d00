// The messaging and personas page against a headless brindell whose gateway
// logs in to WeChat through the fake iLink bot API: a persona agent's QR
// code goes from the code to scanned to bound as the phone (the fake's
// scripted status answers) moves it on; a second code, once scanned, is not
// offered for confirmation by hand and binds when the phone confirms it; a
// third is cancelled; the assistant chat is bound and unbound and its model
// choice kept under its own label; a switch set after the gateway wrote the
// agent keeps what the gateway wrote; the agent taken offline gets no answer
// to a new message until it is put online again; secrets show only as set.
// Usage: node messaging.mjs <panel-url> <artifacts-dir> <ilink-url> <agent-id> <bot-token> <agent-token>
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { BRIDGE_CALL_PATH, bridgeHeaders, check, launch, openPage, panelBase, scaled, unlabelled } from './browser.mjs';

const [address, artifacts, ilink, agentId, botToken, agentToken] = process.argv.slice(2);
const panel = panelBase(address);

// What the fake's QR status polls answer from now on (the last step repeated).
async function phone(...steps) {
  const r = await fetch(ilink + '/_fake/qr_status', { method: 'PUT', body: JSON.stringify({ qrcode: '', steps }) });
  check(r.ok, `the fake refused the status script: ${r.status}`);
}

const confirmed = (bot) => ({ status: 'confirmed', bot_token: botToken, ilink_bot_id: bot, ilink_user_id: 'tea-user@im.wechat' });

// A call of the script's own, past any route the page's calls take.
async function bridge(service, method, ...args) {
  const res = await fetch(new URL('_brindell/call', panel), { method: 'POST', headers: bridgeHeaders(address), body: JSON.stringify({ service, method, args }) });
  const body = await res.json();
  check(res.ok, `${service}.${method}: ${JSON.stringify(body.error)}`);
  return body.result;
}

// Waits until cond holds of the agent as the console keeps it; that agent.
async function consoleShows(id, cond, what, ms = scaled(60000)) {
  const until = Date.now() + ms;
  for (;;) {
    const a = (await bridge('PersonaService', 'GetConsoleState')).agents.find((x) => x.id === id);
    if (a && cond(a)) return a;
    check(Date.now() < until, `${what}: ${JSON.stringify(a)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function fakeCalls() {
  const r = await fetch(ilink + '/_fake/calls');
  check(r.ok, `the fake's calls: ${r.status}`);
  return r.json();
}

// A WeChat user's text message for the update poll.
let nextMessage = 100;
async function message(from, text) {
  const msg = { message_id: ++nextMessage, from_user_id: from, to_user_id: 'bot-panel@im.bot', context_token: 'ctx-' + nextMessage, item_list: [{ type: 1, text_item: { text } }] };
  const r = await fetch(ilink + '/_fake/messages', { method: 'POST', body: JSON.stringify({ msgs: [msg] }) });
  check(r.ok, `the fake refused the message: ${r.status}`);
}

const sentTo = (calls, user) => calls.sent.filter((m) => m.to_user_id === user).length;
const updatePolls = (calls) => calls.requests.filter((r) => r.path === '/ilink/bot/getupdates').length;

// Waits until cond(await fakeCalls()) holds.
async function fakeShows(cond, what, ms = scaled(60000)) {
  const until = Date.now() + ms;
  for (;;) {
    const calls = await fakeCalls();
    if (cond(calls)) return calls;
    check(Date.now() < until, what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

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
  // The gateway's and the console's texts come with codes, worded in the
  // page's language: none of the program's Chinese texts shows here.
  await agent.locator('.badge[data-code="agent_online"]').waitFor();
  check((await agent.locator('.badge[data-code="agent_online"]').innerText()) === 'Online', 'the online agent is not worded by its code');
  const cjk = /[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]/;
  const shown = await wechat.innerText();
  check(!cjk.test(shown), `the WeChat card shows the gateway's Chinese texts:\n${shown}`);
  check(/The WeChat account is bound|its token could not be kept/.test(shown), `the bound login's message is not worded by its code:\n${shown}`);
  await page.screenshot({ path: join(artifacts, 'panel-messaging.png'), fullPage: true });

  // A second code, once scanned, waits for the phone: a login that carries
  // no account and token yet is not offered for confirmation by hand.
  await phone({ status: 'wait' });
  await wechat.getByRole('button', { name: 'Show a new code' }).click();
  const second = wechat.locator('.binding-session[data-status="pending"]');
  await second.waitFor();
  const secondId = await second.getAttribute('data-session');
  check(secondId !== first, 'the new code is the old session');
  await phone({ status: 'scaned' });
  await wechat.locator(`.binding-session[data-session="${secondId}"][data-status="scanned"]`).waitFor({ timeout: scaled(30000) });
  check((await wechat.getByRole('button', { name: 'Confirm the binding' }).count()) === 0, 'a login only scanned is offered for confirmation');
  await phone(confirmed('bot-panel@im.bot'));
  await wechat.locator(`.binding-session[data-session="${secondId}"][data-status="bound"]`).waitFor({ timeout: scaled(30000) });
  check((await wechat.locator('li.binding').count()) === 1, 'binding the same agent again added a second binding');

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
  const automatic = (await assistant.locator('.strategy-label').textContent()).trim();
  check(/^Automatic · (Balanced|Speed|Quality)$/.test(automatic), `the automatic model choice reads "${automatic}"`);
  await assistant.getByLabel('Model choice').selectOption('manual');
  await assistant.getByLabel('Model name').fill('tiny-llama');
  await assistant.getByRole('button', { name: 'Save the model choice' }).click();
  await assistant.getByText('Saved.').waitFor();
  const label = (await assistant.locator('.strategy-label').textContent()).trim();
  check(label === 'tiny-llama', `the model choice was saved under the label "${label}"`);

  // A switch set after the gateway wrote the agent. The page holds its
  // reading of the console from before (its periodic reads answer that
  // reading) while a message is answered, which the gateway records on the
  // agent: a request, the conversation and the delay.
  const user = 'friend@im.wechat';
  let held = null;
  const holdConsole = async (route) => {
    const req = route.request().postDataJSON();
    if (req?.service !== 'PersonaService' || req?.method !== 'GetConsoleState') return route.fallback();
    const res = await route.fetch();
    if (!held) held = await res.json();
    await route.fulfill({ response: res, json: held });
  };
  const bridgeCall = '**' + BRIDGE_CALL_PATH;
  await page.route(bridgeCall, holdConsole);
  await page.evaluate(() => window.brindell.call('PersonaService', 'GetConsoleState', []));
  const before = held.result.agents.find((a) => a.id === agentId);
  await message(user, 'Which tea goes with rain?');
  await fakeShows((c) => sentTo(c, user) === 1, 'the bound agent did not answer');
  const written = await consoleShows(agentId, (a) => a.requests !== before.requests, 'the gateway did not record the reply');
  check((await agent.locator('details').count()) === 0, 'the page read the console again while held');
  // A click, not check(): the page's next read (the held one) shows the switch off again.
  await agent.getByLabel('Keep the conversation history').click();
  const kept = await consoleShows(agentId, (a) => a.keep_history === true, 'the switch was not stored');
  // The only route of the page; a read the handler is still answering ends first.
  await page.unrouteAll({ behavior: 'wait' });
  for (const key of ['requests', 'delay', 'last_active', 'status', 'sync_memory']) {
    check(kept[key] === written[key], `the switch undid the gateway's ${key}: ${written[key]} -> ${kept[key]}`);
  }
  check(kept.conversations.length === written.conversations.length, 'the switch undid the conversation the gateway recorded');

  // Taken offline from the page: the gateway serves the binding no more, and
  // a new message waits unanswered until the agent is put online again.
  await agent.getByRole('button', { name: 'Take Tea Bot offline' }).click();
  await agent.getByRole('button', { name: 'Put Tea Bot online' }).waitFor();
  await wechat.locator('li.binding[data-status="inactive"]').waitFor();
  const offline = await page.evaluate(() => window.brindell.call('GatewayService', 'GetState', []));
  check(!offline.active_bindings?.wechat, `the gateway still lists an active binding: ${JSON.stringify(offline.active_bindings)}`);
  check(offline.bindings.every((b) => b.status !== 'active'), 'a binding is still active');
  const quiet = await fakeCalls();
  await message(user, 'Are you there?');
  // Long enough for a monitor still polling (the fake holds a poll 1 s) to
  // take the message and answer it.
  await page.waitForTimeout(4000);
  const after = await fakeCalls();
  check(sentTo(after, user) === 1, 'the agent taken offline still answered');
  check(updatePolls(after) === updatePolls(quiet), 'the gateway still polls for the agent taken offline');
  await agent.getByRole('button', { name: 'Put Tea Bot online' }).click();
  await agent.getByRole('button', { name: 'Take Tea Bot offline' }).waitFor();
  await fakeShows((c) => sentTo(c, user) === 2, 'the message waiting while offline was not answered once back online');

  // A failed reply as the gateway marks it: the agent's state in words, what
  // to do, and the gateway's sentence behind the details.
  await page.evaluate((id) => window.brindell.call('PersonaService', 'ApplyGatewayStatus',
    [id, '异常', 'danger', '已连接', '生成回复失败: engine gone', 'reply_failed', 'engine gone']), agentId);
  const failed = agent.locator('.badge[data-code="reply_failed"]');
  await failed.waitFor({ timeout: scaled(30000) });
  check((await failed.innerText()) === 'The last reply could not be made', `a failed reply reads "${await failed.innerText()}"`);
  check((await agent.locator('.agent-status-next').innerText()).includes('model'), 'a failed reply says nothing of what to do');
  await agent.locator('.error-details summary').click();
  check((await agent.locator('.error-details').innerText()).includes('生成回复失败: engine gone'), "the gateway's sentence is not behind the details");

  // The console's activity feed and the agent's last activity, worded by
  // their codes and times: the engine's sentence stays as it came, and none
  // of the console's Chinese texts shows on the English page.
  const feed = page.locator('section.persona-console ul.activity');
  const failedEntry = feed.locator('li[data-code="reply_failed"]').first();
  await failedEntry.waitFor({ timeout: scaled(30000) });
  check((await failedEntry.innerText()).includes('Reply failed Tea Bot · engine gone'), `the failed reply's entry reads "${await failedEntry.innerText()}"`);
  const feedText = await feed.innerText();
  for (const words of ['Tea Bot · the WeChat QR login succeeded', 'Tea Bot replied to a new message', 'Tea Bot · its WeChat binding went offline',
    'Tea Bot · its WeChat binding is the one in use now']) {
    check(feedText.includes(words), `the activity feed does not say "${words}":\n${feedText}`);
  }
  check(!cjk.test(feedText), `the activity feed shows the console's Chinese texts:\n${feedText}`);
  const lastActive = await agent.locator('.last-active').innerText();
  check(/^Active (just now|\d+ min ago)/.test(lastActive), `the agent's last activity reads "${lastActive}"`);

  await page.reload();
  await page.locator('section.assistant-chat-im .model-choice select').first().waitFor();
  check((await page.locator('section.assistant-chat-im').getByLabel('Model choice').inputValue()) === 'manual', 'the model choice was not kept');
  check((await page.locator('section.assistant-chat-im').getByLabel('Model name').inputValue()) === 'tiny-llama', 'the model name was not kept');
  await page.locator(`li.agent[data-agent="${agentId}"]`).getByLabel('Keep the conversation history').waitFor();
  check(await page.locator(`li.agent[data-agent="${agentId}"]`).getByLabel('Keep the conversation history').isChecked(), 'the agent setting was not kept');
  await page.locator('section.wechat-binding li.binding[data-status="active"]').waitFor();

  await page.screenshot({ path: join(artifacts, 'panel-messaging-console.png'), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(artifacts, 'panel-messaging-phone.png'), fullPage: true });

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
