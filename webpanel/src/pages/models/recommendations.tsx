// The chat models recommended for this machine, with the reasons.
import { chatRecommendations, useKept } from '../../bridge/live';
import { ModelInfo } from '../../bridge/results';
import { lang, localized, t } from '../../ui/i18n';
import { recommendationNoteIn } from '../../ui/words';


export function Recommendations({ models }: { models: ModelInfo[] }) {
  const recs = (useKept(chatRecommendations).value ?? []).filter((x) => x.is_recommended).slice(0, 3);
  if (recs.length === 0) return null;
  return (
    <section class="card" aria-labelledby="rec-title">
      <h2 id="rec-title">{t('models.recommended')}</h2>
      <ul class="rows">
        {recs.map((r) => (
          <li class="row" key={r.model_name}>
            <div>
              <strong>{localized(models.find((m) => m.name === r.model_name)?.display_name, r.model_name)}</strong> <span class="badge">{Math.round(r.recommend_score ?? 0)}</span>
              <div class="muted small">{(r.reason_codes ?? []).map((n) => recommendationNoteIn(n, lang)).filter(Boolean).join(' · ')}</div>
            </div>
          </li>
        ))}
      </ul>
    </section>
  );
}
