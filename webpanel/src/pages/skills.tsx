// Skills: the installed skills with their status and requirements, enable
// and disable, the approval of a skill a model could have written (one in the
// workspace, off until the person approves what it holds), edit of SKILL.md, trash and restore, import from a ZIP file or
// a folder, the preparation of a skill's environment, its credentials
// (entered masked), and the marketplace search with install.
import { useEffect, useState } from 'preact/hooks';
import { call, CallError, toCallError } from '../bridge/client';
import { MarketSkill, SkillCredentialStatus, SkillRequirements as Reqs, WorkSkill as Skill } from '../bridge/results';
import { useAction } from '../ui/action';
import { ErrorNote, Progress } from '../ui/common';
import { t } from '../ui/i18n';
import { enumWord } from '../ui/words';

function reqList(r: Reqs | undefined): string[] {
  if (!r) return [];
  const out: string[] = [];
  for (const b of r.bins ?? []) out.push(b);
  if (r.any_bins?.length) out.push(r.any_bins.join(' | '));
  for (const e of r.env ?? []) out.push('$' + e);
  for (const c of r.config ?? []) out.push(c);
  for (const p of r.python ?? []) out.push('python:' + (p?.name ?? ''));
  for (const p of r.packages ?? []) out.push(p);
  for (const o of r.os ?? []) out.push('os:' + o);
  return out;
}

function statusOf(s: Skill): { key: string; text: string } {
  if (s.deletedAt) return { key: 'trashed', text: t('skills.trashed') };
  if (s.needsApproval) return { key: 'needs-approval', text: t('skills.needsApproval') };
  if (!s.enabled) return { key: 'disabled', text: t('skills.disabled') };
  if (!s.eligible) return { key: 'missing', text: t('skills.missing') };
  return { key: 'ready', text: t('skills.ready') };
}

function Credentials({ skill }: { skill: Skill }) {
  const [items, setItems] = useState<SkillCredentialStatus[]>([]);
  const [values, setValues] = useState<Record<string, string>>({});
  const [error, setError] = useState<CallError | null>(null);
  const load = () => call('WorkService', 'ListWorkSkillCredentialStatus', skill.id).then((l) => setItems(l ?? []), (e) => setError(toCallError(e)));
  useEffect(() => {
    load();
  }, [skill.id]);
  if (!items.length) return null;
  const save = async (name: string) => {
    setError(null);
    try {
      await call('WorkService', 'SetWorkSkillCredential', { skillID: skill.id, name, value: values[name] ?? '' });
      setValues((v) => ({ ...v, [name]: '' }));
      load();
    } catch (e) {
      setError(toCallError(e));
    }
  };
  return (
    <div class="credentials">
      {items.map((c) => {
        const id = `cred-${skill.id}-${c.name}`;
        return (
          <div class="setting-control" key={c.name}>
            <label for={id}><code>{c.name}</code> {c.configured ? <span class="badge on">{t('skills.set')}</span> : <span class="badge">{t('skills.unset')}</span>}</label>
            <input id={id} type="password" autoComplete="off" value={values[c.name] ?? ''} onInput={(e) => setValues((v) => ({ ...v, [c.name]: (e.target as HTMLInputElement).value }))} />
            <button type="button" class="small" onClick={() => save(c.name)} aria-label={`${t('common.save')} ${c.name}`}>{t('common.save')}</button>
          </div>
        );
      })}
      <ErrorNote error={error} />
    </div>
  );
}

