// The composer's choices: the model, the task, and what the task takes (web
// research and reasoning for a chat, the image model, the two languages of
// a translation).
import { ModelInfo } from '../../bridge/results';
import { t, TextKey } from '../../ui/i18n';
import { LANGUAGES, Settings } from './settings';
import { servedHere } from '../model_facts';

export function ComposerOptions({ settings, set, models, imageModels }: {
  settings: Settings;
  set: <K extends keyof Settings>(k: K, v: Settings[K]) => void;
  models: ModelInfo[];
  imageModels: ModelInfo[];
}) {
  return (
    <div class="composer-options">
      <label class="field inline">
        <span>{t('chat.model')}</span>
        <select id="chat-model" value={settings.model} onChange={(e) => set('model', (e.target as HTMLSelectElement).value)}>
          {models.length === 0 && <option value="">{t('chat.noModels')}</option>}
          {models.map((m) => (
            <option key={m.name} value={m.name}>
              {m.name}
              {servedHere(m) ? ' · ' + t('models.running') : ''}
            </option>
          ))}
        </select>
      </label>
      <label class="field inline">
        <span>{t('chat.task')}</span>
        <select id="chat-task" value={settings.task} onChange={(e) => set('task', (e.target as HTMLSelectElement).value as Settings['task'])}>
          {(['chat', 'image', 'translate'] as const).map((k) => (
            <option key={k} value={k}>
              {t(('chat.task.' + k) as TextKey)}
            </option>
          ))}
        </select>
      </label>
      {settings.task === 'chat' && (
        <>
          <label class="check">
            <input type="checkbox" id="chat-web" checked={settings.webSearch} onChange={(e) => set('webSearch', (e.target as HTMLInputElement).checked)} />
            {t('chat.webSearch')}
          </label>
          {settings.webSearch && (
            <select id="chat-search-mode" aria-label={t('chat.searchMode')} value={settings.searchMode} onChange={(e) => set('searchMode', (e.target as HTMLSelectElement).value as Settings['searchMode'])}>
              {(['speed', 'balanced', 'quality'] as const).map((k) => (
                <option key={k} value={k}>
                  {t(('chat.mode.' + k) as TextKey)}
                </option>
              ))}
            </select>
          )}
          <label class="field inline">
            <span>{t('chat.reasoning')}</span>
            <select id="chat-reasoning" value={settings.reasoning} onChange={(e) => set('reasoning', (e.target as HTMLSelectElement).value as Settings['reasoning'])}>
              {(['', 'low', 'medium', 'high'] as const).map((k) => (
                <option key={k} value={k}>
                  {t(('chat.effort.' + (k || 'off')) as TextKey)}
                </option>
              ))}
            </select>
          </label>
        </>
      )}
      {settings.task === 'image' && imageModels.length > 0 && (
        <label class="field inline">
          <span>{t('chat.imageModel')}</span>
          <select id="chat-image-model" value={settings.imageModel} onChange={(e) => set('imageModel', (e.target as HTMLSelectElement).value)}>
            {imageModels.map((m) => (
              <option key={m.name} value={m.name}>
                {m.name}
              </option>
            ))}
          </select>
        </label>
      )}
      {settings.task === 'translate' && (
        <>
          <label class="field inline">
            <span>{t('chat.from')}</span>
            <select id="chat-source" value={settings.source} onChange={(e) => set('source', (e.target as HTMLSelectElement).value)}>
              {LANGUAGES.map(([c, n]) => (
                <option key={c} value={c}>
                  {n}
                </option>
              ))}
            </select>
          </label>
          <label class="field inline">
            <span>{t('chat.to')}</span>
            <select id="chat-target" value={settings.target} onChange={(e) => set('target', (e.target as HTMLSelectElement).value)}>
              {LANGUAGES.map(([c, n]) => (
                <option key={c} value={c}>
                  {n}
                </option>
              ))}
            </select>
          </label>
        </>
      )}
    </div>
  );
}
