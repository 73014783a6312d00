// The work agent's conversations by id, for the pages that name one a job or
// a memory came from: its title, never the raw id.
import { useEffect, useState } from 'preact/hooks';
import { call } from '../bridge/client';
import { t } from '../ui/i18n';

// Titles by conversation id, asked once per page; null until they come.
export function useConversationTitles(): Map<string, string> | null {
  const [titles, setTitles] = useState<Map<string, string> | null>(null);
  useEffect(() => {
    call('WorkService', 'ListWorkSessions').then(
      (list) => setTitles(new Map((list ?? []).map((s) => [s.threadID, (s.title ?? '').trim()]))),
      () => setTitles(new Map()),
    );
  }, []);
  return titles;
}

// How a page names the conversation id: its title in quotes, or words for
// one without a title or no longer kept.
export function conversationName(id: string | undefined, titles: Map<string, string> | null): string {
  if (!titles) return '…';
  const title = id ? titles.get(id) : undefined;
  if (title) return '“' + title + '”';
  return t(id && titles.has(id) ? 'words.conversationUntitled' : 'words.conversationGone');
}