function SkillRow({ skill, onChanged }: { skill: Skill; onChanged: () => void }) {
  const [preparing, setPreparing] = useState(false);
  const [log, setLog] = useState('');
  const [editing, setEditing] = useState<string | null>(null);
  const { run: act, error } = useAction(onChanged);
  const prepare = async () => {
    setPreparing(true);
    setLog('');
    await act(async () => {
      const st = await call('WorkService', 'PrepareWorkSkillRuntime', skill.id);
      setLog(String(st?.log ?? st?.lastError ?? ''));
    });
    setPreparing(false);
  };
  const edit = async () => {
    await act(async () => {
      const d = await call('WorkService', 'GetWorkSkill', skill.id);
      setEditing(String(d?.skillMD ?? ''));
    });
  };
  const status = statusOf(skill);
  const needs = reqList(skill.requirements);
  const missing = reqList(skill.missing);
  return (
    <li class="row skill" data-skill={skill.name} data-status={status.key}>
      <div class="model-main">
        <strong>{skill.name}</strong>
        <span class={'badge' + (status.key === 'ready' ? ' on' : status.key === 'needs-approval' ? ' status-warning' : '')}>{status.text}</span>
        <span class="badge">{skill.scope}</span>
        {skill.runtimeStatus && <span class="badge runtime-status">{t('skills.env')}: {enumWord(skill.runtimeStatus)}</span>}
        <p class="muted small">{skill.description}</p>
        {skill.needsApproval && <p class="small approval-why">{t('skills.approvalWhy')}</p>}
        {needs.length > 0 && <p class="small">{t('skills.needs')}: {needs.join(', ')}</p>}
        {missing.length > 0 && <p class="small error">{t('skills.lacks')}: {missing.join(', ')}</p>}
        {skill.runtimeMissing?.length ? <p class="small error">{t('skills.lacks')}: {skill.runtimeMissing.join(', ')}</p> : null}
        {skill.runtimeLastError && <p class="small error">{skill.runtimeLastError}</p>}
        {preparing && <Progress value={50} label={t('skills.preparing', { n: skill.name })} />}
        {log && <pre class="log-tail">{log}</pre>}
        {!skill.deletedAt && <Credentials skill={skill} />}
        {editing !== null && (
          <form class="skill-edit" onSubmit={(e) => { e.preventDefault(); act(async () => { await call('WorkService', 'UpdateWorkSkill', { id: skill.id, skillMD: editing }); setEditing(null); }); }}>
            <textarea rows={10} aria-label={t('skills.skillMD', { n: skill.name })} value={editing} onInput={(e) => setEditing((e.target as HTMLTextAreaElement).value)} />
            <div class="actions">
              <button type="submit" class="primary">{t('common.save')}</button>
              <button type="button" onClick={() => setEditing(null)}>{t('common.cancel')}</button>
            </div>
          </form>
        )}
        <ErrorNote error={error} />
      </div>
      <div class="actions">
        {skill.deletedAt ? (
          <button type="button" class="small" onClick={() => act(() => call('WorkService', 'RestoreWorkSkill', skill.id))} aria-label={`${t('skills.restore')} ${skill.name}`}>{t('skills.restore')}</button>
        ) : (
          <>
            {skill.needsApproval && skill.fingerprint && (
              <button type="button" class="small primary" onClick={() => act(() => call('WorkService', 'ApproveWorkSkill', skill.id, skill.fingerprint ?? ''))}
                aria-label={`${t('skills.approve')} ${skill.name}`}>{t('skills.approve')}</button>
            )}
            <label class="check">
              <input type="checkbox" checked={skill.enabled} disabled={skill.needsApproval} aria-label={`${t('skills.enabled')} ${skill.name}`}
                onChange={(e) => act(() => call('WorkService', 'SetWorkSkillEnabled', skill.id, (e.target as HTMLInputElement).checked))} />
              {t('skills.enabled')}
            </label>
            {skill.runtimeStatus !== 'not_required' && <button type="button" class="small" disabled={preparing} onClick={prepare} aria-label={`${t('skills.prepare')} ${skill.name}`}>{t('skills.prepare')}</button>}
            {!skill.bundled && <button type="button" class="small" onClick={edit} aria-label={`${t('skills.edit')} ${skill.name}`}>{t('skills.edit')}</button>}
            {!skill.bundled && <button type="button" class="small danger" onClick={() => act(() => call('WorkService', 'RemoveWorkSkill', skill.id))} aria-label={`${t('skills.trash')} ${skill.name}`}>{t('skills.trash')}</button>}
          </>
        )}
      </div>
    </li>
  );
}

