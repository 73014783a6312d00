// Memory: the work agent's memories with search, add, edit, delete (and
// restore) and each memory's audit trail; and the portable toolchains the
// agent's skills use, with their versions and install.
import { useEffect, useState } from 'preact/hooks';
import { call, CallError, toCallError } from '../bridge/client';
import { MemoryAuditEntry, Toolchain, WorkMemory as Memory } from '../bridge/results';
import { useAction } from '../ui/action';
import { ErrorNote } from '../ui/common';
import { t, TextKey } from '../ui/i18n';
import { enumWord } from '../ui/words';
import { conversationName, useConversationTitles } from '../work/conversations';

const KINDS = ['fact', 'episode'];
const SCOPES = ['user', 'workspace'];

// Who wrote a memory: the model (its tool, or extraction from a conversation) or the person here.
function Origin({ m, titles }: { m: Memory; titles: Map<string, string> | null }) {
  if (m.source === 'manual') return <span class="badge memory-origin" data-origin="person">{t('memory.byYou')}</span>;
  if (m.source !== 'explicit' && m.source !== 'auto') return m.source ? <span class="badge">{m.source}</span> : null;
  return (
    <>
      <span class="badge status-warning memory-origin" data-origin="model">{t('memory.byModel')}</span>
      {m.sourceThreadID && ' '}
      {m.sourceThreadID && <span class="small muted memory-conversation">{t('memory.inConversation', { c: conversationName(m.sourceThreadID, titles) })}</span>}
    </>
  );
}

