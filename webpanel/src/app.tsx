// The panel's frame: the navigation rail with the pages whose services are
// registered, and the page the address names (#/home, #/chat, #/work, ...).
// On a narrow screen the rail folds into a top bar whose menu lists the pages.
import { useEffect, useRef, useState } from 'preact/hooks';
import { registered } from './bridge/client';
import { dropAhead } from './bridge/live';
import { ServiceName } from './bridge/names';
import { t, TextKey } from './ui/i18n';
import { Chat } from './pages/chat';
import { askAheadForHome, Home } from './pages/home';
import { Models } from './pages/models';
import { Settings } from './pages/settings';
import { Work } from './pages/work';
import { Skills } from './pages/skills';
import { MemoryPage, Toolchains } from './pages/memory';
import { Jobs } from './pages/jobs';
import { Apps, Runtimes } from './pages/runtimes';
import { Benchmarks } from './pages/benchmarks';
import { Environment } from './pages/environment';
import { Meetings } from './pages/meetings';
import { Summaries } from './pages/summaries';
import { Account, UpdateNotice } from './pages/account';
import { Operations } from './pages/operations';
import { Messaging } from './pages/messaging';

interface Page {
  id: string;
  label: TextKey;
  icon: string;
  needs: ServiceName[];
  view: () => preact.JSX.Element;
  // Makes the page's first calls before the frame knows the services, when the panel opens on it.
  ahead?: () => void;
}

const PAGES: Page[] = [
  { id: 'home', label: 'nav.home', icon: 'M3 11 12 3l9 8v10h-6v-6H9v6H3z', needs: ['BootService', 'MonitorService', 'ModelService', 'RuntimeService'], view: () => <Home />, ahead: askAheadForHome },
  { id: 'chat', label: 'nav.chat', icon: 'M4 4h16v12H8l-4 4zM8 9h8M8 12h5', needs: ['ModelService', 'RuntimeService', 'HistoryService'], view: () => <Chat /> },
  { id: 'models', label: 'nav.models', icon: 'M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z', needs: ['ModelService'], view: () => <Models /> },
  { id: 'work', label: 'nav.work', icon: 'M4 7h16v12H4zM9 7V4h6v3M4 12h16', needs: ['WorkService', 'RuntimeService', 'ModelService'], view: () => <Work /> },
  { id: 'skills', label: 'nav.skills', icon: 'M12 2l3 6 6 1-4.5 4.5 1 6.5-5.5-3-5.5 3 1-6.5L3 9l6-1z', needs: ['WorkService'], view: () => <Skills /> },
  { id: 'memory', label: 'nav.memory', icon: 'M5 3h11l3 3v15H5zM8 8h8M8 12h8M8 16h5', needs: ['WorkService'], view: () => <MemoryPage /> },
  { id: 'jobs', label: 'nav.jobs', icon: 'M12 3a9 9 0 1 1 0 18a9 9 0 1 1 0-18zM12 5a7 7 0 1 0 0 14a7 7 0 1 0 0-14zM11 7h2v5.2l3.2 3.2-1.4 1.4-3.8-3.8z', needs: ['WorkJobService'], view: () => <Jobs /> },
  { id: 'toolchains', label: 'nav.toolchains', icon: 'M14 3l7 7-3 3-2-2-7 7H6v-3l7-7-2-2z', needs: ['WorkService'], view: () => <Toolchains /> },
  { id: 'runtimes', label: 'nav.runtimes', icon: 'M3 5h18v6H3zM3 13h18v6H3zM6 8h2M6 16h2', needs: ['RuntimeService'], view: () => <Runtimes /> },
  { id: 'benchmarks', label: 'nav.benchmarks', icon: 'M4 20V10h4v10zM10 20V4h4v16zM16 20v-7h4v7z', needs: ['BenchmarkService', 'ModelService', 'RuntimeService'], view: () => <Benchmarks /> },
  { id: 'apps', label: 'nav.apps', icon: 'M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM16.5 13v7M13 16.5h7', needs: ['AppService'], view: () => <Apps /> },
  { id: 'environment', label: 'nav.environment', icon: 'M12 2l8 4v6c0 5-3.5 8.5-8 10-4.5-1.5-8-5-8-10V6zM8 12l3 3 5-6', needs: ['EnvFixService'], view: () => <Environment /> },
  { id: 'meetings', label: 'nav.meetings', icon: 'M12 2a3 3 0 0 0-3 3v6a3 3 0 0 0 6 0V5a3 3 0 0 0-3-3zM5 11a7 7 0 0 0 14 0M12 18v4M8 22h8', needs: ['MeetingService'], view: () => <Meetings /> },
  { id: 'summaries', label: 'nav.summaries', icon: 'M6 2h9l5 5v15H6zM14 2v6h6M9 13h8M9 17h5', needs: ['SummaryExportService', 'RuntimeService', 'HistoryService'], view: () => <Summaries /> },
  { id: 'messaging', label: 'nav.messaging', icon: 'M4 4h16v11H9l-5 4zM8 8h8M8 11h5', needs: ['GatewayService', 'PersonaService'], view: () => <Messaging /> },
  { id: 'operations', label: 'nav.operations', icon: 'M4 5h4v4H4zM10 6h10v2H10zM4 11h4v4H4zM10 12h10v2H10zM4 17h4v4H4zM10 18h10v2H10z', needs: ['PanelService'], view: () => <Operations /> },
  { id: 'account', label: 'nav.account', icon: 'M12 3a4 4 0 1 0 0 8 4 4 0 0 0 0-8zM4 21c0-4 3.6-7 8-7s8 3 8 7z', needs: ['AccountService', 'OtaService', 'HistoryService'], view: () => <Account /> },
  { id: 'settings', label: 'nav.settings', icon: 'M12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8zm9 4-2.2-.7-.5-1.3 1-2.1-1.2-1.2-2.1 1-1.3-.5L14 3h-4l-.7 2.2-1.3.5-2.1-1-1.2 1.2 1 2.1-.5 1.3L3 10v4l2.2.7.5 1.3-1 2.1 1.2 1.2 2.1-1 1.3.5L10 21h4l.7-2.2 1.3-.5 2.1 1 1.2-1.2-1-2.1.5-1.3L21 14z', needs: ['RuntimeService'], view: () => <Settings /> },
];

