// What the chat composer asks of a run, and the run's input built from it:
// the model, the task (a chat, a picture drawn by the chat agent's image
// tool, or a translation), web research, reasoning and the two languages.
// No React here: the page keeps the settings, this turns them into the
// AG-UI run input the agent reads.
import { AguiMessage, RunInput } from '../../chat/agui';
import { Attachment, newTurn, Turn } from '../../chat/turn';

export interface Settings {
  model: string;
  task: 'chat' | 'image' | 'translate';
  // The image model the chat agent's picture tool draws with (the image task).
  imageModel: string;
  webSearch: boolean;
  searchMode: 'speed' | 'balanced' | 'quality';
  reasoning: '' | 'low' | 'medium' | 'high';
  source: string;
  target: string;
}

export const DEFAULT_SETTINGS: Settings = { model: '', task: 'chat', imageModel: '', webSearch: false, searchMode: 'balanced', reasoning: '', source: 'en', target: 'zh' };

export const LANGUAGES: [string, string][] = [
  ['en', 'English'],
  ['zh', 'Chinese'],
  ['ja', 'Japanese'],
  ['ko', 'Korean'],
  ['fr', 'French'],
  ['de', 'German'],
  ['es', 'Spanish'],
  ['ru', 'Russian'],
];

// A language's English name, as the agent's translation prompt takes it; the code itself for one not listed.
export function languageName(code: string): string {
  return LANGUAGES.find((l) => l[0] === code)?.[1] ?? code;
}

// The turn of a question as it starts: loading its model unless the model
// already runs, and for a translation the two languages it shows.
export function questionTurn(settings: Settings, modelRunning: boolean, ids: { id: string; runId: string; messageId: string }, prompt: string, files: Attachment[]): Turn {
  return newTurn({
    ...ids,
    prompt,
    attachments: files,
    task: settings.task,
    model: settings.model,
    status: modelRunning ? 'waiting' : 'loading',
    translation: settings.task === 'translate' ? { source: languageName(settings.source), target: languageName(settings.target), code: settings.target } : null,
  });
}

// The run input of one question: the prompt with its pictures as binary
// parts, and what the settings ask of the agent in its pass-through state.
export function runInput(settings: Settings, ids: { threadId: string; runId: string; messageId: string }, prompt: string, files: Attachment[]): RunInput {
  const content: AguiMessage['content'] = files.length
    ? [{ type: 'text', text: prompt }, ...files.map((f) => ({ type: 'binary', mimeType: f.mime, data: f.data, filename: f.name }))]
    : prompt;
  const passThrough: Record<string, unknown> = {
    web_search_enabled: settings.task === 'chat' && settings.webSearch,
    web_search_mode: settings.searchMode,
    image_generation_enabled: settings.task === 'image',
  };
  if (settings.task === 'image') passThrough.image_generation_model = settings.imageModel;
  if (settings.reasoning) {
    passThrough.reasoning_mode = 'thinking';
    passThrough.reasoning_enabled = true;
    passThrough.reasoning_effort = settings.reasoning;
  }
  if (settings.task === 'translate') {
    passThrough.source_language = languageName(settings.source);
    passThrough.target_language = languageName(settings.target);
    passThrough.source_language_code = settings.source;
    passThrough.target_language_code = settings.target;
  }
  return {
    threadId: ids.threadId,
    runId: ids.runId,
    state: {
      model: settings.model,
      tools: [],
      webSearch: settings.task === 'chat' && settings.webSearch,
      task_type: settings.task === 'image' ? 'chat' : settings.task,
      pass_through: passThrough,
    },
    messages: [{ id: ids.messageId, role: 'user', content }],
    tools: [],
    context: [],
    forwardedProps: {},
  };
}
