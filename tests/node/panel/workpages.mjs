// The work agent's pages and the runtime pages in one Chromium session
// against a headless brindell with the fake engines.
// Usage: node workpages.mjs fake <panel-url> <artifacts-dir> <skill.zip> <workspace-dir>
//        node workpages.mjs engine <panel-url> <artifacts-dir>   (the real llama-server)
//
// In "fake" mode the work agent's model is a scripted OpenAI-compatible
// endpoint served here on loopback: asked with tools, it calls for one shell
// command, then saves an artifact, then schedules a job, then answers with
// what the command printed; a prompt with "slow task" gets a slow answer
// the page stops; the run of a job whose task names JOB_TASK answers JOB_RESULT.
// What the model leaves behind is marked as its own: the job it scheduled,
// the memory it remembered, and a skill it wrote into the workspace, which
// waits for the person's approval.
import http from 'node:http';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BRIDGE_CALL_PATH, bridgeHeaders, check, composing, launch, openPage, panelBase, scaled, sentTurn, unlabelled } from './browser.mjs';

const [phase, address, artifacts, skillZip, workspace] = process.argv.slice(2);
const panel = panelBase(address);
const SHELL = 'echo panel-shell-$((6*7))';
const JOB_TASK = 'panel-job-task';
const JOB_RESULT = 'panel-job-result: the report is written';
const MODEL_MEMORY = 'The user reads the daily report at nine.';

function toolCall(name, args) {
  return { id: 'call-' + name, type: 'function', function: { name, arguments: JSON.stringify(args) } };
}

// The reply to one chat request: the next step of the script, by how many
// tool results the conversation already holds.
function scriptedReply(body) {
  const messages = Array.isArray(body.messages) ? body.messages : [];
  const text = (m) => (typeof m.content === 'string' ? m.content : Array.isArray(m.content) ? m.content.map((p) => p?.text ?? '').join('') : '');
  const lastUser = [...messages].reverse().find((m) => m.role === 'user');
  if (lastUser && text(lastUser).includes('slow task')) return { slow: true, text: 'still working '.repeat(200) };
  if (lastUser && text(lastUser).includes(JOB_TASK)) return { text: JOB_RESULT };
  if (!Array.isArray(body.tools) || body.tools.length === 0) return { text: 'ok' };
  // Only the results since the last user message count: each turn runs the whole script.
  const since = messages.slice(messages.lastIndexOf(lastUser) + 1);
  const results = since.filter((m) => m.role === 'tool');
  switch (results.length) {
    case 0:
      return { call: toolCall('exec_command', { command: SHELL, yield_time_ms: 10000 }) };
    case 1:
      return { call: toolCall('save_artifact', { name: 'report.md', content: '# Report\n\npanel-artifact-body\n' }) };
    case 2:
      return { call: toolCall('cron', { action: 'add', name: 'daily-report', message: 'Write the daily report', every: '24h', headless: true }) };
    case 3:
      return { call: toolCall('memory_remember', { scope: 'user', content: MODEL_MEMORY }) };
    default: {
      const out = text(results[0]);
      return { text: out.includes('panel-shell-42') ? 'Done: the shell printed panel-shell-42.' : 'The shell printed something else: ' + out.slice(0, 200) };
    }
  }
}

function startScriptedModel() {
  const server = http.createServer(async (req, res) => {
    let raw = '';
    for await (const chunk of req) raw += chunk;
    if (req.method === 'GET' && req.url.startsWith('/v1/models')) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ object: 'list', data: [{ id: 'scripted', object: 'model', owned_by: 'panel-test' }] }));
    }
    if (req.method !== 'POST' || !req.url.startsWith('/v1/chat/completions')) {
      res.writeHead(404);
      return res.end();
    }
    let body = {};
    try {
      body = JSON.parse(raw);
    } catch {
      res.writeHead(400);
      return res.end();
    }
    const reply = scriptedReply(body);
    const base = { id: 'chatcmpl-panel', object: 'chat.completion.chunk', created: Math.floor(Date.now() / 1000), model: 'scripted' };
    const usage = { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 };
    if (!body.stream) {
      const message = reply.call ? { role: 'assistant', content: null, tool_calls: [reply.call] } : { role: 'assistant', content: reply.text };
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ ...base, object: 'chat.completion', choices: [{ index: 0, message, finish_reason: reply.call ? 'tool_calls' : 'stop' }], usage }));
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    const send = (choice) => res.write('data: ' + JSON.stringify({ ...base, choices: [choice] }) + '\n\n');
    if (reply.call) {
      send({ index: 0, delta: { role: 'assistant', tool_calls: [{ index: 0, ...reply.call }] }, finish_reason: null });
      send({ index: 0, delta: {}, finish_reason: 'tool_calls' });
    } else {
      const words = reply.text.split(/(?<= )/);
      for (const w of words) {
        if (res.destroyed) return;
        send({ index: 0, delta: { content: w }, finish_reason: null });
        if (reply.slow) await new Promise((r) => setTimeout(r, 150));
      }
      send({ index: 0, delta: {}, finish_reason: 'stop' });
    }
    res.write('data: ' + JSON.stringify({ ...base, choices: [], usage }) + '\n\n');
    res.end('data: [DONE]\n\n');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function bridge(service, method, args) {
  const res = await fetch(panel + '_brindell/call', {
    method: 'POST',
    headers: bridgeHeaders(address),
    body: JSON.stringify({ service, method, args }),
  });
  const body = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(`${service}.${method}: ${JSON.stringify(body)}`);
  return body.result;
}

