// Runtimes: the inference engines with their versions and updates, install
// and uninstall with progress, the GPU devices llama.cpp can use and the
// storage folders; and the companion applications with install, start,
// stop, their endpoint and logs.
import { Fragment } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { call, callNamed, CallError, onBus, toCallError } from '../bridge/client';
import { AppRecord, GPUDevices, RuntimeRecord as RuntimeRow, RuntimeUpdate } from '../bridge/results';
import { useAction } from '../ui/action';
import { ErrorNote, Progress } from '../ui/common';
import { bytes, percent } from '../ui/format';
import { localized, t } from '../ui/i18n';
import { enumWord } from '../ui/words';
import { Unavailable } from './models/row';

type Installs = Record<string, { progress: number; stage: string; done: number; total: number }>;

function useInstalls(prefix: 'runtime' | 'app', reload: () => void) {
  const [installs, setInstalls] = useState<Installs>({});
  const [failures, setFailures] = useState<Record<string, CallError>>({});
  useEffect(
    () =>
      onBus((ev) => {
        const d = ev.data;
        const name = String(d.name ?? d.runtime_name ?? d.app_name ?? d.app ?? d.runtime ?? '');
        if (!name) return;
        if (ev.type === prefix + '_downloading' || ev.type === prefix + '_installing') {
          setInstalls((m) => ({
            ...m,
            [name]: { progress: Number(d.progress ?? 0), stage: String(d.stage ?? d.status ?? ''), done: Number(d.downloaded_bytes ?? 0), total: Number(d.total_bytes ?? 0) },
          }));
        } else {
          setInstalls((m) => {
            const { [name]: _gone, ...rest } = m;
            return rest;
          });
          // Worded by the failure's code where it has one; its text goes under Details.
          if (ev.type === prefix + '_error') {
            const failure = new CallError(String(d.error ?? d.message ?? ''), typeof d.code === 'string' ? d.code : '');
            setFailures((f) => ({ ...f, [name]: failure }));
          }
          reload();
        }
      }, [prefix + '_downloading', prefix + '_installing', prefix + '_installed', prefix + '_uninstalled', prefix + '_error', prefix + '_started', prefix + '_stopped']),
    [],
  );
  return { installs, setInstalls, failures };
}

function RuntimeItem({ r, install, failure, onChanged }: { r: RuntimeRow; install?: Installs[string]; failure?: CallError; onChanged: () => void }) {
  const [update, setUpdate] = useState<RuntimeUpdate | null>(null);
  const [confirm, setConfirm] = useState(false);
  const installed = r.install_status === 'installed';
  useEffect(() => {
    if (installed) call('RuntimeService', 'CheckRuntimeUpdateRequired', r.name).then(setUpdate, () => setUpdate(null));
  }, [r.name, installed]);
  const { run: act, error } = useAction(onChanged);
  const label = localized(r.desc, r.name);
  return (
    <li class="row runtime" data-runtime={r.name} data-status={r.install_status}>
      <div class="model-main">
        <strong>{r.name}</strong>
        <span class={'badge' + (installed ? ' on' : '')}>{r.install_status ? enumWord(r.install_status) : t('tc.notInstalled')}</span>
        {update?.required && <span class="badge update">{t('rt.update', { v: update.latest_version })}</span>}
        <p class="muted small">{label !== r.name ? label : ''}</p>
        <p class="small">
          {/* A built-in engine has no versions of its own: its records say "builtin". */}
          {t('rt.version')}: {r.installable === false ? t('rt.builtin') : r.current_version || r.version || '—'}
          {r.installable !== false && r.latest_version ? ` · ${t('rt.latest')}: ${r.latest_version}` : ''}
          {r.installable !== false && r.installed_versions?.length ? ` · ${t('rt.installedVersions')}: ${r.installed_versions.join(', ')}` : ''}
        </p>
        {install && (
          <>
            <Progress value={install.progress} label={t('rt.installing', { n: r.name })} />
            <p class="small muted">{enumWord(install.stage)} {percent(install.progress)} {install.total ? `${bytes(install.done)} / ${bytes(install.total)}` : ''}</p>
          </>
        )}
        <ErrorNote error={failure} class="small" />
        <ErrorNote error={error} />
        {confirm && (
          <div class="confirm">
            <span>{t('rt.confirmUninstall', { n: r.name })}</span>
            <button type="button" class="danger" onClick={() => { setConfirm(false); act(() => call('RuntimeService', 'UninstallRuntime', r.name)); }}>{t('rt.uninstall')}</button>
            <button type="button" onClick={() => setConfirm(false)}>{t('common.cancel')}</button>
          </div>
        )}
      </div>
      <div class="actions">
        {install ? (
          <button type="button" class="small" onClick={() => act(() => call('RuntimeService', 'CancelRuntimeInstall', r.name))} aria-label={`${t('common.cancel')} ${r.name}`}>{t('common.cancel')}</button>
        ) : (
          <>
            {(!installed || update?.required) && r.installable !== false && (
              <button type="button" class="small" onClick={() => act(() => call('RuntimeService', 'StartRuntimeInstall', r.name))} aria-label={`${installed ? t('rt.updateNow') : t('models.install')} ${r.name}`}>
                {installed ? t('rt.updateNow') : t('models.install')}
              </button>
            )}
            {installed && r.installable !== false && <button type="button" class="small danger" onClick={() => setConfirm(true)} aria-label={`${t('rt.uninstall')} ${r.name}`}>{t('rt.uninstall')}</button>}
            {installed && r.installable === false && (
              <Unavailable label={t('rt.uninstall')} aria={`${t('rt.uninstall')} ${r.name}`} reason={t('words.disabled.builtin')} id={'why-uninstall-' + r.name.replace(/[^\w-]/g, '_')} />
            )}
          </>
        )}
      </div>
    </li>
  );
}

