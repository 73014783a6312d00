// What a failed call, a fixed service text or an enum value means, in the
// panel's own words. The services keep their codes and their fixed texts
// (some of them Chinese by design); every page shows them through here, and
// the raw text stays behind a "details" toggle (ErrorNote).
import { CallError } from '../bridge/client';
import type { RecommendationNote } from '../bridge/records';
import { Lang, lang, TextKey, texts } from './i18n';
import type { enWords } from './texts-words';

export type { Lang };
type WordKey = keyof typeof enWords;

// The role names a meeting error fills into its words: a few, kept here so
// that the language not shown stays out of the first bundle with its tables.
const roleWords: Record<Lang, Record<string, string>> = {
  en: { asr: 'speech-recognition', summary: 'notes' },
  zh: { asr: '语音识别', summary: '纪要' },
};

function fill(text: string, params: Record<string, string>): string {
  for (const [k, v] of Object.entries(params)) text = text.split('{' + k + '}').join(v);
  return text;
}

export function word(key: WordKey, params: Record<string, string> = {}, language: Lang = lang): string {
  return fill(texts(language)[key], params);
}

// True for any character of the CJK scripts (ideographs, kana, hangul, CJK punctuation and full-width forms).
export const CJK = /[\u3000-\u303f\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uac00-\ud7af\uf900-\ufaff\uff00-\uffef]/;


// True iff the language's table has words under key (both tables have the same keys).
function hasWords(key: string, language: Lang = lang): boolean {
  return Object.prototype.hasOwnProperty.call(texts(language), key);
}

// The browser's words for a request that reached no server.
const FETCH_FAILED = /^(Failed to fetch|NetworkError when attempting to fetch resource\.?|Load failed|TypeError: Failed to fetch)$/;

// A download that failed before any byte came: no name lookup, no route, no connection.
const NETWORK_DOWN = /Could not resolve|Couldn't resolve|resolve host|Name or service not known|Temporary failure in name resolution|Network is unreachable|No route to host|Connection refused|Couldn't connect|Failed to connect|timed out|Timeout was reached|http_connect_failed|http_timeout/i;

// A call of the program's own API that found nothing listening (a port
// being moved, a restart): the service's code and its sentence. No network
// and no address of the person's is to blame, so the words name neither.
const OWN_API_CODE = 'local_api_unreachable';
const OWN_API = /the program's own API could not be reached/;
const ownAPIWords: Record<Lang, { text: string; next: string }> = {
  en: {
    text: "The program's own API could not be reached.",
    next: 'It may be moving to a new port: try again in a moment, and restart the program if it stays unreachable.',
  },
  zh: {
    text: '无法连接本程序自己的 API。',
    next: '它可能正在换用新的端口：请稍后重试；若一直无法连接，请重新启动本程序。',
  },
};

// A platform's label as the gateway gives it ("微信") in the language's words.
function platformIn(label: string, language: Lang): string {
  const key = ({ 微信: 'wechat', QQ: 'qq', 飞书: 'feishu' } as Record<string, string>)[label];
  return key ? word(('words.platform.' + key) as WordKey, {}, language) : label;
}

// A server's name from the address a request went to.
export function hostOf(url: string): string {
  try {
    return new URL(url).hostname;
  } catch {
    return url;
  }
}

// True for an address under ".invalid": a placeholder of a build without that
// service, which never resolves, so no network helps.
export function isPlaceholderHost(url: string): boolean {
  return /\.invalid$/i.test(hostOf(url));
}

// The settings a refusal names ("api.port"), in the words of the Settings page.
const SETTING_WORDS: Record<string, TextKey> = {
  'api.port': 'settings.port',
  'api.lan_accessible': 'settings.lan',
  'download.concurrent_downloads': 'settings.concurrent',
  'download.max_retries': 'settings.retries',
  'download.timeout': 'settings.timeout',
  'log.level': 'settings.logLevel',
};

function settingIn(key: string, language: Lang): string {
  const known = SETTING_WORDS[key];
  if (known) return '"' + texts(language)[known] + '"';
  // Another one stays recognisable without its underscores.
  return '"' + key.replace(/_/g, ' ') + '"';
}