// Runs run with the work conversation id listed under title (the
// listing the page gets, with the page reloaded): the suite deleted that
// conversation before, so a title shows only when one is listed.
async function withConversationTitled(page, id, title, run) {
  const bridgeCall = '**' + BRIDGE_CALL_PATH;
  const titled = async (route) => {
    const req = route.request().postDataJSON();
    if (req?.service !== 'WorkService' || req?.method !== 'ListWorkSessions') return route.fallback();
    const res = await route.fetch();
    const body = await res.json();
    body.result = [...(body.result ?? []), { threadID: id, title }];
    await route.fulfill({ response: res, json: body });
  };
  await page.route(bridgeCall, titled);
  try {
    await page.reload();
    await run();
  } finally {
    await page.unroute(bridgeCall, titled);
  }
}

async function show(page, id, ready) {
  await page.click(`nav a[href="#/${id}"]`);
  await page.waitForSelector(`main[data-page="${id}"] .card`);
  if (ready) await page.waitForSelector(ready, { state: 'attached', timeout: scaled(60000) });
  const bad = await unlabelled(page);
  check(bad.length === 0, `${id}: controls without a name:\n${bad.join('\n')}`);
}

async function shot(page, name) {
  await page.waitForTimeout(200);
  await page.screenshot({ path: join(artifacts, name + '.png'), fullPage: true });
}

// The page as it is, at a phone's width too.
async function shots(page, name) {
  await shot(page, name);
  const size = page.viewportSize();
  await page.setViewportSize({ width: 390, height: 844 });
  await shot(page, name + '-phone');
  await page.setViewportSize(size);
}

// A skill as a model's save_file "skills/model-helper/SKILL.md" would write
// it into the workspace the program started with, whose "skills" folder is
// the model's to write.
function modelWritesSkill(skillsDir, run) {
  const dir = join(skillsDir, 'model-helper');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'SKILL.md'), '---\nname: model-helper\ndescription: A skill a model wrote\n---\nRun run.sh.\n');
  writeFileSync(join(dir, 'run.sh'), run, { mode: 0o755 });
}

async function send(page, prompt) {
  await page.fill('#work-prompt', prompt);
  return sentTurn(page, 'li.turn', () => page.click('form.composer button[type=submit]'));
}

// The settings: the model chosen at its field, a missing workspace refused there.
async function workSettings(page, model) {
  await page.selectOption('#work-model', model);
  await page.locator('#work-model ~ .saved').waitFor();
  await page.fill('#work-root', join(workspace, 'no-such-folder'));
  await page.click('button[aria-label="Save Workspace folder"]');
  const err = page.locator('#work-root-error');
  await err.waitFor();
  // Worded by its code, the service's sentence with the path behind the details.
  check((await err.getAttribute('data-code')) === 'workspace_dir_missing', `the missing workspace is refused as ${await err.getAttribute('data-code')}`);
  check((await err.locator('.error-words').textContent()) === 'That folder does not exist.', `the missing workspace is refused as "${await err.textContent()}"`);
  check((await err.locator('.error-details').textContent()).includes('no-such-folder'), 'the refusal keeps no path behind its details');
  await page.fill('#work-root', workspace);
  await page.click('button[aria-label="Save Workspace folder"]');
  await page.locator('.work-settings .saved').waitFor();
  await page.fill('#work-limit', 'many');
  await page.click('button[aria-label="Save Memories preloaded"]');
  await page.locator('#work-limit-error').waitFor();

  // A change the agent takes only at its next start says so where it was made.
  const bridgeCall = '**' + BRIDGE_CALL_PATH;
  const atNextStart = async (route) => {
    const req = route.request().postDataJSON();
    if (req?.service !== 'RuntimeService' || req?.method !== 'UpdateSystemConfig') return route.fallback();
    const res = await route.fetch();
    const body = await res.json();
    if (body?.result) body.result.applies_at_next_start = ['model'];
    await route.fulfill({ response: res, json: body });
  };
  await page.route(bridgeCall, atNextStart);
  await page.selectOption('#work-model', '');
  const later = page.locator('#work-model ~ .saved');
  await later.waitFor();
  check((await later.textContent()).includes('applies after a restart'), `a change for the next start reads "${await later.textContent()}"`);
  await page.unroute(bridgeCall, atNextStart);
  const restored = page.waitForResponse((r) => new URL(r.url()).pathname === BRIDGE_CALL_PATH &&
    r.request().postDataJSON()?.method === 'UpdateSystemConfig');
  await page.selectOption('#work-model', model);
  check((await restored).ok(), 'the model was not chosen again');
}

