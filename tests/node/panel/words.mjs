// The panel's words for what the services report: every error code the
// services give the pages (read from their headers, so that a new code
// without words fails here), the services' fixed texts and the enum values
// the pages print, in each language the panel has.
// Usage: node words.mjs <source-dir>
import * as esbuild from 'esbuild';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const [source] = process.argv.slice(2);
const built = await esbuild.build({
  stdin: {
    contents: "export * from './ui/words'; export { CallError } from './bridge/client'; export { loadTexts } from './ui/i18n';",
    resolveDir: join(source, 'webpanel/src'),
    loader: 'ts',
  },
  bundle: true,
  format: 'esm',
  write: false,
  logLevel: 'silent',
});
const w = await import('data:text/javascript;base64,' + Buffer.from(built.outputFiles[0].text).toString('base64'));
const LANGS = ['en', 'zh'];
// Each language's table is a chunk the panel fetches; here every one is in.
for (const lang of LANGS) await w.loadTexts(lang);
const failures = [];
const fail = (what) => failures.push(what);

// The codes of a header: the string constants whose names match.
function codesOf(path, pattern) {
  const text = readFileSync(join(source, path), 'utf8');
  return [...text.matchAll(pattern)].map((m) => m[1]);
}

const startCodes = codesOf('src/runtime/server/start_error.h', /kStart\w+ = "([A-Z_]+)"/g);
const meetingCodes = codesOf('src/service/meeting/store/errors.h', /kMeeting\w+ = "(meeting_[a-z_]+)"/g);
const storageCodes = codesOf('src/service/runtime/runtime_service.h', /kStorage\w+Code = "(storage_[a-z_]+)"/g);
const installCodes = codesOf('src/runtime/install.h', /kErrInstall\w+ = "(runtime_[a-z_]+)"/g);
if (startCodes.length === 0 || meetingCodes.length === 0 || storageCodes.length === 0 || installCodes.length === 0) {
  fail(`the code headers no longer read: ${startCodes.length} start, ${meetingCodes.length} meeting, ${storageCodes.length} storage, ${installCodes.length} install codes`);
}
// Codes that reach the pages from elsewhere: the agent's run errors, the
// runtime still starting, the coded refusals of the catalogue, the apps, the
// settings, the screen monitor, the keyring, the gateway's secrets and the HTTP client, a request to an
// outside server that failed on the way, and a call that reached nothing.
const otherCodes = [
  'run_error', 'RUNTIME_STARTING', 'fetch_failed', 'model_not_found', 'model_not_installed', 'model_start_failed',
  'app_not_found', 'app_not_installed', 'app_already_running', 'app_not_running', 'openrouter_api_key_not_configured',
  'invalid_request', 'invalid_request_not_found', 'invalid_request_conflict', 'http_connect_failed', 'http_timeout',
  'keyring_unavailable', 'keyring_not_found', 'canceled', 'context_canceled', 'context_deadline_exceeded',
  'download_already_running', 'repair_in_progress', 'lock_held', 'fetch_refused', 'gateway_secret_not_kept',
  'bridge_forbidden', 'bridge_key_needed', 'shell_no_such_method', 'no_local_model', 'runtime_not_found',
  'import_name_required', 'import_name_taken', 'import_type_unsupported', 'import_model_id_required',
  'import_base_url_required', 'import_base_url_invalid', 'import_base_url_needs_https', 'job_schedule_invalid',
  'job_every_invalid', 'job_cron_invalid', 'job_timezone_invalid', 'job_at_invalid', 'job_schedule_kind_unknown',
  'job_message_required', 'job_field_too_long', 'work_jobs_unavailable', 'unavailable', 'setting_unknown',
  'setting_wrong_type', 'start_option_unknown', 'monitor_sessions_full',
  'request_create_failed', 'request_send_failed', 'request_failed', 'update_package_unverified', 'update_no_signing_key',
  'account_answer_unreadable', 'account_refused',
  'local_api_unreachable',
  'workspace_path_empty', 'workspace_dir_missing', 'workspace_dir_unreadable', 'workspace_not_dir',
  'wechat_binding_missing', 'wechat_binding_token_missing',
];

