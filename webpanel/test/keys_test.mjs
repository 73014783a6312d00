// Enter in the composer (chat/keys.ts): it sends, except while Shift asks for
// a new line or an input method picks a candidate with it.
import assert from 'node:assert/strict';
import test from 'node:test';

import { sendsOnEnter } from '../src/chat/keys.ts';

test('Enter sends unless Shift is down or an input method is composing, however the browser marks it', () => {
  const cases = [
    [{ key: 'Enter', keyCode: 13 }, true],
    [{ key: 'Enter', keyCode: 13, ctrlKey: true }, true],
    [{ key: 'Enter', keyCode: 13, shiftKey: true }, false],
    [{ key: 'Enter', keyCode: 13, isComposing: true }, false], // Chromium
    [{ key: 'Enter', keyCode: 229 }, false], // WebKit and some input methods
    [{ key: 'Process', keyCode: 229 }, false],
    [{ key: 'a', keyCode: 65 }, false],
  ];
  for (const [e, want] of cases) {
    assert.equal(sendsOnEnter({ shiftKey: false, isComposing: false, ctrlKey: false, ...e }), want, JSON.stringify(e));
  }
});