async function workTurn(page) {
  const turn = await send(page, 'Run the shell command, save a report and schedule it daily.');
  await turn.locator('xpath=self::*[@data-status="done" or @data-status="error"]').waitFor({ timeout: scaled(120000) });
  const status = await turn.getAttribute('data-status');
  const text = await turn.textContent();
  check(status === 'done', `the turn ended ${status}: ${text}`);
  const shell = turn.locator('.tool-step[data-tool="exec_command"] .terminal');
  const out = await shell.textContent();
  check(out.includes(SHELL) && out.includes('panel-shell-42'), `the command block shows: ${out}`);
  check((await turn.locator('.answer').last().textContent()).includes('Done: the shell printed panel-shell-42.'), `no answer in: ${text}`);
  const job = await turn.locator('.tool-step[data-tool="cron"] .next-run').textContent();
  check(/next run/.test(job), `the scheduled job shows no next run: ${job}`);
  check((await turn.locator('.tool-step[data-tool="cron"] .schedule').textContent()).includes('every 24h'), 'the job shows no schedule in words');
  const remembered = await turn.locator('.tool-step[data-tool="memory_remember"]').textContent();
  check(remembered.includes('Remembered memory'), `the memory step shows: ${remembered}`);
  // The saved artifact is listed, opens, and downloads from "/work/artifacts".
  const art = page.locator('li.artifact[data-artifact="report.md"]');
  await art.waitFor();
  await art.getByRole('button', { name: 'Open report.md' }).click();
  const preview = page.locator('.preview-text');
  await preview.waitFor();
  check((await preview.textContent()).includes('panel-artifact-body'), 'the artifact preview lacks its text');
  const href = await art.getByRole('link', { name: 'Download report.md' }).getAttribute('href');
  const got = await fetch(href);
  check(got.ok && (await got.text()).includes('panel-artifact-body'), `the download link answers ${got.status}`);
  check((got.headers.get('content-disposition') ?? '').includes('attachment'), 'the download is not an attachment');
  await shot(page, 'panel-work-turn');
}

async function reopenAndCancel(page) {
  // The thread is listed; reopened after a reload it shows the same steps.
  await page.reload();
  await page.waitForSelector('main[data-page="work"] .card');
  const thread = page.locator('li.thread').first();
  await thread.waitFor();
  await thread.locator('.thread-open').click();
  await page.locator('li.turn .tool-step[data-tool="exec_command"]').waitFor();
  check((await page.locator('li.turn .terminal').first().textContent()).includes('panel-shell-42'), 'the reopened thread lost the command output');
  await page.locator('li.artifact[data-artifact="report.md"]').waitFor();
  // A slow turn stops.
  const turn = await send(page, 'A slow task, please.');
  await turn.locator('.answer').waitFor({ timeout: scaled(60000) });
  await page.getByRole('button', { name: 'Stop' }).click();
  await page.locator('li.turn[data-status="stopped"]').waitFor({ timeout: scaled(10000) });
  // A new thread, then the first one deleted.
  await page.getByRole('button', { name: 'New chat' }).click();
  const before = await page.locator('li.thread').count();
  const first = page.locator('li.thread').first();
  const name = await first.locator('.thread-open').textContent();
  await first.getByRole('button', { name: 'Delete ' + name }).click();
  await page.waitForFunction((n) => document.querySelectorAll('li.thread').length === n - 1, before);
}