function wantIn(type: string, language: Lang): string {
  const key = ('words.want.' + type) as WordKey;
  return hasWords(key, language) ? word(key, {}, language) : type;
}

// A rule words a text by its key; next says what to do.
type Worded = { text: string; next: string };
type Rule = {
  re: RegExp;
  key: WordKey;
  next?: WordKey;
  params?: (m: RegExpExecArray, language: Lang) => Record<string, string>;
};

// The fixed texts the services say, some of them in Chinese by design.
// Order matters where one text is a prefix of another.
const RULES: Rule[] = [
  { re: /wechat base url is not configured \(gateway\.wechat_base_url\)/, key: 'svc.wechatBaseURL' },
  { re: /^invalid config shape: field "([^"]+)": want (\w+), got \w+$/, key: 'words.settingType', next: 'words.settingNext',
    params: (m, l) => ({ s: settingIn(m[1], l), want: wantIn(m[2], l) }) },
  { re: /^invalid config shape: ([\s\S]*)$/, key: 'svc.configShape', next: 'words.settingNext', params: (m) => ({ d: m[1] }) },
  { re: /^invalid (\w+) config: ([\w.]+) must be between (-?\d+) and (-?\d+)$/i, key: 'words.settingRange', next: 'words.settingNext',
    params: (m, l) => ({ s: settingIn(m[1].toLowerCase() + '.' + m[2], l), a: m[3], b: m[4] }) },
  { re: /^stat ([\s\S]*)$/, key: 'svc.stat', params: (m) => ({ d: m[1] }) },
  { re: /DBUS_SESSION_BUS_ADDRESS/, key: 'svc.dbus' },
  // The summary service's own texts, in either language or as earlier runs stored them.
  { re: /^(?:文档摘要生成中|未写出一句话总结。|No one-line summary was written\.)$/, key: 'words.summaryNoOneLiner' },
  { re: /^(?:全文摘要|The whole document)$/, key: 'words.summaryWholeDocument' },
  // The gateway's texts now come with codes (gatewayTextIn); these stay for
  // the names and labels of bindings and credentials stored before them.
  { re: /^已扫码用户$/, key: 'svc.gw.scannedUser' },
  { re: /^(微信|QQ|飞书)设备$/, key: 'svc.gw.device', params: (m, l) => ({ p: platformIn(m[1], l) }) },
  { re: /^微信账号$/, key: 'svc.gw.account' },
  { re: /^(QQ|飞书)账号$/, key: 'svc.gw.platformAccount', params: (m, l) => ({ p: platformIn(m[1], l) }) },
  { re: /^已绑定$/, key: 'svc.gw.boundLabel' },
  { re: /^已绑定，凭证未能保存：重启后需重新扫码绑定$/, key: 'svc.gw.tokenNotKept' },
  { re: /^可连接$/, key: 'svc.gw.ready' },
  { re: /^缺少 account_id 或 token$/, key: 'svc.gw.incomplete' },
  // Last: texts that may follow a prefix the rules above word first.
  // A request to an outside server that failed on the way: which server, and why, in words.
  { re: /(?:^|: )(?:Get|Post|Put|Delete|Head|Patch) "([^"]+)": ([\s\S]*)$/, key: 'words.unreachable', next: 'words.unreachableNext',
    params: (m) => ({ host: hostOf(m[1]) }) },
  // The engine's answer cut off mid-stream (the engine ended or dropped the connection).
  { re: /^the engine's stream broke off before the answer was complete\b/, key: 'words.streamBroke', next: 'words.streamBrokeNext' },
  // The engine's refusal of a prompt longer than the context it was started with.
  { re: /request \((\d+) tokens\) exceeds the available context size \((\d+) tokens\)/, key: 'words.contextFull', next: 'words.contextFullNext',
    params: (m) => ({ n: m[1], c: m[2] }) },
];