// Every code has words of its own in each language, and the service's
// sentence stays behind the details, also where the code names only the
// kind of refusal (invalid_request, ...).
const RAW = 'raw service text';
// What a code without words gets: the panel's words for a failure it does not know.
const UNKNOWN = Object.fromEntries(LANGS.map((lang) => [lang, w.explainIn(new w.CallError(RAW), lang).text]));
for (const code of [...startCodes, ...meetingCodes, ...storageCodes, ...installCodes, ...otherCodes]) {
  for (const lang of LANGS) {
    const said = w.explainIn(new w.CallError(RAW, code, { role: 'summary' }), lang);
    const where = `${code} (${lang})`;
    if (!said.text.trim() || said.text === code || said.text.includes(RAW) || said.text === UNKNOWN[lang]) {
      fail(`${where}: no words of its own: "${said.text}"`);
    }
    if (!said.next.trim()) fail(`${where}: says nothing about what to do next`);
    if (/\{\w+\}/.test(said.text + said.next)) fail(`${where}: a placeholder is left: "${said.text} ${said.next}"`);
    if (lang === 'en' && w.CJK.test(said.text + said.next)) fail(`${where}: Chinese in the English words: "${said.text} ${said.next}"`);
    if (lang === 'zh' && !w.CJK.test(said.text)) fail(`${where}: the Chinese words are not Chinese: "${said.text}"`);
    if (!said.raw) fail(`${where}: the service's own text is not kept behind the details`);
  }
}

// The states the WeChat runtime marks a binding with (read from the records'
// header): each code has words and what to do next in each language; no
// code, or one without words, leaves the status to the page's other words.
const statusCodes = codesOf('src/service/gateway/state/records.h', /kWechatStatus\w+ = "(wechat_[a-z_]+)"/g);
if (statusCodes.length === 0) fail('the binding status codes no longer read');
for (const lang of LANGS) {
  for (const code of statusCodes) {
    const said = w.bindingStatusIn(code, lang);
    const where = `status ${code} (${lang})`;
    if (!said || !said.text.trim() || said.text.includes(code) || !said.next.trim()) fail(`${where}: no words of its own: ${JSON.stringify(said)}`);
    else if (lang === 'en' && w.CJK.test(said.text + said.next)) fail(`${where}: Chinese in the English words: ${JSON.stringify(said)}`);
    else if (lang === 'zh' && !w.CJK.test(said.text)) fail(`${where}: the Chinese words are not Chinese: "${said.text}"`);
  }
  for (const code of ['', 'wechat_no_such_state']) {
    if (w.bindingStatusIn(code, lang) !== null) fail(`status "${code}" (${lang}) is worded: ${JSON.stringify(w.bindingStatusIn(code, lang))}`);
  }
}