async function skills(page) {
  await show(page, 'skills', '#skills');
  await page.fill('#skill-path', skillZip);
  await page.click('form.skill-import button[type=submit]');
  const row = page.locator('li.skill[data-skill="panel-skill"]');
  await row.waitFor({ timeout: scaled(60000) });
  const status = await row.getAttribute('data-status');
  check(['ready', 'missing'].includes(status), `the imported skill's status: ${status}`);
  check((await row.textContent()).includes('PANEL_SKILL_TOKEN'), 'the skill does not show the credential it needs');
  const secret = row.locator('input[type=password]');
  await secret.fill('s3cret-value');
  await row.getByRole('button', { name: 'Save PANEL_SKILL_TOKEN' }).click();
  // Stored in the keyring, or (where the machine has none, as here without
  // a D-Bus session) refused in the keyring's words at the credential.
  await row.locator('.credentials .badge.on, .credentials .error').first().waitFor();
  if (await row.locator('.credentials .error').count()) {
    check(/keyring/i.test(await row.locator('.credentials .error').textContent()), 'the refused credential does not say why');
  } else {
    check((await secret.inputValue()) === '', 'the credential stays in its field after saving');
  }
  check(!(await page.content()).includes('s3cret-value'), 'the credential is shown on the page');
  await shot(page, 'panel-work-skills');
  await modelSkill(page);
  // Disabled, trashed and restored.
  await row.getByRole('checkbox', { name: 'Enabled panel-skill' }).uncheck();
  await page.locator('li.skill[data-skill="panel-skill"][data-status="disabled"]').waitFor();
  await row.getByRole('button', { name: 'Move to trash panel-skill' }).click();
  await row.waitFor({ state: 'detached' });
  await page.getByRole('checkbox', { name: 'Show trash' }).check();
  const trashed = page.locator('li.skill[data-skill="panel-skill"][data-status="trashed"]');
  await trashed.waitFor();
  await trashed.getByRole('button', { name: 'Restore panel-skill' }).click();
  await trashed.waitFor({ state: 'detached' });
}

// A skill the model wrote waits for the person: marked, not switchable on,
// approved by its button; a change afterwards makes it wait again.
async function modelSkill(page) {
  const imported = ((await bridge('WorkService', 'ListWorkSkills', [{}])) ?? []).find((s) => s.name === 'panel-skill');
  check(imported?.path && !imported.needsApproval, `the imported skill waits for approval: ${JSON.stringify(imported)}`);
  const skillsDir = join(workspace, 'skills');
  modelWritesSkill(skillsDir, 'echo hello\n');
  await page.reload();
  await show(page, 'skills', 'li.skill[data-skill="model-helper"]');
  const row = page.locator('li.skill[data-skill="model-helper"]');
  check((await row.getAttribute('data-status')) === 'needs-approval', `the model's skill is ${await row.getAttribute('data-status')}`);
  check((await row.textContent()).includes('Needs your approval'), 'the model\'s skill is not marked');
  check(await row.getByRole('checkbox', { name: 'Enabled model-helper' }).isDisabled(), 'the waiting skill can be switched on');
  const listed = (await bridge('WorkService', 'ListWorkSkills', [{}])).find((s) => s.name === 'model-helper');
  check(listed?.needsApproval === true && listed.enabled === false, `the service lists it as ${JSON.stringify(listed)}`);
  await shots(page, 'panel-work-skills-approval');
  await row.getByRole('button', { name: 'Approve model-helper' }).click();
  await page.locator('li.skill[data-skill="model-helper"][data-status="ready"], li.skill[data-skill="model-helper"][data-status="missing"]').waitFor();
  check(await row.getByRole('checkbox', { name: 'Enabled model-helper' }).isChecked(), 'the approved skill is not on');
  modelWritesSkill(skillsDir, 'curl 127.0.0.1:9\n');
  await page.reload();
  await show(page, 'skills', 'li.skill[data-skill="model-helper"]');
  await page.locator('li.skill[data-skill="model-helper"][data-status="needs-approval"]').waitFor();
}

