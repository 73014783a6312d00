// The panel's own texts in English or Chinese, the language the system asks
// pages for (the window's and the browser's locale). Each language's table
// is a chunk of its own that the page fetches at start (loadTexts) before it
// draws, so a load carries only the language it shows. What the services
// say goes through ui/words.ts, which words their codes and fixed texts, so
// that a page shows one language.
import type { TextKey } from './texts-en';

export type { TextKey };
export type Lang = 'en' | 'zh';

export const lang: Lang = ((typeof navigator !== 'undefined' && navigator.language) || 'en').toLowerCase().startsWith('zh') ? 'zh' : 'en';

const tables: Partial<Record<Lang, Record<TextKey, string>>> = {};
const loading: Partial<Record<Lang, Promise<void>>> = {};

// Fetches a language's table (the page's unless told); once it is in, t and
// the words read from it.
export function loadTexts(language: Lang = lang): Promise<void> {
  loading[language] ??= (language === 'zh' ? import('./texts-zh').then((m) => m.zh) : import('./texts-en').then((m) => m.en)).then(
    (table) => {
      tables[language] = table;
    },
    (e) => {
      // A chunk that failed to come may come at the next try.
      delete loading[language];
      throw e;
    },
  );
  return loading[language]!;
}

// A language's table; loadTexts has brought it in.
export function texts(language: Lang = lang): Record<TextKey, string> {
  const table = tables[language];
  if (!table) throw new Error(`the panel's ${language} texts are not loaded`);
  return table;
}

export function t(key: TextKey, params: Record<string, string | number> = {}): string {
  let text: string = texts()[key];
  for (const [k, v] of Object.entries(params)) text = text.replace('{' + k + '}', String(v));
  return text;
}

// A catalogue text ({"en": ..., "zh": ...}) in the page's language.
export function localized(text: unknown, fallback = ''): string {
  if (!text || typeof text !== 'object') return typeof text === 'string' ? text : fallback;
  const m = text as Record<string, string>;
  return m[lang] || m.en || m.zh || fallback;
}