function Import({ onDone }: { onDone: () => void }) {
  const [path, setPath] = useState('');
  const [replace, setReplace] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<CallError | null>(null);
  const submit = async () => {
    if (!path.trim()) return;
    setBusy(true);
    setError(null);
    try {
      await call('WorkService', 'ImportWorkSkill', { path: path.trim(), scope: 'user', replace });
      setPath('');
      onDone();
    } catch (e) {
      setError(toCallError(e));
    }
    setBusy(false);
  };
  return (
    <form class="import skill-import" onSubmit={(e) => { e.preventDefault(); submit(); }}>
      <div class="field">
        <label for="skill-path">{t('skills.importPath')}</label>
        <input id="skill-path" value={path} placeholder="/home/me/skills/my-skill.zip" onInput={(e) => setPath((e.target as HTMLInputElement).value)} />
      </div>
      <label class="check"><input type="checkbox" checked={replace} onChange={(e) => setReplace((e.target as HTMLInputElement).checked)} />{t('skills.replace')}</label>
      <button type="submit" class="primary" disabled={busy || !path.trim()}>{t('skills.import')}</button>
      {busy && <Progress value={50} label={t('skills.importing')} />}
      <ErrorNote error={error} id="skill-import-error" />
    </form>
  );
}

function Market({ onInstalled }: { onInstalled: () => void }) {
  const [keyword, setKeyword] = useState('');
  const [found, setFound] = useState<MarketSkill[] | null>(null);
  const [error, setError] = useState<CallError | null>(null);
  const search = async () => {
    setError(null);
    try {
      const page = await call('WorkService', 'SearchMarrowickSkills', { page: 1, pageSize: 20, keyword });
      setFound(page?.skills ?? []);
    } catch (e) {
      setError(toCallError(e));
    }
  };
  const install = async (slug: string) => {
    setError(null);
    try {
      await call('WorkService', 'InstallMarrowickSkill', { slug, scope: 'user', replace: false });
      onInstalled();
    } catch (e) {
      setError(toCallError(e));
    }
  };
  return (
    <section class="card" aria-label={t('skills.market')}>
      <h2>{t('skills.market')}</h2>
      <form class="setting-control" onSubmit={(e) => { e.preventDefault(); search(); }}>
        <input aria-label={t('skills.marketSearch')} value={keyword} onInput={(e) => setKeyword((e.target as HTMLInputElement).value)} />
        <button type="submit">{t('skills.marketSearch')}</button>
      </form>
      <ErrorNote error={error} />
      {found && (
        <ul class="rows">
          {found.map((s) => (
            <li class="row" key={s.slug}>
              <div class="model-main"><strong>{s.name}</strong><p class="muted small">{s.description}</p></div>
              <button type="button" class="small" onClick={() => install(s.slug)} aria-label={`${t('models.install')} ${s.name}`}>{t('models.install')}</button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export function Skills() {
  const [skills, setSkills] = useState<Skill[] | null>(null);
  const [trash, setTrash] = useState(false);
  const [error, setError] = useState<CallError | null>(null);
  const load = () =>
    call('WorkService', 'ListWorkSkills', trash ? { includeDeleted: true } : {}).then(
      (l) => {
        setSkills(l ?? []);
        setError(null);
      },
      (e) => setError(toCallError(e)),
    );
  useEffect(() => {
    load();
  }, [trash]);
  const shown = (skills ?? []).filter((s) => (trash ? !!s.deletedAt : !s.deletedAt));
  return (
    <div class="grid models-page">
      <section class="card" aria-label={t('nav.skills')}>
        <div class="threads-head">
          <h2>{t('nav.skills')}</h2>
          <label class="check"><input type="checkbox" checked={trash} onChange={(e) => setTrash((e.target as HTMLInputElement).checked)} />{t('skills.showTrash')}</label>
        </div>
        <ErrorNote error={error} />
        {skills === null ? <p class="muted">{t('common.loading')}</p> : shown.length === 0 ? <p class="muted">{t('skills.none')}</p> : null}
        <ul class="rows" id="skills">
          {shown.map((s) => <SkillRow skill={s} key={s.id} onChanged={load} />)}
        </ul>
      </section>
      <div class="side">
        <section class="card" aria-label={t('skills.import')}>
          <h2>{t('skills.import')}</h2>
          <Import onDone={load} />
        </section>
        <Market onInstalled={load} />
      </div>
    </div>
  );
}