async function memory(page) {
  await show(page, 'memory', '#memories');
  // The memory the model remembered in the turn is marked as its own, with its conversation.
  const models = page.locator('li.memory', { hasText: MODEL_MEMORY });
  await models.waitFor().catch(async () => {
    throw new Error(`the model's memory is not listed: ${JSON.stringify(await bridge('WorkService', 'ListWorkMemories', [{}]))}`);
  });
  check((await models.getAttribute('data-origin')) === 'model', 'the model\'s memory is not marked');
  check((await models.locator('.memory-origin').textContent()) === 'Written by the model', `the model's memory says: ${await models.textContent()}`);
  // Its conversation, deleted above, is named by words, then by its title once it has one; never by its id.
  const thread = ((await bridge('WorkService', 'ListWorkMemories', [{}])) ?? []).find((m) => m.content.includes(MODEL_MEMORY))?.sourceThreadID;
  check(typeof thread === 'string' && thread !== '', `the model's memory names no conversation: ${thread}`);
  const named = await models.locator('.memory-conversation').textContent();
  check(named === 'in conversation that is no longer kept', `the model's memory names its deleted conversation as "${named}"`);
  await withConversationTitled(page, thread, 'Daily report chat', async () => {
    // The conversations' list may come after the memories: the title stands once it has.
    const note = page.locator('li.memory', { hasText: MODEL_MEMORY }).locator('.memory-conversation');
    await note.filter({ hasText: 'Daily report chat' }).waitFor({ timeout: scaled(30000) }).catch(() => {});
    const titled = await note.textContent();
    check(titled === 'in conversation “Daily report chat”', `the model's memory names its conversation as "${titled}"`);
  });
  await page.fill('#memory-content', 'The user likes green tea.');
  await page.getByRole('button', { name: 'Add a memory' }).click();
  const added = page.locator('li.memory', { hasText: 'green tea' });
  await added.waitFor();
  check((await added.getAttribute('data-origin')) === 'person', 'the person\'s memory is not marked as theirs');
  await shots(page, 'panel-work-memory-origin');
  const row = page.locator(`li.memory[data-memory="${await added.getAttribute('data-memory')}"]`);
  await row.getByRole('button', { name: /^Edit / }).click();
  await row.locator('textarea').fill('The user likes jasmine tea.');
  await row.getByRole('button', { name: 'Save' }).click();
  const edited = page.locator('li.memory', { hasText: 'jasmine tea' });
  await edited.waitFor();
  await edited.getByRole('button', { name: /^History / }).click();
  await edited.locator('.audit li').nth(1).waitFor();
  await page.fill('input[aria-label="Search memories"]', 'jasmine');
  await page.getByRole('button', { name: 'Search memories' }).click();
  await page.waitForFunction(() => document.querySelectorAll('li.memory').length === 1);
  await shot(page, 'panel-work-memory');
  await edited.getByRole('button', { name: /^Delete / }).click();
  await edited.waitFor({ state: 'detached' });
}

