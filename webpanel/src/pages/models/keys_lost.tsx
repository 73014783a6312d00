// The keys to enter again once the kept keys were set aside at a start: the
// endpoints and messaging bindings that were given a key no store holds now,
// each with what to do; nothing while the kept keys were never set aside.
import { call } from '../../bridge/client';
import { SetAsideStore } from '../../bridge/results';
import { usePoll } from '../../ui/common';
import { t } from '../../ui/i18n';

const setAside = () => call('StoreNoticeService', 'ListSetAsideStores');

export function KeysLost({ refresh }: { refresh: unknown }) {
  const list = usePoll(setAside, 0, [refresh]);
  const stores: SetAsideStore[] = Array.isArray(list.value) ? list.value : [];
  const keys = stores.filter((s) => Array.isArray(s.keys_lost));
  if (keys.length === 0) return null;
  // The newest set-aside names the file; every one answers the same list.
  const newest = keys[keys.length - 1];
  const lost = newest.keys_lost ?? [];
  return (
    <section class="card keys-lost" role="alert" aria-labelledby="keys-lost-title">
      <h2 id="keys-lost-title">{t('models.keysLost')}</h2>
      <p>{t('models.keysLostWhy', { aside: newest.aside })}</p>
      {lost.length === 0 && <p class="muted">{t('models.keysLostNone')}</p>}
      <ul>
        {lost.map((k) => (
          <li key={`${k.kind}:${k.name}`} data-kind={k.kind} data-name={k.name}>
            {k.kind === 'endpoint'
              ? t('models.keysLostEndpoint', { name: k.name })
              : t('models.keysLostBinding', { platform: k.platform ?? '', name: k.name })}
          </li>
        ))}
      </ul>
    </section>
  );
}
