// The panel's words for the services' failures and fixed texts
// (ui/words.ts): a request that failed on the way, by its code, with what
// failed it, and the placeholder servers of a build without them.
import assert from 'node:assert/strict';
import test from 'node:test';

import { CallError } from '../src/bridge/client.ts';
import { loadTexts } from '../src/ui/i18n.ts';
import { bindingStatusIn, explainIn, fixedTextIn, isPlaceholderHost } from '../src/ui/words.ts';

await loadTexts('en');
await loadTexts('zh');

const UNREACHABLE = 'Get "https://hub.example/": Could not resolve host';

test('a request that failed on the way is worded by its code, with what failed it where that is known', () => {
  const REACHED_NOTHING = 'The server hub.example could not be reached: this computer may be offline, or the name is not known.';
  // [code, the service's sentence, the English words, what to do next]
  const cases = [
    ['request_failed', '请求失败: ' + UNREACHABLE, 'The request failed: ' + REACHED_NOTHING, 'Check the network connection and try again.'],
    ['request_create_failed', '创建请求失败: refusing account address that is not https: http://account.example/user/me',
      'The request to the server could not be made.', 'Check the server\'s address in the section "servers" of the settings file (config.yaml).'],
    ['request_send_failed', '发送请求失败: Post "https://account-cn.brindell.invalid/user/code": Couldn\'t connect to server',
      'The request could not be sent: This build names no real server for this (account-cn.brindell.invalid is a placeholder), so it cannot work.',
      'Set the server\'s address in the section "servers" of the settings file (config.yaml), then start Brindell again.'],
    ['request_failed', '请求失败: too often', 'The request to the server failed.', 'Try again in a moment; the details say what went wrong.'],
    // However deep the wrapping, one pass: thirty levels of an old nested rule never finished.
    ['request_failed', '请求失败: '.repeat(5000) + UNREACHABLE, 'The request failed: ' + REACHED_NOTHING, 'Check the network connection and try again.'],
  ];
  for (const [code, message, text, next] of cases) {
    const said = explainIn(new CallError(message, code), 'en');
    assert.deepEqual([said.code, said.text, said.next, said.raw], [code, text, next, true], message.slice(0, 80));
    const zh = explainIn(new CallError(message, code), 'zh');
    assert.notEqual(zh.text, text, `${code}: the Chinese words are the English ones`);
  }
  // Without its code the sentence is no headline: it is not worded by its text.
  for (const message of ['请求失败: too often', '发送请求失败: 请求失败: timeout']) {
    assert.equal(explainIn(new CallError(message), 'en').text, explainIn(new CallError('raw text'), 'en').text, message);
    assert.equal(fixedTextIn(message, 'en'), message);
  }
});

test('a server under .invalid is a placeholder, any other address is not', () => {
  const cases = [
    ['https://account-cn.brindell.invalid/user/code', true],
    ['https://UPDATES.BRINDELL.INVALID', true],
    ['http://127.0.0.1:9/v1', false],
    ['https://invalid.example.com/', false],
    ['https://example.invalid.com/', false],
    ['', false],
  ];
  for (const [url, placeholder] of cases) assert.equal(isPlaceholderHost(url), placeholder, url);
  const said = explainIn(new CallError('Post "https://account-cn.brindell.invalid/user/code": Couldn\'t connect to server'), 'en');
  assert.match(said.text, /account-cn\.brindell\.invalid is a placeholder/);
  assert.match(said.next, /settings file/);
});

test('a WeChat binding whose login expired, whose channel broke or whose messages cannot be recorded is worded by its code', () => {
  for (const code of ['wechat_login_expired', 'wechat_channel_broken', 'wechat_messages_not_recorded']) {
    for (const language of ['en', 'zh']) {
      const said = bindingStatusIn(code, language);
      assert.ok(said && said.text && said.next, `${code} (${language})`);
    }
  }
  // The runtime's own Chinese labels are no longer the page's to match.
  assert.equal(bindingStatusIn('', 'en'), null);
  assert.equal(bindingStatusIn('no_such_state', 'en'), null);
  assert.equal(fixedTextIn('凭证失效', 'en'), '凭证失效');
});