function Devices() {
  const [list, setList] = useState<GPUDevices | null>(null);
  // A failed listing keeps its code, so the page words it.
  const [failed, setFailed] = useState<CallError | null>(null);
  useEffect(() => {
    call('RuntimeService', 'ListLlamaCppGPUDevices', '').then(setList, (e) => {
      setList({ devices: [] });
      setFailed(toCallError(e));
    });
  }, []);
  return (
    <section class="card" aria-label={t('rt.devices')}>
      <h2>{t('rt.devices')}</h2>
      {!list ? (
        <p class="muted">{t('common.loading')}</p>
      ) : (
        <>
          {(list.devices ?? []).length === 0 && <p class="muted" id="no-devices">{t('home.noGpu')}</p>}
          <ul class="rows">
            {(list.devices ?? []).map((d) => (
              <li class="row" key={d.id}>
                <div class="model-main"><strong>{d.name || d.id}</strong> <span class="muted small">{d.id} · {d.vendor} · {bytes(d.vram_bytes)}</span></div>
                <span class={'badge' + (d.available ? ' on' : '')}>{d.source}</span>
              </li>
            ))}
          </ul>
          {/* Without llama.cpp installed there is no list of its own to have failed: no devices, no failure. */}
          <ErrorNote error={failed ?? (list.runtime_installed ? list.error : undefined)} class="small" />
        </>
      )}
    </section>
  );
}

function Storage() {
  const [storage, setStorage] = useState<Record<string, unknown> | null>(null);
  useEffect(() => {
    call('RuntimeService', 'GetSystemConfig').then((r) => setStorage(r?.config?.storage ?? null), () => setStorage(null));
  }, []);
  if (!storage) return null;
  return (
    <section class="card" aria-label={t('rt.storage')}>
      <h2>{t('rt.storage')}</h2>
      <dl class="facts">
        {Object.entries(storage).filter(([, v]) => typeof v === 'string' && v).map(([k, v]) => (
          <Fragment key={k}>
            <dt class="muted">{enumWord(k)}</dt>
            <dd><code>{String(v)}</code></dd>
          </Fragment>
        ))}
      </dl>
      <p class="small muted">{t('rt.moveHint')} <a href="#/settings">{t('nav.settings')}</a></p>
    </section>
  );
}

export function Runtimes() {
  const [list, setList] = useState<RuntimeRow[] | null>(null);
  const [error, setError] = useState<CallError | null>(null);
  const load = () => call('RuntimeService', 'ListRuntimes').then((l) => { setList(l ?? []); setError(null); }, (e) => setError(toCallError(e)));
  const { installs, failures } = useInstalls('runtime', load);
  useEffect(() => {
    load();
  }, []);
  return (
    <div class="grid models-page">
      <section class="card" aria-label={t('nav.runtimes')}>
        <h2>{t('nav.runtimes')}</h2>
        <ErrorNote error={error} />
        {!list && <p class="muted">{t('common.loading')}</p>}
        <ul class="rows" id="runtimes">
          {(list ?? []).map((r) => <RuntimeItem r={r} key={r.name} install={installs[r.name]} failure={failures[r.name]} onChanged={load} />)}
        </ul>
      </section>
      <div class="side">
        <Devices />
        <Storage />
      </div>
    </div>
  );
}

