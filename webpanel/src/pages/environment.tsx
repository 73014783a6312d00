// Environment: the check's report (each check's status, detail and repair
// kind), a new check, and the automatic repair of the checks that have one,
// followed through the service's "environment:event" messages.
import { useEffect, useState } from 'preact/hooks';
import { call, CallError, onServiceEvent, toCallError } from '../bridge/client';
import { EVENTS } from '../bridge/names';
import { record } from '../bridge/payload';
import { EnvironmentReport as Report } from '../bridge/results';
import { ErrorNote, Progress, RawDetails } from '../ui/common';
import { enumWord } from '../ui/words';
import { t } from '../ui/i18n';
import { categoryWord, checkDetail, checkTitle, repairWord } from './environment_words';

function fixable(r: Report | null): string[] {
  return (r?.checks ?? []).filter((c) => c.repair === 'automatic' && c.status === 'error').map((c) => c.id);
}

export function Environment() {
  const [report, setReport] = useState<Report | null>(null);
  const [error, setError] = useState<CallError | null>(null);
  const [checking, setChecking] = useState(false);
  const [repair, setRepair] = useState<{ total: number; done: string[]; failed: string[] } | null>(null);
  useEffect(() => {
    call('EnvFixService', 'GetEnvironmentReport').then(
      (r) => (r?.run_id ? setReport(r) : recheck()),
      (e) => setError(toCallError(e)),
    );
    return onServiceEvent(EVENTS.environment, (message, data) => {
      const report = record<Report>(data, 'report');
      if (message === 'environment.report' && report) setReport(report);
      if (message === 'environment.repair.started') setRepair({ total: Array.isArray(data.issues) ? data.issues.length : 0, done: [], failed: [] });
      if (message === 'environment.repair.item') setRepair((r) => r && { ...r, done: [...r.done, String(data.issue_id ?? '')] });
      if (message === 'environment.repair.failed') setRepair((r) => r && { ...r, failed: [...r.failed, String(data.issue_id ?? '')] });
      if (message === 'environment.repair.done') {
        setRepair(null);
        if (report) setReport(report);
        if (data.ok === false && data.error) setError(new CallError(String(data.error)));
      }
    });
  }, []);
  const recheck = async () => {
    setChecking(true);
    setError(null);
    try {
      setReport(await call('EnvFixService', 'RecheckEnvironment'));
    } catch (e) {
      setError(toCallError(e));
    }
    setChecking(false);
  };
  const repairAll = async () => {
    const ids = fixable(report);
    setError(null);
    setRepair({ total: ids.length, done: [], failed: [] });
    try {
      await call('EnvFixService', 'StartEnvironmentRepair', ids);
    } catch (e) {
      setRepair(null);
      setError(toCallError(e));
    }
  };
  const ids = fixable(report);
  return (
    <section class="card environment" aria-label={t('nav.environment')} data-status={report?.status ?? ''}>
      <div class="threads-head">
        <h2>{t('nav.environment')}</h2>
        {report && <span class={'badge' + (report.status === 'ok' ? ' on' : '')} id="env-status">{enumWord(report.status)}</span>}
      </div>
      {report && <p class="small muted">{t('env.checkedAt', { t: new Date(report.checked_at).toLocaleString() })}</p>}
      <div class="actions" style={{ justifyContent: 'flex-start' }}>
        <button type="button" onClick={recheck} disabled={checking}>{checking ? t('env.checking') : t('env.recheck')}</button>
        {ids.length > 0 && <button type="button" class="primary" disabled={!!repair} onClick={repairAll}>{t('env.repair', { n: ids.length })}</button>}
      </div>
      {repair && (
        <>
          <Progress value={repair.total ? ((repair.done.length + repair.failed.length) / repair.total) * 100 : 10} label={t('env.repairing')} />
          <p class="small muted">{t('env.repairing')} {repair.done.length + repair.failed.length} / {repair.total}</p>
        </>
      )}
      <ErrorNote error={error} />
      <ul class="rows" id="checks">
        {(report?.checks ?? []).map((c) => (
          <li class="row check-item" key={c.id} data-check={c.id} data-status={c.status}>
            <div class="model-main">
              <strong>{checkTitle(c)}</strong>
              <span class={'badge status-' + c.status + (c.status === 'ok' ? ' on' : '')}>{enumWord(c.status)}</span>
              <span class="badge">{categoryWord(c.category)}</span>
              {checkDetail(c) && <p class="small check-detail">{checkDetail(c)}</p>}
              <RawDetails code={c.error_code ?? ''} message={c.detail ?? ''} />
            </div>
            <div class="small muted repair-kind">
              {t('env.repairKind')}: {repairWord(c.repair)}
              {c.repair === 'external' && c.external_url && /^https?:\/\//.test(c.external_url) && (
                <> · <a href={c.external_url} target="_blank" rel="noopener noreferrer">{t('env.guide')}</a></>
              )}
            </div>
          </li>
        ))}
      </ul>
    </section>
  );
}