// The panel's words for a fixed service text and what to do next ("" when
// the words say it), or null when no rule knows the text.
function ruleWordsIn(text: string, language: Lang): Worded | null {
  const trimmed = text.trim();
  if (OWN_API.test(trimmed)) return ownAPIWords[language];
  for (const r of RULES) {
    const m = r.re.exec(trimmed);
    if (!m) continue;
    const params = r.params ? r.params(m, language) : {};
    if (r.key === 'words.unreachable' && isPlaceholderHost(m[1])) {
      return { text: word('words.noServer', params, language), next: word('words.noServerNext', {}, language) };
    }
    if (r.key === 'words.unreachable' && !NETWORK_DOWN.test(trimmed)) {
      return { text: word('words.serverFault', params, language), next: word('words.unreachableNext', {}, language) };
    }
    return { text: word(r.key, params, language), next: r.next ? word(r.next, params, language) : '' };
  }
  return null;
}

// The panel's words for a fixed service text, or the text as it came.
export function fixedTextIn(text: string, language: Lang): string {
  return ruleWordsIn(text, language)?.text ?? text;
}

export function fixedText(text: string): string {
  return fixedTextIn(text, lang);
}

// A text of the services a page shows as its own (a status, a reason, a
// message): the panel's words where it knows it; an unknown text in
// another script than the panel's becomes null, for the caller to word.
export function serviceTextIn(text: string, language: Lang): string | null {
  const said = fixedTextIn(text, language);
  if (language === 'en' && CJK.test(said)) return null;
  return said;
}

// An enum value (install status, tool name, folder key) in words; an unknown
// value is shown with its underscores as spaces.
export function enumWordIn(value: string, language: Lang): string {
  const key = ('enum.' + value) as WordKey;
  if (hasWords(key, language)) return word(key, {}, language);
  return value.replace(/_/g, ' ');
}

export function enumWord(value: string): string {
  return enumWordIn(value, lang);
}

// A state the WeChat runtime marked a binding with, by its code: the words
// and what to do next; null for no code, or one the panel has no words for.
export function bindingStatusIn(code: string, language: Lang): { text: string; next: string } | null {
  const key = 'status.' + code;
  if (!code || !hasWords(key, language)) return null;
  return { text: word(key as WordKey, {}, language), next: word((key + '.next') as WordKey, {}, language) };
}

// A recommendation's reason or warning by its code, with the values its words
// name; null for no code, or one the panel has no words for.
export function recommendationNoteIn(note: RecommendationNote, language: Lang): string | null {
  const key = 'rec.' + note.code;
  if (!note.code || !hasWords(key, language)) return null;
  return word(key as WordKey, note.params ?? {}, language);
}

// A step of a storage folder move by its code, with the files or entries
// it counts (an event's "done" and "total"); null as above.
export function moveStepIn(code: string, counts: { done?: unknown; total?: unknown }, language: Lang): string | null {
  const key = 'move.' + code;
  if (!code || !hasWords(key, language)) return null;
  return word(key as WordKey, { done: String(counts.done ?? ''), total: String(counts.total ?? '') }, language);
}

// The words of the gateway's fixed texts by the codes beside them: a
// session's status_code and message_code, a binding's label_code and
// display_name_code, a credential's status_code.
const GATEWAY_CODES: Record<string, WordKey> = {
  qr_waiting_scan: 'svc.gw.waitingScan',
  qr_waiting_confirm: 'svc.gw.waitingConfirm',
  qr_expired: 'svc.gw.expired',
  qr_bound: 'svc.gw.boundLabel',
  qr_failed: 'svc.gw.abnormal',
  qr_canceled: 'svc.gw.canceled',
  qr_scan_prompt: 'svc.gw.scanPrompt',
  qr_scan_with: 'svc.gw.scanWith',
  qr_ready: 'svc.gw.qrReady',
  qr_scanned: 'svc.gw.scanned',
  qr_redirected: 'svc.gw.redirected',
  qr_wechat_bound: 'svc.gw.bound',
  qr_expired_new_code: 'svc.gw.expiredNew',
  qr_expired_restart: 'svc.gw.expiredRestart',
  qr_new_code: 'svc.gw.newCode',
  qr_device_scanned: 'svc.gw.deviceScanned',
  qr_bind_done: 'svc.gw.bindDone',
  qr_bad_state: 'svc.gw.badState',
  qr_binding_canceled: 'svc.gw.bindingCanceled',
  qr_bind_refused: 'svc.gw.bindRefused',
  scanned_device: 'svc.gw.device',
  scanned_user: 'svc.gw.scannedUser',
  platform_account: 'svc.gw.platformAccount',
  platform_bot: 'svc.gw.platformBot',
  bound: 'svc.gw.boundLabel',
  token_not_kept: 'svc.gw.tokenNotKept',
  online: 'svc.gw.online',
  offline: 'svc.gw.offline',
  configured: 'svc.gw.configured',
  ready: 'svc.gw.ready',
  wechat_credential_incomplete: 'svc.gw.incomplete',
  qq_credential_incomplete: 'svc.gw.qqIncomplete',
};

