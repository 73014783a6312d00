// The work settings, saved through the system configuration: the model,
// the workspace folder, the tool profile and tools, and the memory.
import { useEffect, useState } from 'preact/hooks';
import { call, CallError, onBus, toCallError } from '../../bridge/client';
import { SystemConfig } from '../../bridge/results';
import { installedModels, useKept } from '../../bridge/live';
import { ErrorNote } from '../../ui/common';
import { enumWord } from '../../ui/words';
import { t } from '../../ui/i18n';

export function useSystemConfig() {
  const [cfg, setCfg] = useState<SystemConfig | null>(null);
  // The tool switches that are off but that the tool profile ignores.
  const [ignored, setIgnored] = useState<string[]>([]);
  const [error, setError] = useState<CallError | null>(null);
  useEffect(() => {
    const load = () => call('RuntimeService', 'GetSystemConfig').then((r) => {
      setCfg(r?.config ?? null);
      setIgnored(r?.work_tools_ignored ?? []);
    }, (e) => setError(toCallError(e)));
    load();
    return onBus(() => load(), ['config_updated']);
  }, []);
  return { cfg, setCfg, ignored, setIgnored, error };
}

// Whether the agent's workspace is read-only to the model (it holds the home
// folder or the application's own folders), asked again when the stored root changes.
function useWorkspaceReadOnly(root: unknown) {
  const [readOnly, setReadOnly] = useState(false);
  useEffect(() => {
    call('WorkService', 'GetWorkspaceAccess').then((a) => setReadOnly(!!a?.readOnly), () => setReadOnly(false));
  }, [root]);
  return readOnly;
}

export const PROFILES = ['full', 'shell_first', 'adaptive'];
export const TOOLS = ['web_search', 'file', 'http_fetch', 'browser'];

