// The chat threads beside the conversation: open one, start a new one,
// rename and delete (a delete asks once more).
import { useState } from 'preact/hooks';
import { ThreadInfo } from '../../chat/threads';
import { t } from '../../ui/i18n';

export function ThreadList({ threads, saving, current, onOpen, onNew, onRename, onDelete }: {
  threads: ThreadInfo[];
  saving: boolean;
  current: string;
  onOpen: (id: string) => void;
  onNew: () => void;
  onRename: (id: string, title: string) => void;
  onDelete: (id: string) => void;
}) {
  const [editing, setEditing] = useState('');
  const [draft, setDraft] = useState('');
  const [confirming, setConfirming] = useState('');
  return (
    <aside class="threads card" aria-labelledby="threads-title">
      <div class="threads-head">
        <h2 id="threads-title">{t('chat.threads')}</h2>
        <button type="button" class="primary" onClick={onNew} id="new-thread">
          {t('chat.new')}
        </button>
      </div>
      {threads.length === 0 && <p class="muted small">{t('chat.noThreads')}</p>}
      <ul class="rows thread-list" aria-busy={saving ? 'true' : undefined}>
        {threads.map((th) => (
          <li key={th.id} class="thread" data-thread={th.id} aria-current={th.id === current ? 'true' : undefined}>
            {editing === th.id ? (
              <form
                class="rename"
                onSubmit={(e) => {
                  e.preventDefault();
                  if (draft.trim()) onRename(th.id, draft.trim());
                  setEditing('');
                }}
              >
                <input value={draft} onInput={(e) => setDraft((e.target as HTMLInputElement).value)} aria-label={t('chat.threadTitle')} maxLength={120} />
                <button type="submit">{t('common.save')}</button>
              </form>
            ) : (
              <button type="button" class="thread-open" onClick={() => onOpen(th.id)}>
                {th.title || t('chat.untitled')}
              </button>
            )}
            <div class="thread-actions">
              <button type="button" class="small" aria-label={t('chat.rename') + ' ' + (th.title || t('chat.untitled'))} onClick={() => { setEditing(th.id); setDraft(th.title); }}>
                {t('chat.rename')}
              </button>
              {confirming === th.id ? (
                <button type="button" class="small danger" aria-label={t('chat.confirmDelete') + ' ' + (th.title || t('chat.untitled'))} onClick={() => { setConfirming(''); onDelete(th.id); }}>
                  {t('chat.confirmDelete')}
                </button>
              ) : (
                <button type="button" class="small danger" aria-label={t('chat.delete') + ' ' + (th.title || t('chat.untitled'))} onClick={() => setConfirming(th.id)}>
                  {t('chat.delete')}
                </button>
              )}
            </div>
          </li>
        ))}
      </ul>
    </aside>
  );
}