function route(): string {
  // "#key=…" is the address the program handed out: the runtime trades it and takes it away.
  if (location.hash.startsWith('#key=')) return 'home';
  return location.hash.replace(/^#\/?/, '') || 'home';
}

// Brings the current page's entry into the rail's own view: the rail scrolls
// apart from the page once its entries are taller than the window. The
// window is left where it is.
function revealCurrent(rail: HTMLElement | null) {
  const item = rail?.querySelector<HTMLElement>('.rail-item[aria-current="page"]');
  if (!rail || !item) return;
  const box = rail.getBoundingClientRect();
  const at = item.getBoundingClientRect();
  if (at.top < box.top) rail.scrollTop -= box.top - at.top;
  else if (at.bottom > box.bottom) rail.scrollTop += at.bottom - box.bottom;
}

type Services = Record<string, string[]>;

// Asks which services are registered and, side by side, makes the calls of
// the page the address names: that page draws as soon as the list comes,
// with its answers on their way. Called once, before the first render.
export function startFrame(): Promise<Services> {
  const first = PAGES.find((p) => p.id === route());
  try {
    first?.ahead?.();
  } catch {
    // Only a head start: the page asks for itself when it draws.
  }
  const services = registered();
  services.then(
    (s) => {
      if (!first?.needs.every((n) => n in s)) dropAhead();
    },
    () => dropAhead(),
  );
  return services;
}

export function App({ registry }: { registry: Promise<Services> }) {
  const [services, setServices] = useState<Services | null>(null);
  const [keyless, setKeyless] = useState(false);
  const [at, setAt] = useState(route());
  const [menuOpen, setMenuOpen] = useState(false);
  const rail = useRef<HTMLDivElement>(null);
  const toggle = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    registry.then(setServices, (e) => {
      // The bridge answers 403 to a page that holds no key of this run.
      setKeyless((e as { status?: number } | undefined)?.status === 403);
      setServices({});
    });
    const onHash = () => {
      setAt(route());
      setMenuOpen(false);
    };
    addEventListener('hashchange', onHash);
    // The address may have moved on between the first render and this
    // effect (a link followed, or a script going from page to page while
    // the panel still loads): its hashchange came before the listener.
    setAt(route());
    return () => removeEventListener('hashchange', onHash);
  }, []);
  // Escape closes the menu from the moment it is drawn open: a listener
  // added by an effect of the open state came only after the paint, and a
  // quick Escape in between was lost.
  const open = useRef(false);
  open.current = menuOpen;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || !open.current) return;
      setMenuOpen(false);
      toggle.current?.focus();
    };
    addEventListener('keydown', onKey);
    return () => removeEventListener('keydown', onKey);
  }, []);
  const pages = services ? PAGES.filter((p) => p.needs.every((s) => s in services)) : [];
  const page = pages.find((p) => p.id === at) ?? pages[0];
  useEffect(() => {
    if (page) document.title = 'Brindell · ' + t(page.label);
    revealCurrent(rail.current);
  }, [page?.id]);
  return (
    <div class="frame">
      <nav class="rail" aria-label={t('nav.label')} data-open={menuOpen ? 'true' : undefined}>
        <div class="rail-head">
          <div class="brand" aria-hidden="true">B</div>
          <span class="rail-title">{page ? t(page.label) : 'Brindell'}</span>
          <button type="button" class="menu-toggle" ref={toggle} aria-expanded={menuOpen} aria-controls="rail-items"
            onClick={() => setMenuOpen(!menuOpen)}>
            <svg viewBox="0 0 24 24" aria-hidden="true"><path d={menuOpen ? 'M6 5l13 13-1 1L5 6zM18 5l1 1L6 19l-1-1z' : 'M4 6h16v2H4zM4 11h16v2H4zM4 16h16v2H4z'} /></svg>
            <span>{t('nav.menu')}</span>
          </button>
        </div>
        <div class="rail-items" id="rail-items" ref={rail}>
          {pages.map((p) => (
            <a href={'#/' + p.id} class="rail-item" aria-current={p === page ? 'page' : undefined} key={p.id}
              onClick={() => setMenuOpen(false)}>
              <svg viewBox="0 0 24 24" aria-hidden="true"><path d={p.icon} /></svg>
              <span>{t(p.label)}</span>
            </a>
          ))}
        </div>
      </nav>
      {menuOpen && <div class="menu-backdrop" aria-hidden="true" onClick={() => setMenuOpen(false)} />}
      <main class="page" id="page" data-page={page?.id ?? ''}>
        <UpdateNotice />
        {keyless ? (
          <p class="key-needed" role="alert">{t('common.keyNeeded')}</p>
        ) : services === null ? (
          <p class="muted">{t('common.loading')}</p>
        ) : page ? (
          page.view()
        ) : null}
      </main>
    </div>
  );
}