// A gateway text by its code, naming the record's platform (its key, else
// its label) where the words do; null for no code, or one the panel has no
// words for.
export function gatewayTextIn(code: string | undefined, platform: string, label: string, language: Lang): string | null {
  if (!code || !Object.prototype.hasOwnProperty.call(GATEWAY_CODES, code)) return null;
  const known = 'words.platform.' + platform.toLowerCase();
  const p = hasWords(known, language) ? word(known as WordKey, {}, language) : platformIn(label, language);
  return word(GATEWAY_CODES[code], { p: p || platform }, language);
}

// An entry of the persona console's activity feed by its code: the title,
// and the detail naming the persona or agent, followed by the words of a
// fixed reason, or by what a caller or an engine said, as it came; null for
// an entry stored before the codes, or one the panel has no words for (the
// page shows its texts as they are).
export function activityIn(entry: { code?: string; params?: Record<string, string> }, language: Lang): { title: string; detail: string } | null {
  const key = 'act.' + (entry.code ?? '');
  if (!entry.code || !hasWords(key, language) || !hasWords(key + '.detail', language)) return null;
  const p = entry.params ?? {};
  const reason = 'act.reason.' + (p.reason ?? '');
  const why = p.reason && hasWords(reason, language) ? word(reason as WordKey, {}, language) : (p.cause ?? '').trim();
  const detail = word((key + '.detail') as WordKey, { name: p.name ?? '' }, language);
  return { title: word(key as WordKey, {}, language), detail: why ? detail + ' · ' + why : detail };
}

// When an agent was last active, in words, by the time beside the console's
// text (now in milliseconds); an agent stored before the times keeps its
// text, the console's "just now" worded.
export function lastActiveIn(agent: { last_active: string; last_active_at?: string }, now: number, language: Lang): string {
  const at = agent.last_active_at ? Date.parse(agent.last_active_at) : NaN;
  let said: string;
  if (Number.isNaN(at)) {
    if (!agent.last_active) return '';
    said = agent.last_active === '刚刚' ? word('act.justNow', {}, language) : agent.last_active;
  } else {
    const minutes = Math.floor(Math.max(0, now - at) / 60000);
    if (minutes < 1) said = word('act.justNow', {}, language);
    else if (minutes < 60) said = word('act.minutesAgo', { n: String(minutes) }, language);
    else if (minutes < 24 * 60) said = word('act.hoursAgo', { n: String(Math.floor(minutes / 60)) }, language);
    else said = new Date(at).toLocaleString(language === 'zh' ? 'zh-CN' : 'en-US');
  }
  return word('act.lastActive', { t: said }, language);
}

// A platform key ("wechat") in words; the service's label for any other.
export function platformWord(key: string, label = ''): string {
  const k = ('words.platform.' + key.toLowerCase()) as WordKey;
  if (hasWords(k)) return word(k);
  const shown = label || key;
  return lang === 'en' && CJK.test(shown) ? key : shown;
}

export interface Explained {
  code: string;       // the code the words are for ("" when none)
  text: string;       // what happened
  next: string;       // what to do ("" when the text says it all)
  raw: boolean;       // true when the words differ from what the service said
  offline: boolean;   // an engine download that could not reach the network
  engine: string;     // the engine a failed start was about ("" when none)
}

