// The environment check's items in the panel's words: each check says what it
// found by its id, its code and its status, never by the service's English
// title and detail, which stay behind the details.
import type { EnvironmentReport } from '../bridge/results';
import { t, TextKey, texts } from '../ui/i18n';

type Check = EnvironmentReport['checks'][number];

function known(key: string): key is TextKey {
  return Object.prototype.hasOwnProperty.call(texts(), key);
}

// What the check is about: a graphics card keeps its own name.
export function checkTitle(c: Check): string {
  if (/^gpu\.\d+$/.test(c.id) && c.title) return c.title;
  const key = c.category === 'detector' ? 'env.title.detector' : 'env.title.' + c.id;
  return known(key) ? t(key) : t('env.title.detector');
}

// The Visual C++ runtime is Windows' own: on any other system nothing uses it.
function onWindows(): boolean {
  return typeof navigator !== 'undefined' && /Windows/.test(navigator.userAgent);
}

// What the check found, or "" when the panel has no words for it (the
// service's detail is then shown behind the details only).
export function checkDetail(c: Check): string {
  const byCode = 'env.detail.' + (c.error_code ?? '');
  if (c.error_code && known(byCode)) return t(byCode);
  if (c.error_code) return '';
  if (c.id === 'vc_runtime') return t(onWindows() ? 'env.detail.vc.used' : 'env.detail.vc.unused');
  if (c.id === 'gpu.none') return t('env.detail.gpu.none');
  if (c.id === 'phison_aicache') return t('env.detail.phison.ok');
  if (/^gpu\.\d+$/.test(c.id)) return t('env.detail.gpu.ok');
  return '';
}

export function categoryWord(category: string): string {
  const key = 'env.cat.' + category;
  return known(key) ? t(key) : category;
}

export function repairWord(repair: string): string {
  const key = 'env.fix.' + repair;
  return known(key) ? t(key) : repair;
}
