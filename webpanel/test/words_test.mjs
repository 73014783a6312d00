// The panel's words for the services' fixed texts (ui/words.ts): causes
// within causes, each worded once and only so deep, and the placeholder
// servers of a build without them.
import assert from 'node:assert/strict';
import test from 'node:test';

import { CallError } from '../src/bridge/client.ts';
import { loadTexts } from '../src/ui/i18n.ts';
import { bindingStatusIn, explainIn, fixedTextIn, isPlaceholderHost } from '../src/ui/words.ts';

await loadTexts('en');
await loadTexts('zh');

const UNREACHABLE = 'Get "https://hub.example/": Could not resolve host';

test('causes within causes are worded level by level', () => {
  const cases = [
    ['请求失败: ' + UNREACHABLE, 'The request failed: The server hub.example could not be reached'],
    ['发送请求失败: 请求失败: timeout', 'The request could not be sent: The request failed: timeout'],
    ['请求失败: 创建请求失败: 发送请求失败: ' + UNREACHABLE,
      'The request failed: The request failed: The request could not be sent: The server hub.example could not be reached'],
  ];
  for (const [text, words] of cases) {
    assert.ok(fixedTextIn(text, 'en').startsWith(words), `${text}: ${fixedTextIn(text, 'en')}`);
  }
});

test('a deeply stacked text is worded eight levels deep and the rest is left as it came', () => {
  // Each level was once worked out twice over, so thirty of them never finished.
  for (const levels of [30, 5000]) {
    const text = '请求失败: '.repeat(levels) + UNREACHABLE;
    const said = fixedTextIn(text, 'en');
    assert.equal(said, 'The request failed: '.repeat(8) + '请求失败: '.repeat(levels - 8) + UNREACHABLE);
    const explained = explainIn(new CallError(text), 'en');
    assert.equal(explained.text, said);
    assert.ok(explained.raw, 'the whole text stays behind the details');
  }
  // Up to the limit the cause's own words and next step still come through.
  const eight = '请求失败: '.repeat(7) + UNREACHABLE;
  const explained = explainIn(new CallError(eight), 'en');
  assert.equal(explained.text, 'The request failed: '.repeat(7) + 'The server hub.example could not be reached: this computer may be offline, or the name is not known.');
  assert.equal(explained.next, 'Check the network connection and try again.');
  assert.ok(fixedTextIn('请求失败: '.repeat(30) + 'timeout', 'zh').startsWith('请求失败: '.repeat(30)));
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
  const said = explainIn(new CallError('发送请求失败: Post "https://account-cn.brindell.invalid/user/code": Couldn\'t connect to server'), 'en');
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