// ---- companion applications ----

function AppItem({ a, install, failure, onChanged }: { a: AppRecord; install?: Installs[string]; failure?: CallError; onChanged: () => void }) {
  const [logs, setLogs] = useState<string[] | null>(null);
  const { run, error, setError } = useAction(onChanged);
  const act = (method: 'InstallApp' | 'UninstallApp' | 'StartApp' | 'StopApp') => run(() => callNamed('AppService', method, { name: a.name }));
  const showLogs = async () => {
    if (logs) return setLogs(null);
    try {
      setLogs((await callNamed('AppService', 'GetAppLogs', { name: a.name })) ?? []);
    } catch (e) {
      setError(toCallError(e));
    }
  };
  const installed = a.install_status === 'installed';
  const running = a.run_status === 'running';
  const endpoints = (a.ui_modes ?? []).filter((m) => typeof m.endpoint === 'string' && /^https?:\/\//.test(m.endpoint));
  return (
    <li class="row app" data-app={a.name} data-status={a.install_status} data-run={a.run_status}>
      <div class="model-main">
        <strong>{localized(a.display_name, a.name)}</strong> <span class="muted small">{a.version}</span>
        <span class={'badge' + (installed ? ' on' : '')}>{enumWord(a.install_status)}</span>
        {a.run_status && <span class={'badge' + (running ? ' on' : '')}>{enumWord(a.run_status)}</span>}
        <p class="muted small">{localized(a.description)}</p>
        {running && endpoints.map((m) => (
          <p class="small" key={m.type}>{m.label || m.type}: <a href={m.endpoint} target="_blank" rel="noopener noreferrer">{m.endpoint}</a></p>
        ))}
        {install && <Progress value={install.progress} label={t('rt.installing', { n: a.name })} />}
        <ErrorNote error={failure} class="small" />
        {logs && <pre class="log-tail" aria-label={t('apps.logs')}>{logs.join('\n') || t('apps.noLogs')}</pre>}
        <ErrorNote error={error} />
      </div>
      <div class="actions">
        {!installed && !install && <button type="button" class="small" onClick={() => act('InstallApp')} aria-label={`${t('models.install')} ${a.name}`}>{t('models.install')}</button>}
        {installed && !running && <button type="button" class="small" onClick={() => act('StartApp')} aria-label={`${t('common.start')} ${a.name}`}>{t('common.start')}</button>}
        {running && <button type="button" class="small" onClick={() => act('StopApp')} aria-label={`${t('common.stop')} ${a.name}`}>{t('common.stop')}</button>}
        {installed && <button type="button" class="small" onClick={showLogs} aria-label={`${t('apps.logs')} ${a.name}`}>{t('apps.logs')}</button>}
        {installed && !running && <button type="button" class="small danger" onClick={() => act('UninstallApp')} aria-label={`${t('rt.uninstall')} ${a.name}`}>{t('rt.uninstall')}</button>}
      </div>
    </li>
  );
}

export function Apps() {
  const [list, setList] = useState<AppRecord[] | null>(null);
  const [error, setError] = useState<CallError | null>(null);
  const load = () => callNamed('AppService', 'ListApps', {}).then((l) => { setList(l ?? []); setError(null); }, (e) => setError(toCallError(e)));
  const { installs, failures } = useInstalls('app', load);
  useEffect(() => {
    load();
    const timer = setInterval(load, 5000);
    return () => clearInterval(timer);
  }, []);
  return (
    <section class="card" aria-label={t('nav.apps')}>
      <h2>{t('nav.apps')}</h2>
      <ErrorNote error={error} />
      {list && list.length === 0 && <p class="muted">{t('apps.none')}</p>}
      <ul class="rows" id="apps">
        {(list ?? []).map((a) => <AppItem a={a} key={a.name} install={installs[a.name]} failure={failures[a.name]} onChanged={load} />)}
      </ul>
    </section>
  );
}
