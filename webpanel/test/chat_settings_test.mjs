// What the chat composer's settings ask of a run (pages/chat/settings.ts):
// the run input the agent reads for each task, and the turn a question
// starts as.
import assert from 'node:assert/strict';
import test from 'node:test';

import { DEFAULT_SETTINGS, languageName, questionTurn, runInput } from '../src/pages/chat/settings.ts';

const ids = { threadId: 't1', runId: 'r1', messageId: 'q1' };
const settings = (over) => ({ ...DEFAULT_SETTINGS, model: 'qwen', imageModel: 'sd', ...over });

test("each task's run input asks the agent for that task and nothing of the others", () => {
  const cases = [
    [
      'a chat',
      {},
      { model: 'qwen', webSearch: false, task_type: 'chat' },
      { web_search_enabled: false, web_search_mode: 'balanced', image_generation_enabled: false },
    ],
    [
      'a chat with web research',
      { webSearch: true, searchMode: 'quality' },
      { model: 'qwen', webSearch: true, task_type: 'chat' },
      { web_search_enabled: true, web_search_mode: 'quality', image_generation_enabled: false },
    ],
    [
      'a picture: the chat agent with its image tool, no research',
      { task: 'image', webSearch: true },
      { model: 'qwen', webSearch: false, task_type: 'chat' },
      { web_search_enabled: false, web_search_mode: 'balanced', image_generation_enabled: true, image_generation_model: 'sd' },
    ],
    [
      'a translation between the two languages, no research',
      { task: 'translate', webSearch: true, source: 'ja', target: 'de' },
      { model: 'qwen', webSearch: false, task_type: 'translate' },
      {
        web_search_enabled: false,
        web_search_mode: 'balanced',
        image_generation_enabled: false,
        source_language: 'Japanese',
        target_language: 'German',
        source_language_code: 'ja',
        target_language_code: 'de',
      },
    ],
    [
      'a translation to a language not listed',
      { task: 'translate', source: 'en', target: 'pt-BR' },
      { model: 'qwen', webSearch: false, task_type: 'translate' },
      {
        web_search_enabled: false,
        web_search_mode: 'balanced',
        image_generation_enabled: false,
        source_language: 'English',
        target_language: 'pt-BR',
        source_language_code: 'en',
        target_language_code: 'pt-BR',
      },
    ],
    [
      'a chat with reasoning',
      { reasoning: 'high' },
      { model: 'qwen', webSearch: false, task_type: 'chat' },
      { web_search_enabled: false, web_search_mode: 'balanced', image_generation_enabled: false, reasoning_mode: 'thinking', reasoning_enabled: true, reasoning_effort: 'high' },
    ],
  ];
  for (const [what, over, state, passThrough] of cases) {
    const input = runInput(settings(over), ids, 'hello', []);
    const { pass_through, ...rest } = input.state;
    assert.deepEqual(rest, { ...state, tools: [] }, what);
    assert.deepEqual(pass_through, passThrough, what);
    assert.deepEqual([input.threadId, input.runId, input.tools, input.context, input.forwardedProps], ['t1', 'r1', [], [], {}], what);
    assert.deepEqual(input.messages, [{ id: 'q1', role: 'user', content: 'hello' }], what);
  }
});

test('a question with files sends its text and each file as a binary part; without files, the text alone', () => {
  const files = [
    { name: 'a.png', mime: 'image/png', data: 'iVBORw0K' },
    { name: 'b.jpg', mime: 'image/jpeg', data: '/9j/4AAQ' },
  ];
  const [message] = runInput(settings({}), ids, 'what is this?', files).messages;
  assert.deepEqual(message.content, [
    { type: 'text', text: 'what is this?' },
    { type: 'binary', mimeType: 'image/png', data: 'iVBORw0K', filename: 'a.png' },
    { type: 'binary', mimeType: 'image/jpeg', data: '/9j/4AAQ', filename: 'b.jpg' },
  ]);
  assert.deepEqual(runInput(settings({}), ids, '', files).messages[0].content[0], { type: 'text', text: '' }, 'files alone still carry the text part');
  assert.equal(runInput(settings({}), ids, '', []).messages[0].content, '');
});

test('a question starts loading its model unless the model runs, and a translation shows its two languages', () => {
  const files = [{ name: 'a.png', mime: 'image/png', data: 'x' }];
  const turnIds = { id: 'turn2', runId: 'r2', messageId: 'q1' };
  const cases = [
    [{}, false, 'loading', null],
    [{}, true, 'waiting', null],
    [{ task: 'image' }, true, 'waiting', null],
    [{ task: 'translate', source: 'zh', target: 'fr' }, true, 'waiting', { source: 'Chinese', target: 'French', code: 'fr' }],
  ];
  for (const [over, running, status, translation] of cases) {
    const s = settings(over);
    const turn = questionTurn(s, running, turnIds, 'hi', files);
    const what = JSON.stringify([over, running]);
    assert.deepEqual([turn.status, turn.translation, turn.task, turn.model], [status, translation, s.task, 'qwen'], what);
    // A question asked again keeps its message's id, under a turn of its own.
    assert.deepEqual([turn.id, turn.messageId, turn.runId, turn.prompt, turn.attachments], ['turn2', 'q1', 'r2', 'hi', files], what);
    assert.deepEqual([turn.text, turn.error, turn.endedAt], ['', null, 0], what);
  }
});

test("a language's name is the one the agent's prompt takes; a code not listed is its own name", () => {
  const cases = [
    ['en', 'English'],
    ['zh', 'Chinese'],
    ['ko', 'Korean'],
    ['pt', 'pt'],
    ['', ''],
    ['EN', 'EN'],
    ['constructor', 'constructor'],
  ];
  for (const [code, want] of cases) assert.equal(languageName(code), want, code);
});
