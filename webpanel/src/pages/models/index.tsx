// Models: the catalogue with its filters, fit scores and recommendations,
// each row with what people pick a model by (size, quantisation,
// parameters, context, the name to type); install with progress and
// cancel, start and stop, uninstall, the launch settings as a form whose
// start keeps them, and the import of a GGUF file or an OpenAI-compatible
// endpoint, whose new row comes first and into view. An action that cannot
// work is shown disabled with the reason. Above them, once the kept keys were
// set aside, the keys to enter again.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { catalogue, useKept } from '../../bridge/live';
import { ErrorNote } from '../../ui/common';
import { enumWord } from '../../ui/words';
import { localized, t } from '../../ui/i18n';
import './models.css';
import { useDownloads } from './downloads';
import { Import } from './import';
import { KeysLost } from './keys_lost';
import { Recommendations } from './recommendations';
import { FITS, ModelRow, useInstallFailures } from './row';

// Brings the import form into view with its first field ready to type in.
function goToImport() {
  const form = document.querySelector<HTMLFormElement>('form.import');
  form?.scrollIntoView?.({ block: 'start' });
  form?.querySelector<HTMLInputElement>('input:not([type=radio])')?.focus({ preventScroll: true });
}

function useCatalogue() {
  const { value: models, error } = useKept(catalogue);
  const load = () => catalogue.refresh();
  return { models, error, load };
}

export function Models() {
  const { models, error, load } = useCatalogue();
  // The model just imported: first in the list and scrolled to, whatever the filters.
  const [fresh, setFresh] = useState('');
  const downloads = useDownloads();
  const install = useInstallFailures();
  const [type, setType] = useState('');
  const [installedOnly, setInstalledOnly] = useState(false);
  const [fitsOnly, setFitsOnly] = useState(false);
  const [query, setQuery] = useState('');
  const searchRef = useRef<HTMLInputElement>(null);
  const types = useMemo(() => [...new Set((models ?? []).map((m) => m.type).filter(Boolean))].sort(), [models]);
  const shown = (models ?? []).filter(
    (m) =>
      m.name === fresh ||
      ((!type || m.type === type) &&
        (!installedOnly || m.status === 'installed') &&
        (!fitsOnly || FITS.includes(m.fit_level ?? '')) &&
        (!query || (m.name + ' ' + localized(m.display_name)).toLowerCase().includes(query.toLowerCase()))),
  );
  // The person's own models (imported files and endpoints) before the catalogue's, in their order.
  shown.sort((a, b) => Number(b.origin === 'imported') - Number(a.origin === 'imported'));
  const at = fresh ? shown.findIndex((m) => m.name === fresh) : -1;
  if (at > 0) shown.unshift(...shown.splice(at, 1));
  const listed = at >= 0;
  useEffect(() => {
    if (!listed) return;
    const row = document.querySelector(`#catalogue li.model[data-model="${CSS.escape(fresh)}"]`);
    row?.scrollIntoView?.({ block: 'center', behavior: 'smooth' });
  }, [fresh, listed]);
  return (
    <div class="grid models-page">
      <KeysLost refresh={models} />
      <section class="card wide" aria-labelledby="cat-title">
        <div class="cat-head">
          <h2 id="cat-title">{t('models.catalogue')}</h2>
          {/* One column (a phone, a narrow window) puts the import below the whole list. */}
          <button type="button" class="to-import" id="to-import" onClick={goToImport}>{t('models.import')}</button>
        </div>
        <div class="filters">
          <label class="field inline"><span>{t('models.search')}</span><input ref={searchRef} type="search" value={query} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} /></label>
          <label class="field inline">
            <span>{t('models.type')}</span>
            <select value={type} onChange={(e) => setType((e.target as HTMLSelectElement).value)}>
              <option value="">{t('models.allTypes')}</option>
              {types.map((x) => <option value={x} key={x}>{enumWord(x)}</option>)}
            </select>
          </label>
          <label class="check"><input type="checkbox" checked={installedOnly} onChange={(e) => setInstalledOnly((e.target as HTMLInputElement).checked)} /> {t('models.installedOnly')}</label>
          <label class="check"><input type="checkbox" checked={fitsOnly} onChange={(e) => setFitsOnly((e.target as HTMLInputElement).checked)} /> {t('models.fitsOnly')}</label>
        </div>
        <ErrorNote error={error} />
        {models === null && !error && <p class="muted">{t('common.loading')}</p>}
        {models !== null && shown.length === 0 && <p class="muted">{t('models.none')}</p>}
        <ul class="rows" id="catalogue">
          {shown.map((m) => <ModelRow key={m.name} m={m} download={downloads[m.name]} failure={install.failures.get(m.name)} clearFailure={install.clear} reload={load} fresh={m.name === fresh} />)}
        </ul>
      </section>
      <div class="side">
        <Import done={(name) => { setFresh(name); void load(); }} />
        {models && <Recommendations models={models} />}
      </div>
    </div>
  );
}