// A text that reads as the program's own identifiers (a key, a code name)
// rather than a sentence: the page words it and keeps it behind the details.
export const RAW_CODE = /[a-z]+_[a-z_]+|want integer|Post "/;

// A request to an outside server that failed on the way, by its code: the
// words for the failure its sentence carries (which server, and why) where
// the panel knows it, else the code's own words.
const REQUEST_FAILED: Record<string, WordKey> = {
  request_create_failed: 'svc.requestFailed',
  request_failed: 'svc.requestFailed',
  request_send_failed: 'svc.sendFailed',
};

function requestFailedIn(code: string, message: string, language: Lang): Explained | null {
  if (!Object.prototype.hasOwnProperty.call(REQUEST_FAILED, code) || !hasWords('err.' + code, language)) return null;
  const cause = ruleWordsIn(message, language);
  const text = cause ? word(REQUEST_FAILED[code], { d: cause.text }, language) : word(('err.' + code) as WordKey, {}, language);
  const next = cause?.next || word(('err.' + code + '.next') as WordKey, {}, language);
  return { code, text, next, raw: true, offline: false, engine: '' };
}

// Codes that only say which kind of refusal it was.
const GENERIC = new Set(['invalid_request', 'invalid_request_not_found', 'invalid_request_conflict', 'run_error', 'unavailable']);

// A failed call in the panel's words.
export function explainIn(error: CallError, language: Lang): Explained {
  let message = error.message.trim();
  let code = error.code;
  // A coded failure passed on inside another's text ("…: start_model[CODE]:
  // …", a chat turn's model start) is worded by its own code.
  const inner = /(?:^|: )[a-z_]+\[([A-Z0-9_]+)\]:\s*([\s\S]*)$/.exec(message);
  if (inner && (!code || GENERIC.has(code) || !hasWords('err.' + code, language)) && hasWords('err.' + inner[1], language)) {
    code = inner[1];
    message = inner[2];
  }
  if (!code && FETCH_FAILED.test(message)) code = 'fetch_failed';
  if (code === OWN_API_CODE || OWN_API.test(message)) {
    return { code, ...ownAPIWords[language], raw: true, offline: false, engine: '' };
  }
  const request = requestFailedIn(code, message, language);
  if (request) return request;
  if (code && hasWords('err.' + code, language) && GENERIC.has(code)) {
    // A code that names only the kind of refusal: the engine's own texts
    // are worded by what they say, anything else by the kind.
    const next = word(('err.' + code + '.next') as WordKey, {}, language);
    const ruled = ruleWordsIn(message, language);
    if (ruled) return { code, text: ruled.text, next: ruled.next || next, raw: true, offline: false, engine: '' };
    return { code, text: word(('err.' + code) as WordKey, {}, language), next, raw: true, offline: false, engine: '' };
  }
  if (code && hasWords('err.' + code, language)) {
    const role = String(error.details['role'] ?? '');
    const roles = roleWords[language];
    const params = { role: roles[role] ?? role };
    const offline = (code === 'RUNTIME_INSTALL_FAILED' || code === 'RUNTIME_UPDATE_FAILED') && NETWORK_DOWN.test(message);
    const engine = String(error.details['runtime'] ?? '') || (/inference engine ([^\s:]+)/.exec(message)?.[1] ?? '') || (/llama\.cpp/.test(message) ? 'llama.cpp' : '');
    return {
      code,
      engine,
      text: offline ? word('words.offline', { engine: engine || 'llama.cpp' }, language) : word(('err.' + code) as WordKey, params, language),
      next: offline ? word('words.offlineNext', {}, language) : word(('err.' + code + '.next') as WordKey, params, language),
      raw: true,
      offline,
    };
  }
  const ruled = ruleWordsIn(message, language);
  if (ruled) return { code, text: ruled.text, next: ruled.next, raw: true, offline: false, engine: '' };
  // A failure without a code the panel knows: the program's sentence is not
  // the page's to show as its own (it is in one language, and may change),
  // so it stays behind the details.
  return { code, text: word('words.unknown', {}, language), next: word('words.unknownNext', {}, language), raw: true, offline: false, engine: '' };
}

export function explain(error: CallError): Explained {
  return explainIn(error, lang);
}