export function WorkSettings({ system }: { system: ReturnType<typeof useSystemConfig> }) {
  const { cfg, setCfg, ignored, setIgnored, error } = system;
  const installed = useKept(installedModels).value;
  const models = (installed ?? [])
    .filter((m) => m?.status === 'installed' && /text-generation|chat|vision|multimodal|llm/i.test(String(m.type ?? '')))
    .map((m) => String(m.name));
  const [fieldErrors, setFieldErrors] = useState<Record<string, CallError | null>>({});
  const [saved, setSaved] = useState('');
  // The agent was not running, or the change is the switch itself: it
  // takes effect at the next start, and the note says so.
  const [atNextStart, setAtNextStart] = useState(false);
  const [root, setRoot] = useState('');
  const [limit, setLimit] = useState('');
  const work = cfg?.work;
  const readOnly = useWorkspaceReadOnly(work?.workspace_root);
  // Each field follows its own stored value only, so saving one field
  // leaves what is being typed in another alone.
  useEffect(() => setRoot(String(work?.workspace_root ?? '')), [work?.workspace_root]);
  useEffect(() => setLimit(String(work?.memory?.preload_limit ?? '')), [work?.memory?.preload_limit]);
  if (!work) return <section class="card"><h2>{t('work.settings')}</h2><ErrorNote error={error} /></section>;

  const fail = (field: string, e: unknown) => setFieldErrors((m) => ({ ...m, [field]: toCallError(e) }));
  const save = async (field: string, patch: Record<string, unknown>) => {
    setSaved('');
    setFieldErrors((m) => ({ ...m, [field]: null }));
    try {
      const r = await call('RuntimeService', 'UpdateSystemConfig', { work: patch });
      if (r?.config) setCfg(r.config);
      setIgnored(r?.work_tools_ignored ?? []);
      setAtNextStart(Array.isArray(r?.applies_at_next_start) && r.applies_at_next_start.length > 0);
      setSaved(field);
    } catch (e) {
      fail(field, e);
    }
  };
  const saveRoot = async () => {
    setFieldErrors((m) => ({ ...m, root: null }));
    try {
      await call('WorkService', 'ValidateWorkspaceDir', root);
    } catch (e) {
      return fail('root', e);
    }
    save('root', { workspace_root: root });
  };
  const saveLimit = () => {
    const n = Number(limit.trim());
    if (!/^\d+$/.test(limit.trim()) || n > 1000) return fail('limit', new CallError(t('work.limitInvalid')));
    save('limit', { memory: { ...work.memory, preload_limit: n } });
  };
  const note = (field: string) => (
    <>
      {saved === field && <span class="saved" role="status">{t(atNextStart ? 'settings.afterRestart' : 'common.saved')}</span>}
      <ErrorNote error={fieldErrors[field] ?? null} id={'work-' + field + '-error'} />
    </>
  );
  const modelOptions = !work.model || models.includes(work.model) ? models : [work.model, ...models];
  return (
    <section class="card work-settings" aria-label={t('work.settings')}>
      <h2>{t('work.settings')}</h2>
      <div class="setting">
        <label for="work-model">{t('work.model')}</label>
        <select id="work-model" value={work.model ?? ''} onChange={(e) => save('model', { model: (e.target as HTMLSelectElement).value })}>
          <option value="">{t('work.noModel')}</option>
          {modelOptions.map((m) => <option value={m} key={m}>{m}</option>)}
        </select>
        {note('model')}
      </div>
      <div class={'setting' + (fieldErrors.root ? ' invalid' : '')}>
        <label for="work-root">{t('work.workspace')}</label>
        <div class="setting-control">
          <input id="work-root" value={root} aria-invalid={fieldErrors.root ? 'true' : undefined}
            aria-describedby={fieldErrors.root ? 'work-root-error' : undefined}
            onInput={(e) => setRoot((e.target as HTMLInputElement).value)} onKeyDown={(e) => e.key === 'Enter' && saveRoot()} />
          <button type="button" onClick={saveRoot} aria-label={`${t('common.save')} ${t('work.workspace')}`}>{t('common.save')}</button>
        </div>
        {readOnly && <p class="muted small" role="note" id="work-root-read-only">{t('work.workspaceReadOnly')}</p>}
        {note('root')}
      </div>
      <div class="setting">
        <label for="work-profile">{t('work.profile')}</label>
        <select id="work-profile" value={work.tool_profile || 'full'} onChange={(e) => save('profile', { tool_profile: (e.target as HTMLSelectElement).value })}>
          {PROFILES.map((p) => <option value={p} key={p}>{enumWord(p)}</option>)}
        </select>
        {note('profile')}
      </div>
      <fieldset class="setting">
        <legend>{t('work.tools')}</legend>
        <label class="check">
          <input type="checkbox" checked={!!work.tools?.exec_command?.enabled}
            onChange={(e) => save('tools', { tools: { ...work.tools, exec_command: { ...work.tools?.exec_command, enabled: (e.target as HTMLInputElement).checked } } })} />
          {enumWord('exec_command')}
        </label>
        {TOOLS.map((k) => (
          <label class="check" key={k}>
            <input type="checkbox" checked={!!work.tools?.[k]} onChange={(e) => save('tools', { tools: { ...work.tools, [k]: (e.target as HTMLInputElement).checked } })} />
            {enumWord(k)}
          </label>
        ))}
        {ignored.length > 0 && <p class="muted small" role="note">{t('work.profileIgnores')}</p>}
        {note('tools')}
      </fieldset>
      <fieldset class="setting">
        <legend>{t('work.memory')}</legend>
        <label class="check">
          <input type="checkbox" checked={!!work.memory?.enabled} onChange={(e) => save('memory', { memory: { ...work.memory, enabled: (e.target as HTMLInputElement).checked } })} />
          {t('work.memoryOn')}
        </label>
        <label class="check">
          <input type="checkbox" checked={!!work.memory?.auto_extract} onChange={(e) => save('memory', { memory: { ...work.memory, auto_extract: (e.target as HTMLInputElement).checked } })} />
          {t('work.autoExtract')}
        </label>
        {note('memory')}
        <div class={'setting-control' + (fieldErrors.limit ? ' invalid' : '')}>
          <label for="work-limit">{t('work.preload')}</label>
          <input id="work-limit" inputMode="numeric" value={limit} aria-invalid={fieldErrors.limit ? 'true' : undefined}
            onInput={(e) => setLimit((e.target as HTMLInputElement).value)} onKeyDown={(e) => e.key === 'Enter' && saveLimit()} />
          <button type="button" onClick={saveLimit} aria-label={`${t('common.save')} ${t('work.preload')}`}>{t('common.save')}</button>
        </div>
        {note('limit')}
      </fieldset>
    </section>
  );
}
