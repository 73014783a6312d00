// The work agent's threads: open one, start a new one, delete.
import { WorkSessionInfo as Thread } from '../../bridge/results';
import { t } from '../../ui/i18n';

export function Threads(props: { threads: Thread[]; current: string; onOpen: (id: string) => void; onNew: () => void; onDelete: (id: string) => void }) {
  return (
    <aside class="card threads" aria-label={t('chat.threads')}>
      <div class="threads-head">
        <h2>{t('chat.threads')}</h2>
        <button type="button" class="small" onClick={props.onNew}>{t('chat.newThread')}</button>
      </div>
      <ul class="rows">
        {props.threads.map((th) => (
          <li class="thread row" key={th.threadID} data-thread={th.threadID} aria-current={th.threadID === props.current ? 'true' : undefined}>
            <button type="button" class="thread-open" onClick={() => props.onOpen(th.threadID)}>{th.title || th.threadID}</button>
            <button type="button" class="small danger" onClick={() => props.onDelete(th.threadID)} aria-label={`${t('common.delete')} ${th.title || th.threadID}`}>{t('common.delete')}</button>
          </li>
        ))}
      </ul>
    </aside>
  );
}