// The console's states of a persona agent (its own codes and the gateway's
// marks, read from their headers): words in each language; what to do next
// may be nothing.
const agentCodes = [
  ...codesOf('src/service/persona/records.h', /kAgentStatus\w+ = "([a-z_]+)"/g),
  ...codesOf('src/service/gateway/bridge/persona_bridge.h', /AgentStatusMark k\w+\{"([a-z_]+)"/g),
  'agent_waiting', 'agent_error', // the words of a record stored before the codes, by its tone
];
if (agentCodes.length < 6) fail(`the agent status codes no longer read: ${agentCodes.join(', ')}`);
for (const lang of LANGS) {
  for (const code of agentCodes) {
    const said = w.bindingStatusIn(code, lang);
    const where = `agent status ${code} (${lang})`;
    if (!said || !said.text.trim() || said.text.includes(code)) fail(`${where}: no words of its own: ${JSON.stringify(said)}`);
    else if (lang === 'en' && w.CJK.test(said.text + said.next)) fail(`${where}: Chinese in the English words: ${JSON.stringify(said)}`);
    else if (lang === 'zh' && !w.CJK.test(said.text)) fail(`${where}: the Chinese words are not Chinese: "${said.text}"`);
  }
}

// The persona console's activity feed by the codes of its entries (read from
// the headers: the states of an agent and the entries' own) and the fixed
// reasons beside them: words in each language naming the agent, a reason's
// words or a cause as it came after them; an entry stored before the codes,
// or with a code the panel has no words for, keeps its stored texts (null).
const activityCodes = [
  ...agentCodes.filter((code) => code !== 'agent_waiting' && code !== 'agent_error'),
  // The code of a conversation in an agent's log, which the page does not show, is left out.
  ...codesOf('src/service/persona/records.h', /kActivity(?!Reason)\w+ = "([a-z_]+)"/g).filter((code) => code !== 'conversation_recorded'),
];
const reasonCodes = [
  ...codesOf('src/service/persona/records.h', /kActivityReason\w+ = "([a-z_]+)"/g),
  ...codesOf('src/service/gateway/bridge/persona_bridge.h', /AgentReason k\w+\{"([a-z_]+)"/g),
];
if (activityCodes.length < 12 || reasonCodes.length < 4) fail(`the activity codes no longer read: ${activityCodes.join(', ')}; ${reasonCodes.join(', ')}`);
for (const lang of LANGS) {
  const plain = (said) => `${said.title} ${said.detail}`;
  for (const code of activityCodes) {
    const said = w.activityIn({ code, params: { name: 'Tea Bot' } }, lang);
    const where = `activity ${code} (${lang})`;
    if (!said || !said.title.trim() || plain(said).includes(code) || !said.detail.includes('Tea Bot')) fail(`${where}: no words of its own: ${JSON.stringify(said)}`);
    else if (/\{\w+\}/.test(plain(said))) fail(`${where}: a placeholder is left: ${JSON.stringify(said)}`);
    else if (lang === 'en' && w.CJK.test(plain(said))) fail(`${where}: Chinese in the English words: ${JSON.stringify(said)}`);
    else if (lang === 'zh' && !w.CJK.test(said.title)) fail(`${where}: the Chinese words are not Chinese: ${JSON.stringify(said)}`);
  }
  const online = w.activityIn({ code: 'agent_online', params: { name: 'Tea Bot' } }, lang)?.detail ?? '';
  for (const reason of reasonCodes) {
    const said = w.activityIn({ code: 'agent_online', params: { name: 'Tea Bot', reason } }, lang)?.detail ?? '';
    const words = said.slice(online.length);
    const where = `activity reason ${reason} (${lang})`;
    if (!said.startsWith(online + ' · ') || words.includes(reason) || !words.trim()) fail(`${where}: no words of its own: "${said}"`);
    else if (lang === 'en' && w.CJK.test(said)) fail(`${where}: Chinese in the English words: "${said}"`);
    else if (lang === 'zh' && !w.CJK.test(words)) fail(`${where}: the Chinese words are not Chinese: "${said}"`);
  }
  // A cause stays as it came; a reason without words drops out rather than show its code.
  const failed = w.activityIn({ code: 'reply_failed', params: { name: 'Tea Bot', cause: ' engine {gone} ' } }, lang);
  if (!failed || failed.detail !== 'Tea Bot · engine {gone}') fail(`a failed reply's cause (${lang}): ${JSON.stringify(failed)}`);
  const unknownReason = w.activityIn({ code: 'agent_online', params: { name: 'Tea Bot', reason: 'no_such_reason' } }, lang);
  if (unknownReason?.detail !== online) fail(`an unknown reason (${lang}) is shown: ${JSON.stringify(unknownReason)}`);
  for (const entry of [{}, { code: '' }, { code: 'no_such_activity', params: { name: 'x' } }, { code: 'constructor' }, { code: 'reason.manual' }]) {
    if (w.activityIn(entry, lang) !== null) fail(`activity ${JSON.stringify(entry)} (${lang}) is worded`);
  }
}
// An agent's last activity by the time beside the console's text, against a
// fixed now; an agent stored before the times keeps its text, the console's
// "just now" worded. [agent, language, words]
const NOW = Date.parse('2026-03-04T12:00:00Z');
const ago = (minutes) => new Date(NOW - minutes * 60000).toISOString();
const LAST_ACTIVE = [
  [{ last_active: '刚刚', last_active_at: ago(0.5) }, 'en', 'Active just now'],
  [{ last_active: '刚刚', last_active_at: ago(5) }, 'en', 'Active 5 min ago'],
  [{ last_active: '刚刚', last_active_at: ago(185) }, 'en', 'Active 3 h ago'],
  [{ last_active: '刚刚', last_active_at: ago(5) }, 'zh', '5 分钟前活跃'],
  [{ last_active: '刚刚', last_active_at: new Date(NOW + 60000).toISOString() }, 'en', 'Active just now'],
  [{ last_active: '刚刚' }, 'en', 'Active just now'],
  [{ last_active: '刚刚', last_active_at: 'not a time' }, 'zh', '刚刚活跃'],
  [{ last_active: 'yesterday' }, 'en', 'Active yesterday'],
  [{ last_active: '' }, 'en', ''],
];
for (const [agent, lang, want] of LAST_ACTIVE) {
  const said = w.lastActiveIn(agent, NOW, lang);
  if (said !== want) fail(`last active ${JSON.stringify(agent)} (${lang}) is "${said}", wanted "${want}"`);
}
const dayOld = w.lastActiveIn({ last_active: '刚刚', last_active_at: ago(3 * 24 * 60) }, NOW, 'en');
if (!/2026/.test(dayOld) || w.CJK.test(dayOld)) fail(`an activity days old reads "${dayOld}"`);

// The gateway's fixed texts by the codes beside them (read from the headers):
// words in each language for each platform, naming it where they do.
const gatewayCodes = [
  ...codesOf('src/service/gateway/state/records.h', /CodedText k\w+\{"([a-z_]+)"/g),
  ...codesOf('src/service/gateway/state/records.h', /k\w+Code = "([a-z_]+)"/g),
  ...codesOf('src/service/gateway/store/store.h', /kTokenNotKeptCode = "([a-z_]+)"/g),
];
if (gatewayCodes.length < 20) fail(`the gateway text codes no longer read: ${gatewayCodes.join(', ')}`);
for (const lang of LANGS) {
  for (const code of gatewayCodes) {
    for (const [platform, label] of [['wechat', '微信'], ['qq', 'QQ'], ['line', 'LINE']]) {
      const said = w.gatewayTextIn(code, platform, label, lang);
      const where = `gateway text ${code} of ${platform} (${lang})`;
      if (!said || !said.trim() || said.includes(code) || /\{\w+\}/.test(said)) fail(`${where}: no words of its own: ${JSON.stringify(said)}`);
      else if (lang === 'en' && w.CJK.test(said)) fail(`${where}: Chinese in the English words: "${said}"`);
      else if (lang === 'zh' && !w.CJK.test(said) && !said.includes(label)) fail(`${where}: the Chinese words are not Chinese: "${said}"`);
    }
  }
  for (const code of [undefined, '', 'qr_no_such_text', 'constructor']) {
    if (w.gatewayTextIn(code, 'wechat', '微信', lang) !== null) fail(`gateway text "${code}" (${lang}) is worded`);
  }
}
// [code, platform key, its label, a part of the English words, a part of the Chinese words]
const GATEWAY_CODED = [
  ['qr_scan_prompt', 'wechat', '微信', 'Scan the code with WeChat', '微信'],
  ['qr_scanned', 'wechat', '微信', 'confirm the login in WeChat', '微信'],
  ['qr_wechat_bound', 'wechat', '微信', 'WeChat account is bound', '微信'],
  ['qr_scan_with', 'qq', 'QQ', 'Scan the code with QQ', 'QQ'],
  ['qr_scan_with', 'line', 'LINE', 'Scan the code with LINE', 'LINE'],
  ['qr_waiting_confirm', 'wechat', '微信', 'waiting for confirmation', '已扫码'],
  ['scanned_device', 'qq', 'QQ', 'QQ device', 'QQ设备'],
  ['platform_account', 'wechat', '微信', 'WeChat account', '微信账号'],
  ['platform_bot', 'feishu', '飞书', 'Feishu bot', '飞书'],
  ['token_not_kept', 'wechat', '微信', 'token could not be kept', '重新扫码'],
  ['wechat_credential_incomplete', 'wechat', '微信', 'account ID or the token is missing', 'account_id'],
];
for (const [code, platform, label, en, zh] of GATEWAY_CODED) {
  const mine = { en: w.gatewayTextIn(code, platform, label, 'en') ?? '', zh: w.gatewayTextIn(code, platform, label, 'zh') ?? '' };
  if (!mine.en.includes(en)) fail(`${code} of ${platform} in English is "${mine.en}", wanted it to hold "${en}"`);
  if (!mine.zh.includes(zh)) fail(`${code} of ${platform} in Chinese is "${mine.zh}", wanted it to hold "${zh}"`);
}

// Fixed service texts: [service text, a part the English words keep, a part of the Chinese words].
const FIXED = [
  ['文档摘要生成中', 'No one-line summary was written.', '未写出一句话总结'],
  ['No one-line summary was written.', 'No one-line summary was written.', '未写出一句话总结'],
  ['全文摘要', 'The whole document', '全文摘要'],
  ['The whole document', 'The whole document', '全文摘要'],
  ['wechat base url is not configured (gateway.wechat_base_url)', 'WeChat bot service address', '微信'],
  // Names and labels of bindings and credentials stored before the gateway gave codes.
  ['已绑定，凭证未能保存：重启后需重新扫码绑定', 'token could not be kept', '重新扫码'],
  ['微信设备', 'WeChat device', '微信'],
  ['QQ账号', 'QQ account', 'QQ'],
  ['可连接', 'Ready to connect', '可连接'],
];
for (const [text, en, zh] of FIXED) {
  const mine = { en: w.fixedTextIn(text, 'en'), zh: w.fixedTextIn(text, 'zh') };
  if (!mine.en.includes(en)) fail(`"${text}" in English is "${mine.en}", wanted it to hold "${en}"`);
  if (w.CJK.test(mine.en)) fail(`"${text}" in English keeps Chinese: "${mine.en}"`);
  if (!mine.zh.includes(zh)) fail(`"${text}" in Chinese is "${mine.zh}", wanted it to hold "${zh}"`);
}
// A recommendation's reasons and warnings and a storage move's steps, by
// their codes (read from the headers, so that a new code without words fails
// here): words in each language with every value filled in; no code, or one
// without words, gives null.
const noteCodes = codesOf('src/score/recommend.h', /k(?:Reason|Warning)\w+ = "([a-z_]+)"/g);
const stepCodes = codesOf('src/service/runtime/runtime_service.h', /kMigrationStep\w+ = "([a-z_]+)"/g);
if (noteCodes.length === 0 || stepCodes.length === 0) fail(`the note codes no longer read: ${noteCodes.length} notes, ${stepCodes.length} steps`);
const NOTE_PARAMS = { scenario: 'chat', capability: 'text-generation', engine: 'llama.cpp' };
const COUNTS = { done: 3, total: 10 };
for (const lang of LANGS) {
  const coded = [
    ...noteCodes.map((code) => [`reason or warning ${code}`, code, w.recommendationNoteIn({ code, params: NOTE_PARAMS }, lang)]),
    ...stepCodes.map((code) => [`move step ${code}`, code, w.moveStepIn(code, COUNTS, lang)]),
  ];
  for (const [what, code, said] of coded) {
    const where = `${what} (${lang})`;
    if (!said || !said.trim() || said.includes(code)) fail(`${where}: no words of its own: ${JSON.stringify(said)}`);
    else if (/\{\w+\}/.test(said)) fail(`${where}: a placeholder is left: "${said}"`);
    else if (lang === 'en' && w.CJK.test(said)) fail(`${where}: Chinese in the English words: "${said}"`);
    else if (lang === 'zh' && !w.CJK.test(said)) fail(`${where}: the Chinese words are not Chinese: "${said}"`);
  }
  for (const code of ['', 'no_such_note']) {
    if (w.recommendationNoteIn({ code }, lang) !== null || w.moveStepIn(code, {}, lang) !== null) fail(`the code "${code}" (${lang}) is worded`);
  }
}
// [the words, a part the English words keep, a part of the Chinese words]
const NOTES = [
  [(l) => w.recommendationNoteIn({ code: 'scenario_match', params: { scenario: 'chat' } }, l), 'Made for chat', '直接匹配 chat'],
  [(l) => w.recommendationNoteIn({ code: 'scenario_capability', params: { scenario: 'asr', capability: 'speech-to-text' } }, l),
    'asr needs speech-to-text', '场景 asr 映射到能力 speech-to-text'],
  [(l) => w.recommendationNoteIn({ code: 'engine_installed', params: { engine: 'whisper-cpp' } }, l), 'Its engine whisper-cpp is installed', 'whisper-cpp'],
  [(l) => w.recommendationNoteIn({ code: 'not_installed' }, l), 'downloaded on first use', '下载'],
  [(l) => w.moveStepIn('migration_files', COUNTS, l), 'Moved 3 of 10 files', '3/10 个文件'],
  [(l) => w.moveStepIn('migration_items', { done: 1, total: 4 }, l), 'Moved 1 of 4 items', '1/4 项'],
];
for (const [said, en, zh] of NOTES) {
  if (!said('en')?.includes(en)) fail(`"${said('en')}" in English, wanted it to hold "${en}"`);
  if (!said('zh')?.includes(zh)) fail(`"${said('zh')}" in Chinese, wanted it to hold "${zh}"`);
}

// A service text the table does not know: the English panel words it rather
// than showing another script; an English one stands as the service said it.
if (w.serviceTextIn('某个未知的服务消息', 'en') !== null) fail('an unknown Chinese text is shown on the English panel');
if (w.serviceTextIn('port must be between 1 and 65535', 'en') !== 'port must be between 1 and 65535') fail('an English service text is not kept');
const unknown = w.explainIn(new w.CallError('某个未知的服务消息'), 'en');
if (w.CJK.test(unknown.text + unknown.next) || !unknown.raw) fail(`an unknown Chinese error on the English panel: ${JSON.stringify(unknown)}`);

// The sentences the services said as the headline before they had codes:
// each page now shows its words for the code in its language, never the
// sentence, which stays behind the details.
// [page, message, code, a part of the English words, a part of the Chinese words]
const CODED = [
  ['Import', 'argument 1: name is required', 'import_name_required', 'needs a name', '名称'],
  ['Import of a taken name', 'model name already exists: tiny', 'import_name_taken', 'already exists', '同名'],
  ['Jobs', 'cron: invalid every interval: time: invalid duration "10x"', 'job_schedule_invalid', 'schedule is not valid', '计划'],
  ['Summaries', 'no local model is running or installed; start one on the Models page or choose a model for this job', 'no_local_model',
    'No local model', '本地模型'],
  ['Runtimes', 'runtime not found', 'runtime_not_found', 'not known', '引擎'],
  ['Account', '请求失败: too often', 'request_failed', 'request to the server failed', '请求失败'],
  ['a page without its key', "this page needs the panel's key of this run", 'bridge_key_needed', 'key of this run', '密钥'],
];
for (const [page, message, code, en, zh] of CODED) {
  for (const lang of LANGS) {
    const said = w.explainIn(new w.CallError(message, code), lang);
    const shown = said.text + ' ' + said.next;
    if (said.code !== code || shown.includes(message) || !said.raw) fail(`${page} (${lang}) shows the service's sentence: ${JSON.stringify(said)}`);
    if (lang === 'en' && !said.text.includes(en)) fail(`${page}: "${said.text}", wanted "${en}"`);
    if (lang === 'zh' && (!said.text.includes(zh) || /\b(required|not found|invalid)\b/.test(shown))) fail(`${page} in Chinese: "${shown}"`);
  }
}
// A sentence with no code, or only the kind of refusal, is never the headline
// in either language: the kind's words, or the panel's words for an unknown failure.
for (const [message, code, want] of [['name is required', 'invalid_request', 'err.invalid_request'], ['runtime not found', '', 'words.unknown'],
  ['Repair: none', '', 'words.unknown']]) {
  for (const lang of LANGS) {
    const said = w.explainIn(new w.CallError(message, code), lang);
    if (said.text !== w.word(want, {}, lang)) fail(`"${message}" [${code}] (${lang}) is shown as "${said.text}"`);
  }
}

// A request that reached no server, and the engine download that could not
// reach the network, against one that failed for another reason.
const CASES = [
  { what: 'the browser reached no server', error: new w.CallError('Failed to fetch'), code: 'fetch_failed', offline: false },
  { what: 'no name lookup for the download', error: new w.CallError('failed to install inference engine llama.cpp: Get "https://github.com/x.zip": Could not resolve host: github.com', 'RUNTIME_INSTALL_FAILED'), code: 'RUNTIME_INSTALL_FAILED', offline: true },
  { what: 'the proxy refused the download', error: new w.CallError('failed to install inference engine llama.cpp: Failed to connect to 127.0.0.1 port 9: Connection refused', 'RUNTIME_INSTALL_FAILED'), code: 'RUNTIME_INSTALL_FAILED', offline: true },
  { what: 'a chat turn whose model start could not download its engine', error: new w.CallError('model start failed: start_model[RUNTIME_INSTALL_FAILED]: failed to install inference engine llama.cpp: Get "https://github.com/x.zip": Could not resolve host: github.com', 'run_error'), code: 'RUNTIME_INSTALL_FAILED', offline: true },
  { what: 'a damaged package', error: new w.CallError('failed to install inference engine llama.cpp: sha256 mismatch', 'RUNTIME_INSTALL_FAILED'), code: 'RUNTIME_INSTALL_FAILED', offline: false },
];
for (const c of CASES) {
  for (const lang of LANGS) {
    const said = w.explainIn(c.error, lang);
    if (said.code !== c.code || said.offline !== c.offline) fail(`${c.what} (${lang}): ${JSON.stringify(said)}`);
    if (c.offline && (said.engine !== 'llama.cpp' || !said.text.includes('llama.cpp'))) fail(`${c.what} (${lang}) does not name the engine: ${JSON.stringify(said)}`);
  }
}

// A refused connection to the program's own API, by its code (a chat or work
// turn) or inside another's text (a summary): never the network's fault.
const ownAPI = 'the program\'s own API could not be reached at http://127.0.0.1:8081/v1/chat/completions: Post "http://127.0.0.1:8081/v1/chat/completions": Couldn\'t connect to server';
for (const error of [new w.CallError(ownAPI, 'local_api_unreachable'), new w.CallError('the model wrote no summary: ' + ownAPI, 'summary_failed')]) {
  for (const lang of LANGS) {
    const said = w.explainIn(error, lang);
    if (/network|address in the settings|网络|地址/i.test(said.text + said.next) || !said.text.includes(lang === 'en' ? 'own API' : 'API')) {
      fail(`our own API unreachable (${error.code}, ${lang}): ${JSON.stringify(said)}`);
    }
  }
}

// Service and engine sentences that reach the pages: worded, with what to do
// and where, and nothing of the program's own identifiers left in the words
// (the raw text stays behind the details).
// [what, message, code, a part of the English words, a part of what to do next]
const RAW_CODE = /[a-z]+_[a-z_]+|want integer|Post "/;
const SENTENCES = [
  ['an account server that is a placeholder', '发送请求失败: Post "https://account-cn.brindell.invalid/user/code": Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn\'t connect to server', 'request_send_failed',
    'account-cn.brindell.invalid is a placeholder', 'settings file'],
  ['a real server out of reach', 'Post "https://account.example.com/login": Could not resolve host: account.example.com', '',
    'account.example.com could not be reached', 'network'],
  ['an update check that could not fetch', 'failed to fetch version info: Get "https://updates.brindell.invalid/CN/latest.json": Failed to connect to 127.0.0.1 port 9', '',
    'updates.brindell.invalid is a placeholder', 'settings file'],
  ['a server that answered badly', 'Get "https://updates.example.com/x.json": unexpected status code: 500', '', 'did not give a usable answer', 'try again'],
  ['a setting of the wrong type', 'invalid config shape: field "api.port": want integer, got string', '', '"API port" takes a whole number', 'Correct the value'],
  ['a setting out of its range', 'invalid download config: max_retries must be between 0 and 100', '', '"Retries" must be between 0 and 100', 'Correct the value'],
  ['a work setting out of its range', 'invalid work config: max_llm_calls must be between -1 and 10000', '', 'must be between -1 and 10000', 'Correct the value'],
  ['a refusal coded only by its kind', 'invalid config shape: field "download.timeout": want integer, got string', 'invalid_request', '"Timeout (seconds)" takes a whole number', 'Correct the value'],
  ['the engine\'s context overflow', 'request (1542 tokens) exceeds the available context size (512 tokens), try increasing it', 'HTTP 400',
    'longer than the context the model runs with (512 tokens)', 'Models page'],
  ['an answer the engine cut off', "the engine's stream broke off before the answer was complete: the engine: transfer closed with outstanding read data remaining", 'bad_gateway',
    'broke off before it was complete', 'Retry'],
  ['the audio check without a sound server', 'failed to start the audio check', 'meeting_audio_devices_unavailable', 'No audio devices', 'sound system'],
  ['an identifier without a sentence', 'skill_runtime_missing', '', 'Something went wrong', 'details'],
];
for (const [what, message, code, en, next] of SENTENCES) {
  for (const lang of LANGS) {
    const said = w.explainIn(new w.CallError(message, code), lang);
    const shown = said.text + ' ' + said.next;
    if (RAW_CODE.test(shown)) fail(`${what} (${lang}) shows the program's identifiers: "${shown}"`);
    if (!said.raw) fail(`${what} (${lang}): the service's own text is not kept behind the details`);
    if (lang === 'en' && (!said.text.includes(en) || !said.next.includes(next))) fail(`${what}: "${shown}", wanted "${en}" and "${next}"`);
    if (lang === 'zh' && !w.CJK.test(said.text)) fail(`${what}: the Chinese words are not Chinese: "${said.text}"`);
  }
}

// Enum values the pages print, in words.
for (const value of ['not_installed', 'uninstalled', 'installed', 'exec_command', 'apps_dir', 'running', 'error', 'not_required', 'needs_setup',
  'full', 'shell_first', 'adaptive']) {
  for (const lang of LANGS) {
    const said = w.enumWordIn(value, lang);
    if (!said || said === value || said.includes('_')) fail(`enum ${value} (${lang}) is "${said}"`);
    if (lang === 'en' && w.CJK.test(said)) fail(`enum ${value} in English is "${said}"`);
  }
}

if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log('ok');
