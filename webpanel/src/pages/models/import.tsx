// The import of a GGUF file or an OpenAI-compatible endpoint.
import { useState } from 'preact/hooks';
import { call, CallError, toCallError } from '../../bridge/client';
import { ErrorNote } from '../../ui/common';
import { t } from '../../ui/i18n';


export function Import({ done }: { done: (name: string) => void }) {
  const [kind, setKind] = useState<'gguf' | 'openai'>('gguf');
  const [form, setForm] = useState({ path: '', name: '', base_url: '', model_id: '', api_key: '' });
  const [error, setError] = useState<CallError | null>(null);
  const [busy, setBusy] = useState(false);
  const [imported, setImported] = useState('');
  const [importedKind, setImportedKind] = useState<'gguf' | 'openai'>('gguf');
  const set = (k: keyof typeof form) => (e: Event) => setForm({ ...form, [k]: (e.target as HTMLInputElement).value });
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setImported('');
    const body =
      kind === 'gguf'
        ? { source: 'gguf', type: 'text-generation', name: form.name, main_gguf_path: form.path }
        : { source: 'openai-compatible', type: 'text-generation', name: form.name, base_url: form.base_url, model_id: form.model_id, api_key: form.api_key };
    try {
      const info = await call('ModelService', 'ImportLocalModel', JSON.stringify(body));
      const name = String(info?.name ?? form.name);
      setForm({ path: '', name: '', base_url: '', model_id: '', api_key: '' });
      setImported(name);
      setImportedKind(kind);
      done(name);
    } catch (err) {
      setError(toCallError(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="card import" onSubmit={submit} aria-labelledby="import-title">
      <h2 id="import-title">{t('models.import')}</h2>
      <div role="radiogroup" aria-label={t('models.import')} class="tabs">
        <label><input type="radio" name="import-kind" checked={kind === 'gguf'} onChange={() => setKind('gguf')} /> {t('models.importFile')}</label>
        <label><input type="radio" name="import-kind" checked={kind === 'openai'} onChange={() => setKind('openai')} /> {t('models.importEndpoint')}</label>
      </div>
      {kind === 'gguf' ? (
        <label class="field">
          <span>{t('models.path')}</span>
          <input id="import-path" value={form.path} onInput={set('path')} placeholder="/home/me/models/model.gguf" required />
        </label>
      ) : (
        <>
          <label class="field"><span>{t('models.baseUrl')}</span><input id="import-base-url" value={form.base_url} onInput={set('base_url')} placeholder="https://api.example.com/v1" required /></label>
          <label class="field"><span>{t('models.modelId')}</span><input id="import-model-id" value={form.model_id} onInput={set('model_id')} required /></label>
          <label class="field"><span>{t('models.apiKey')}</span><input id="import-api-key" type="password" autocomplete="off" value={form.api_key} onInput={set('api_key')} /></label>
        </>
      )}
      <label class="field"><span>{t('models.name')}</span><input id="import-name" value={form.name} onInput={set('name')} /></label>
      <ErrorNote error={error} id="import-error" />
      {imported && (
        <p class="saved" id="import-done" role="status">
          {t(importedKind === 'openai' ? 'models.importedEndpointAs' : 'models.importedAs', { name: imported })}
        </p>
      )}
      <button type="submit" class="primary" disabled={busy}>{t('models.doImport')}</button>
    </form>
  );
}
