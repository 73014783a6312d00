// The panel's frame: the navigation rail with the pages whose services are
// registered, and the page the address names (#/home, #/chat, #/models, #/settings).
import { useEffect, useState } from 'preact/hooks';
import { registered } from './bridge/client';
import { ServiceName } from './bridge/names';
import { t, TextKey } from './ui/i18n';
import { Chat } from './pages/chat';
import { Home } from './pages/home';
import { Models } from './pages/models';
import { Settings } from './pages/settings';

interface Page {
  id: string;
  label: TextKey;
  icon: string;
  needs: ServiceName[];
  view: () => preact.JSX.Element;
}

const PAGES: Page[] = [
  { id: 'home', label: 'nav.home', icon: 'M3 11 12 3l9 8v10h-6v-6H9v6H3z', needs: ['BootService', 'MonitorService', 'ModelService', 'RuntimeService'], view: () => <Home /> },
  { id: 'chat', label: 'nav.chat', icon: 'M4 4h16v12H8l-4 4zM8 9h8M8 12h5', needs: ['ModelService', 'RuntimeService', 'HistoryService'], view: () => <Chat /> },
  { id: 'models', label: 'nav.models', icon: 'M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z', needs: ['ModelService'], view: () => <Models /> },
  { id: 'settings', label: 'nav.settings', icon: 'M12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8zm9 4-2.2-.7-.5-1.3 1-2.1-1.2-1.2-2.1 1-1.3-.5L14 3h-4l-.7 2.2-1.3.5-2.1-1-1.2 1.2 1 2.1-.5 1.3L3 10v4l2.2.7.5 1.3-1 2.1 1.2 1.2 2.1-1 1.3.5L10 21h4l.7-2.2 1.3-.5 2.1 1 1.2-1.2-1-2.1.5-1.3L21 14z', needs: ['RuntimeService'], view: () => <Settings /> },
];

function route(): string {
  return location.hash.replace(/^#\/?/, '') || 'home';
}

export function App() {
  const [services, setServices] = useState<Record<string, string[]> | null>(null);
  const [at, setAt] = useState(route());
  useEffect(() => {
    registered().then(setServices, () => setServices({}));
    const onHash = () => setAt(route());
    addEventListener('hashchange', onHash);
    return () => removeEventListener('hashchange', onHash);
  }, []);
  const pages = services ? PAGES.filter((p) => p.needs.every((s) => s in services)) : [];
  const page = pages.find((p) => p.id === at) ?? pages[0];
  useEffect(() => {
    if (page) document.title = 'Brindell · ' + t(page.label);
  }, [page?.id]);
  return (
    <div class="frame">
      <nav class="rail" aria-label={t('nav.label')}>
        <div class="brand" aria-hidden="true">B</div>
        {pages.map((p) => (
          <a href={'#/' + p.id} class="rail-item" aria-current={p === page ? 'page' : undefined} key={p.id}>
            <svg viewBox="0 0 24 24" aria-hidden="true"><path d={p.icon} /></svg>
            <span>{t(p.label)}</span>
          </a>
        ))}
      </nav>
      <main class="page" id="page" data-page={page?.id ?? ''}>
        {services === null ? <p class="muted">{t('common.loading')}</p> : page ? page.view() : null}
      </main>
    </div>
  );
}