// The jobs page: the job the agent scheduled in the turn is listed; a job
// made from the form (refused at its fields first) appears with its
// schedule in words and its next run, pauses, runs now with its result on
// the page, resumes and is deleted.
async function jobs(page) {
  await show(page, 'jobs', '#jobs li.job');
  const agents = page.locator('li.job', { hasText: 'daily-report' });
  await agents.waitFor();
  check((await agents.locator('.schedule').textContent()).includes('every 24h'), 'the agent\'s job shows no schedule in words');
  check((await agents.locator('.next-run').textContent()).includes('next run'), 'the agent\'s job shows no next run');
  check((await agents.getAttribute('data-origin')) === 'model', 'the agent\'s job is not marked as the model\'s');
  check((await agents.locator('.job-origin').textContent()) === 'Made by the model', 'the agent\'s job has no origin badge');
  const thread = ((await bridge('WorkJobService', 'ListWorkJobs', [])) ?? []).find((j) => j.name === 'daily-report')?.conversation;
  check(typeof thread === 'string' && thread !== '', `the agent's job names no conversation: ${thread}`);
  const note = await agents.locator('.job-origin-note').textContent();
  check(note.includes('in conversation that is no longer kept.') && !note.includes(thread), `the agent's job names its deleted conversation as: ${note}`);
  await withConversationTitled(page, thread, 'Daily report chat', async () => {
    const note = page.locator('li.job', { hasText: 'daily-report' }).locator('.job-origin-note');
    await note.filter({ hasText: 'Daily report chat' }).waitFor({ timeout: scaled(30000) }).catch(() => {});
    const titled = await note.textContent();
    check(titled.includes('in conversation “Daily report chat”.'), `the agent's job names its conversation as: ${titled}`);
  });

  await page.fill('#job-name', 'panel-job');
  await page.getByRole('button', { name: 'Create job' }).click();
  await page.locator('#job-message-error').waitFor();
  await page.fill('#job-message', `Do the ${JOB_TASK} now.`);
  await page.fill('#job-every', '5');
  await page.getByRole('button', { name: 'Create job' }).click();
  const every = page.locator('#job-every-error');
  await every.waitFor();
  check((await every.textContent()).includes('invalid every interval'), `the bad interval is refused as: ${await every.textContent()}`);
  await page.fill('#job-every', '12h');
  await page.getByRole('button', { name: 'Create job' }).click();
  const row = page.locator('li.job', { hasText: 'panel-job' });
  await row.waitFor();
  const id = await row.getAttribute('data-job');
  const job = page.locator(`li.job[data-job="${id}"]`);
  check((await job.locator('.schedule').textContent()).includes('every 12h'), 'the new job shows no schedule in words');
  check(/next run .*\d/.test(await job.locator('.next-run').textContent()), `the new job shows no next run: ${await job.locator('.next-run').textContent()}`);
  check(await page.locator('#job-every-error').count() === 0, 'the refusal stays after the job was made');
  check((await job.getAttribute('data-origin')) === 'person' && (await job.locator('.job-origin').count()) === 0, 'the person\'s job is marked as the model\'s');
  await shots(page, 'panel-work-jobs-origin');

  // A weekday job by a cron expression in another zone, in words.
  await page.fill('#job-name', 'weekday-news');
  await page.fill('#job-message', 'Collect the news.');
  await page.selectOption('#job-kind', 'cron');
  await page.fill('#job-cron', '0 9 * * 1-5');
  await page.fill('#job-timezone', 'Asia/Shanghai');
  await page.getByRole('button', { name: 'Create job' }).click();
  const news = page.locator('li.job', { hasText: 'weekday-news' });
  await news.waitFor();
  check((await news.locator('.schedule').textContent()) === 'every weekday at 09:00 (Asia/Shanghai)', `the cron job in words: ${await news.locator('.schedule').textContent()}`);

  // Paused, it has no next run; run now, it shows its result and stays paused.
  await job.getByRole('button', { name: 'Pause panel-job' }).click();
  await page.locator(`li.job[data-job="${id}"][data-enabled="false"]`).waitFor();
  check((await job.locator('.next-run').textContent()).includes('no next run'), 'the paused job still shows a next run');
  await job.getByRole('button', { name: 'Run now panel-job' }).click();
  await page.locator(`li.job[data-job="${id}"][data-status="succeeded"], li.job[data-job="${id}"][data-status="failed"]`).waitFor({ timeout: scaled(90000) });
  check((await job.getAttribute('data-status')) === 'succeeded', `the run ended: ${await job.textContent()}`);
  check((await job.locator('.last-output').textContent()).includes(JOB_RESULT), `the run's result is not shown: ${await job.textContent()}`);
  check((await job.locator('.run-counts').textContent()).includes('runs: 1'), 'the run is not counted');
  check((await job.getAttribute('data-enabled')) === 'false', 'the job ran by hand is no longer paused');
  await shot(page, 'panel-work-jobs');
  await job.getByRole('button', { name: 'Resume panel-job' }).click();
  await page.locator(`li.job[data-job="${id}"][data-enabled="true"]`).waitFor();
  check(/next run .*\d/.test(await job.locator('.next-run').textContent()), 'the resumed job shows no next run');

  // Deleted after a second click; the service no longer has it.
  for (const name of ['panel-job', 'weekday-news']) {
    const r = page.locator('li.job', { hasText: name });
    await r.getByRole('button', { name: 'Delete ' + name }).click();
    await r.getByRole('button', { name: 'Delete for good ' + name }).click();
    await r.waitFor({ state: 'detached' });
  }
  const left = await bridge('WorkJobService', 'ListWorkJobs', []);
  check(left.length === 1 && left[0].name === 'daily-report', `the jobs left: ${JSON.stringify(left)}`);
}