function MemoryRow({ m, onChanged, titles }: { m: Memory; onChanged: () => void; titles: Map<string, string> | null }) {
  const [editing, setEditing] = useState<string | null>(null);
  const [audit, setAudit] = useState<MemoryAuditEntry[] | null>(null);
  const { run: act, error, setError } = useAction(onChanged);
  const showAudit = async () => {
    if (audit) return setAudit(null);
    try {
      setAudit((await call('WorkService', 'ListWorkMemoryAudit', m.id)) ?? []);
    } catch (e) {
      setError(toCallError(e));
    }
  };
  return (
    <li class="row memory" data-memory={m.id} data-origin={m.source === 'manual' ? 'person' : m.source === 'explicit' || m.source === 'auto' ? 'model' : ''}>
      <div class="model-main">
        {editing === null ? (
          <p class="memory-content">{m.content}</p>
        ) : (
          <form onSubmit={(e) => { e.preventDefault(); act(async () => { await call('WorkService', 'UpdateWorkMemory', { ...m, content: editing }); setEditing(null); }); }}>
            <textarea rows={3} aria-label={t('memory.content')} value={editing} onInput={(e) => setEditing((e.target as HTMLTextAreaElement).value)} />
            <div class="actions">
              <button type="submit" class="primary">{t('common.save')}</button>
              <button type="button" onClick={() => setEditing(null)}>{t('common.cancel')}</button>
            </div>
          </form>
        )}
        <span class="badge">{enumWord(m.kind)}</span>
        <span class="badge">{enumWord(m.scope)}</span>
        <Origin m={m} titles={titles} />
        {m.topics?.map((tp) => <span class="badge" key={tp}>#{tp}</span>)}
        {audit && (
          <ol class="audit small">
            {audit.map((a) => (
              <li key={a.id}>
                {new Date(a.createdAt).toLocaleString()} · <strong>{enumWord(a.action)}</strong>
                {a.after?.content && a.before?.content !== a.after.content ? ` · ${a.after.content}` : ''}
              </li>
            ))}
          </ol>
        )}
        <ErrorNote error={error} />
      </div>
      <div class="actions">
        {m.deletedAt ? (
          <button type="button" class="small" onClick={() => act(() => call('WorkService', 'RestoreWorkMemory', m.id))} aria-label={`${t('skills.restore')} ${m.content}`}>{t('skills.restore')}</button>
        ) : (
          <>
            <button type="button" class="small" onClick={() => setEditing(m.content)} aria-label={`${t('skills.edit')} ${m.content}`}>{t('skills.edit')}</button>
            <button type="button" class="small danger" onClick={() => act(() => call('WorkService', 'DeleteWorkMemory', m.id))} aria-label={`${t('common.delete')} ${m.content}`}>{t('common.delete')}</button>
          </>
        )}
        <button type="button" class="small" onClick={showAudit} aria-label={`${t('memory.audit')} ${m.content}`}>{t('memory.audit')}</button>
      </div>
    </li>
  );
}

export function MemoryPage() {
  const [query, setQuery] = useState('');
  const [deleted, setDeleted] = useState(false);
  const [list, setList] = useState<Memory[] | null>(null);
  const [error, setError] = useState<CallError | null>(null);
  const [content, setContent] = useState('');
  const [kind, setKind] = useState('fact');
  const [scope, setScope] = useState('user');
  const [addError, setAddError] = useState<CallError | null>(null);
  const titles = useConversationTitles();
  const load = () =>
    call('WorkService', 'ListWorkMemories', { query: query.trim(), includeDeleted: deleted }).then(
      (l) => {
        setList(l ?? []);
        setError(null);
      },
      (e) => setError(toCallError(e)),
    );
  useEffect(() => {
    load();
  }, [deleted]);
  const add = async () => {
    setAddError(null);
    if (!content.trim()) return setAddError(new CallError(t('memory.emptyContent')));
    try {
      await call('WorkService', 'RememberWorkMemory', { scope, content: content.trim(), kind });
      setContent('');
      load();
    } catch (e) {
      setAddError(toCallError(e));
    }
  };
  return (
    <div class="grid models-page">
      <section class="card" aria-label={t('nav.memory')}>
        <h2>{t('nav.memory')}</h2>
        <p class="small muted">{t('memory.asNotes')}</p>
        <form class="filters" onSubmit={(e) => { e.preventDefault(); load(); }}>
          <input aria-label={t('memory.search')} placeholder={t('memory.search')} value={query} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
          <button type="submit">{t('memory.search')}</button>
          <label class="check"><input type="checkbox" checked={deleted} onChange={(e) => setDeleted((e.target as HTMLInputElement).checked)} />{t('memory.showDeleted')}</label>
        </form>
        <ErrorNote error={error} />
        {list && list.length === 0 && <p class="muted">{t('memory.none')}</p>}
        <ul class="rows" id="memories">
          {(list ?? []).map((m) => <MemoryRow m={m} key={m.id} onChanged={load} titles={titles} />)}
        </ul>
      </section>
      <div class="side">
        <section class="card" aria-label={t('memory.add')}>
          <h2>{t('memory.add')}</h2>
          <form onSubmit={(e) => { e.preventDefault(); add(); }}>
            <div class="field">
              <label for="memory-content">{t('memory.content')}</label>
              <textarea id="memory-content" rows={3} value={content} aria-invalid={addError ? 'true' : undefined} onInput={(e) => setContent((e.target as HTMLTextAreaElement).value)} />
            </div>
            <div class="filters">
              <label class="field inline">{t('memory.kind')}
                <select value={kind} onChange={(e) => setKind((e.target as HTMLSelectElement).value)}>
                  {KINDS.map((k) => <option value={k} key={k}>{enumWord(k)}</option>)}
                </select>
              </label>
              <label class="field inline">{t('memory.scope')}
                <select value={scope} onChange={(e) => setScope((e.target as HTMLSelectElement).value)}>
                  {SCOPES.map((sc) => <option value={sc} key={sc}>{enumWord(sc)}</option>)}
                </select>
              </label>
              <button type="submit" class="primary">{t('memory.add')}</button>
            </div>
            <ErrorNote error={addError} />
          </form>
        </section>
      </div>
    </div>
  );
}

function toolchainHow(kind: string): string {
  const known: Record<string, TextKey> = { uv: 'words.disabled.uv', node: 'words.disabled.node', pnpm: 'words.disabled.pnpm', git: 'words.disabled.git', ffmpeg: 'words.disabled.ffmpeg' };
  return known[kind] ? t(known[kind]) : t('words.disabled.toolchain', { n: kind });
}

export function Toolchains() {
  const [list, setList] = useState<Toolchain[] | null>(null);
  const [error, setError] = useState<CallError | null>(null);
  const load = () => call('WorkService', 'ListWorkToolchains').then((l) => setList(l ?? []), (e) => setError(toCallError(e)));
  useEffect(() => {
    load();
  }, []);
  return (
    <section class="card" aria-label={t('nav.toolchains')}>
      <h2>{t('nav.toolchains')}</h2>
      <ErrorNote error={error} />
      <ul class="rows" id="toolchains">
        {(list ?? []).map((tc) => (
          <li class="row toolchain" key={tc.kind} data-toolchain={tc.kind}>
            <div class="model-main">
              <strong>{tc.kind}</strong> <span class="muted">{tc.version}</span>
              <span class={'badge' + (tc.installed ? ' on' : '')}>{tc.installed ? t('tc.installed') : t('tc.notInstalled')}</span>
              {tc.path && <p class="small muted"><code>{tc.path}</code></p>}
              {/* "not installed" is the badge's; anything else the service says stands. */}
              {!tc.installed && tc.missing && tc.missing !== 'not installed' ? <p class="small muted">{Array.isArray(tc.missing) ? tc.missing.join(', ') : tc.missing}</p> : null}
            </div>
            {!tc.installed && (
              // The toolchains here are this computer's own programs: Brindell finds them, it cannot download them.
              <div class="actions-with-reason">
                <button type="button" class="small" disabled aria-describedby={'tc-why-' + tc.kind} aria-label={`${t('models.install')} ${tc.kind}`}>
                  {t('models.install')}
                </button>
                <p class="small disabled-reason" id={'tc-why-' + tc.kind}>{toolchainHow(tc.kind)}</p>
              </div>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}
