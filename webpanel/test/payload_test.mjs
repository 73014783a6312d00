// The one reader of live event payloads (bridge/payload.ts): what the bridge
// hands over, object or JSON text, read as an object or as nothing, and the
// accessors that give a field as the type the page needs, whatever the
// service or a hostile sender put there.
import assert from 'node:assert/strict';
import test from 'node:test';

import { asRecord, at, list, num, readPayload, record, text } from '../src/bridge/payload.ts';

test('a payload is an object or the JSON text of one; anything else reads as none', () => {
  const obj = { a: 1 };
  assert.equal(readPayload(obj), obj, 'an object is taken as it is');
  assert.deepEqual(readPayload('{"a":{"b":[1,2]}}'), { a: { b: [1, 2] } });
  assert.deepEqual(readPayload('  {"a":1}\n'), { a: 1 }, 'white space around the text');
  const none = [
    [null, 'null'],
    [undefined, 'undefined'],
    [42, 'a number'],
    [true, 'a boolean'],
    [[1, 2], 'a list'],
    ['', 'an empty text'],
    ['not json', 'a text that is no JSON'],
    ['{"a":1', 'JSON cut short'],
    ['{"a":1} x', 'JSON with more after it'],
    ['null', 'the JSON of null'],
    ['42', 'the JSON of a number'],
    ['"{\\"a\\":1}"', 'the JSON of a text that is JSON itself'],
    ['[{"a":1}]', 'the JSON of a list'],
  ];
  for (const [raw, what] of none) assert.equal(readPayload(raw), null, what);
});

test('a huge or deeply nested payload text is read whole without breaking the page', () => {
  const depth = 100000;
  const deep = readPayload('{"a":'.repeat(depth) + '1' + '}'.repeat(depth));
  let cur = deep;
  for (let i = 0; i < depth; i++) cur = cur.a;
  assert.equal(cur, 1);
  assert.equal(readPayload('['.repeat(depth) + ']'.repeat(depth)), null, 'a deep list is still no object');
  const big = 'x'.repeat(16 << 20);
  assert.equal(text(readPayload(JSON.stringify({ big })), 'big').length, big.length);
});

test("keys such as __proto__ and constructor are a payload's own fields or nothing, never what every object inherits", () => {
  const before = Object.getOwnPropertyNames(Object.prototype).sort();
  const hostile = readPayload('{"__proto__":{"polluted":"yes","a":1},"constructor":{"prototype":{"polluted":"yes"}},"toString":"text"}');
  assert.equal({}.polluted, undefined, 'nothing reaches the objects of the page');
  assert.deepEqual(Object.getOwnPropertyNames(Object.prototype).sort(), before);
  assert.equal(hostile.polluted, undefined, 'the payload itself does not inherit from its "__proto__" field');
  assert.deepEqual(record(hostile, '__proto__'), { polluted: 'yes', a: 1 }, 'sent fields are read as sent');
  assert.equal(at(hostile, '__proto__', 'a'), 1);
  assert.equal(at(hostile, 'constructor', 'prototype', 'polluted'), 'yes');
  assert.equal(text(hostile, 'toString'), 'text');

  // The same names when the service did not send them.
  const plain = readPayload('{"a":1}');
  for (const key of ['__proto__', 'constructor', 'toString', 'hasOwnProperty', 'valueOf']) {
    assert.equal(record(plain, key), undefined, `record ${key}`);
    assert.equal(at(plain, key), undefined, `at ${key}`);
    assert.equal(at(plain, 'a', key), undefined, `at a.${key}`);
    assert.equal(text(plain, key, 'fallback'), 'fallback', `text ${key}`);
    assert.equal(num(plain, key, -1), -1, `num ${key}`);
    assert.deepEqual(list(plain, key), [], `list ${key}`);
  }
  assert.equal(at({ a: { b: 2 } }, 'a', '__proto__', 'b'), undefined, 'a path does not climb into the prototype');
});

test('each accessor gives its own type, and a field of another type reads as missing', () => {
  const p = {
    s: 'words',
    empty: '',
    n: 12.5,
    zero: 0,
    neg: -3,
    yes: true,
    no: false,
    nil: null,
    obj: { k: 'v' },
    arr: [1, 'two'],
    numText: ' 42 ',
    expText: '1e3',
    blank: '   ',
    word: 'twelve',
    huge: '1e400',
    inf: Infinity,
    nan: NaN,
  };
  const cases = [
    // key, text, num, record, list
    ['s', 'words', 7, undefined, []],
    ['empty', '', 7, undefined, []],
    ['n', '12.5', 12.5, undefined, []],
    ['zero', '0', 0, undefined, []],
    ['neg', '-3', -3, undefined, []],
    ['yes', 'true', 7, undefined, []],
    ['no', 'false', 7, undefined, []],
    ['nil', 'fb', 7, undefined, []],
    ['obj', 'fb', 7, { k: 'v' }, []],
    ['arr', 'fb', 7, undefined, [1, 'two']],
    ['numText', ' 42 ', 42, undefined, []],
    ['expText', '1e3', 1000, undefined, []],
    ['blank', '   ', 7, undefined, []],
    ['word', 'twelve', 7, undefined, []],
    ['huge', '1e400', 7, undefined, []],
    ['inf', 'Infinity', 7, undefined, []],
    ['nan', 'NaN', 7, undefined, []],
    ['missing', 'fb', 7, undefined, []],
  ];
  for (const [key, wantText, wantNum, wantRecord, wantList] of cases) {
    assert.equal(text(p, key, 'fb'), wantText, `text ${key}`);
    assert.equal(num(p, key, 7), wantNum, `num ${key}`);
    assert.deepEqual(record(p, key), wantRecord, `record ${key}`);
    assert.deepEqual(list(p, key), wantList, `list ${key}`);
  }
  assert.deepEqual([text(p, 'missing'), num(p, 'missing')], ['', 0], 'the fallbacks when none is given');
});

test('a path reads through nested objects only, and stops where a step is missing or not an object', () => {
  const v = { a: { b: { c: 'deep' }, list: [{ c: 'in a list' }], s: 'text', nil: null } };
  const cases = [
    [['a', 'b', 'c'], 'deep'],
    [['a', 'b'], { c: 'deep' }],
    [[], v],
    [['a', 'missing', 'c'], undefined],
    [['a', 'list', '0', 'c'], undefined],
    [['a', 's', 'length'], undefined],
    [['a', 'nil', 'c'], undefined],
    [['a', 'b', 'c', 'length'], undefined],
  ];
  for (const [path, want] of cases) assert.deepEqual(at(v, ...path), want, path.join('.'));
  for (const root of [null, undefined, 'text', 5, [v]]) assert.equal(at(root, 'a'), undefined, String(root));
  for (const value of [null, undefined, 'x', 3, [1], () => 1]) assert.equal(asRecord(value), undefined, String(value));
});