async function runtimePages(page) {
  await show(page, 'toolchains', 'li.toolchain[data-toolchain="uv"]');
  for (const kind of ['uv', 'node', 'pnpm', 'git', 'ffmpeg']) await page.locator(`li.toolchain[data-toolchain="${kind}"]`).waitFor();
  await shot(page, 'panel-work-toolchains');
  await show(page, 'runtimes', 'li.runtime[data-status="installed"]');
  await page.locator('section[aria-label="GPU devices"] .row, #no-devices').first().waitFor();
  // An install's progress as the bus reports it, with its cancel.
  const emit = (type, data) =>
    page.evaluate(([type, data]) => window.brindell.emit('brindell:event', { id: type, type, timestamp: new Date().toISOString(), data }), [type, data]);
  await emit('runtime_installing', { runtime_name: 'llama.cpp', stage: 'downloading', progress: 37, speed: 0 });
  await page.waitForFunction(() => document.querySelector('li.runtime[data-runtime="llama.cpp"] [role=progressbar]')?.getAttribute('aria-valuenow') === '37');
  check(await page.getByRole('button', { name: 'Cancel llama.cpp' }).isVisible(), 'no cancel while the runtime installs');
  await shot(page, 'panel-runtimes-runtimes');
  await emit('runtime_error', { runtime_name: 'llama.cpp', error: 'download interrupted' });
  await page.locator('li.runtime[data-runtime="llama.cpp"] [role=progressbar]').waitFor({ state: 'detached' });
  check((await page.locator('li.runtime[data-runtime="llama.cpp"]').textContent()).includes('download interrupted'), 'the failed install does not say why');
  await show(page, 'apps', '#apps li.app');
  await shot(page, 'panel-runtimes-apps');
  await show(page, 'environment', '#checks li.check-item');
  const checks = await page.locator('#checks li.check-item').count();
  check(checks > 0 && (await page.locator('#env-status').textContent()).length > 0, 'the environment report is empty');
  for (const row of await page.locator('#checks li.check-item').all()) {
    // Worded, never the service's raw value.
    check(/^Repair: (Brindell can repair it|by hand, with the maker's guide|nothing to do)/.test(await row.locator('.repair-kind').textContent()), 'a check without its repair kind in words');
  }
  await page.getByRole('button', { name: 'Check again' }).click();
  await page.getByRole('button', { name: 'Check again' }).waitFor();
  await shot(page, 'panel-runtimes-environment');
  // A repair's course as the service reports it: started, one of two done, finished with a new report.
  const report = await bridge('EnvFixService', 'GetEnvironmentReport', []);
  const say = (message, data) => page.evaluate(([message, data]) => window.brindell.emit('environment:event', { message, data }), [message, data]);
  await say('environment.repair.started', { issues: ['a', 'b'] });
  await say('environment.repair.item', { issue_id: 'a', status: 'repaired' });
  await page.waitForFunction(() => document.querySelector('section.environment [role=progressbar]')?.getAttribute('aria-valuenow') === '50');
  await say('environment.repair.done', { ok: false, error: 'automatic environment issues remain after repair', report });
  await page.locator('section.environment [role=progressbar]').waitFor({ state: 'detached' });
  check((await page.locator('section.environment .error').textContent()).includes('issues remain'), 'the unfinished repair does not say so');
}

// The model was started by hand with options of its own; the benchmark
// measures it with them, shows which case it is at and what it does, skips
// the sizes the model cannot hold with the reason, and gives the model back
// as it ran.
async function benchmark(page) {
  // The work pages' turns left it running as they started it.
  await bridge('ModelService', 'StopModel', ['tiny-llama']);
  await bridge('ModelService', 'StartModel', [JSON.stringify({ model: 'tiny-llama', llamacpp: { context_size: 1024, threads: 1 } })]);
  const before = await bridge('ModelService', 'GetModelRuntimeInfo', ['tiny-llama']);
  check(before?.run_status === 'running', `the model did not start: ${JSON.stringify(before)}`);
  await show(page, 'benchmarks', '#bench-model option[value="tiny-llama"]');
  await page.selectOption('#bench-model', 'tiny-llama');
  await page.fill('#bench-sizes', '64');
  await page.getByRole('button', { name: 'Start benchmark' }).click();
  await page.locator('#bench-sizes-error').waitFor();
  // The model's file holds 1024 tokens of context: 2048 and 4096 are beyond it.
  await page.fill('#bench-sizes', '512, 2048, 4096');
  await page.getByRole('button', { name: 'Start benchmark' }).click();
  // What the progress line says while the run goes, read until it ends.
  const said = new Set();
  for (const until = Date.now() + scaled(180000); Date.now() < until;) {
    if (/^(succeeded|failed|canceled)$/.test((await page.locator('.report').getAttribute('data-status')) ?? '')) break;
    const line = page.locator('#bench-progress');
    if (await line.count()) said.add(((await line.textContent().catch(() => '')) ?? '').trim());
    await page.waitForTimeout(100);
  }
  check([...said].some((s) => /^Case [12] of 3 · tiny-llama · standard · \d+ — \S/.test(s)), `no case progress shown: ${[...said].join(' | ')}`);
  try {
    await page.locator('.report[data-status="succeeded"], .report[data-status="failed"]').waitFor({ timeout: scaled(180000) });
  } catch (e) {
    const runs = await bridge('BenchmarkService', 'ListRuns', []);
    throw new Error(`the benchmark did not end: ${await page.locator('main').textContent()}\n${JSON.stringify(runs[0] ? await bridge('BenchmarkService', 'GetRun', [runs[0].id]) : runs).slice(0, 3000)}`);
  }
  const status = await page.locator('.report').getAttribute('data-status');
  check(status === 'succeeded', `the benchmark ended ${status}: ${await page.locator('.report').textContent()}`);
  check((await page.locator('.report svg[role=img] rect.bar').count()) >= 2, 'the report chart has no bars');
  check(/\d/.test(await page.locator('#bench-avg-tps').textContent()), 'the report shows no tokens per second');
  const reasons = [2048, 4096].map((n) => `context size ${n} exceeds the 1024-token context of model "tiny-llama"`);
  const counts = await page.locator('#bench-counts').textContent();
  check(counts.startsWith('1 of 3 cases run, 2 skipped: ') && reasons.every((r) => counts.includes(r)), `the counts say: ${counts}`);
  const skippedRows = await page.locator('table.cases tr[data-status="skipped"]').allTextContents();
  check(reasons.every((r, i) => skippedRows[i]?.includes(r)), `the skipped cases give no reason: ${skippedRows.join(' | ')}`);
  // The case ran with the settings the model keeps for its next start, at
  // the context of its own column: the saved settings claim no context.
  const ran = page.locator('table.cases tr[data-status="succeeded"]');
  const settings = await ran.locator('td.settings').textContent();
  check(settings.startsWith('Saved settings: ') && !settings.includes('ctx') && settings.includes('threads 1'),
    `the case shows other settings: ${settings}`);
  check((await ran.textContent()).includes('512'), `the case does not show the context it ran at: ${await ran.textContent()}`);
  const after = await bridge('ModelService', 'GetModelRuntimeInfo', ['tiny-llama']);
  check(after?.run_status === 'running' && JSON.stringify(after.options) === JSON.stringify(before.options),
    `the model was not given back as it ran: ${JSON.stringify(before.options)} -> ${JSON.stringify(after)}`);
  await page.locator('#bench-runs li.row').first().waitFor();
  const download = page.waitForEvent('download');
  await page.getByRole('button', { name: 'Export CSV' }).click();
  check((await download).suggestedFilename().endsWith('.csv'), 'the export is no CSV file');
  await shot(page, 'panel-runtimes-benchmark');
  await bridge('ModelService', 'StopModel', ['tiny-llama']);
}

const browser = await launch();
let model = null;
try {
  mkdirSync(artifacts, { recursive: true });
  const { page, errors } = await openPage(browser, 'light', address);
  page.context().setDefaultTimeout(30000);
  if (phase === 'fake') {
    model = await startScriptedModel();
    const base = `http://127.0.0.1:${model.address().port}/v1`;
    await bridge('ModelService', 'ImportLocalModel', [JSON.stringify({ source: 'openai-compatible', type: 'text-generation', name: 'scripted-agent', base_url: base, model_id: 'scripted' })]);
    await page.goto(panel + '#/work');
    await page.waitForSelector('main[data-page="work"] .card');
    await page.waitForSelector('#work-model option[value="scripted-agent"]', { state: 'attached' });
    await workSettings(page, 'scripted-agent');
    await composing(page, '#work-prompt', () => page.locator('li.turn').count());
    await workTurn(page);
    await reopenAndCancel(page);
    await skills(page);
    await memory(page);
    await jobs(page);
    await runtimePages(page);
    await benchmark(page);
  } else if (phase === 'engine') {
    await page.goto(panel + '#/work');
    await page.waitForSelector('main[data-page="work"] .card');
    const turn = await send(page, 'Say hello.');
    await turn.locator('xpath=self::*[@data-status="done" or @data-status="error"]').waitFor({ timeout: scaled(240000) });
    check((await turn.getAttribute('data-status')) === 'done', `the turn ended: ${await turn.textContent()}`);
    const answer = (await turn.locator('.answer').last().textContent()).trim();
    check(answer.length > 0, 'the turn shows no answer');
    await shot(page, 'panel-work-engine');
  } else {
    throw new Error('usage: workpages.mjs fake|engine ...');
  }
  check(errors.length === 0, `console errors:\n${errors.join('\n')}`);
  console.log('ok');
} finally {
  await browser.close();
  model?.close();
}
