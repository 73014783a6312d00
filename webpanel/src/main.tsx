import { render } from 'preact';
import { App, startFrame } from './app';
import { loadTexts } from './ui/i18n';
import './styles.css';

window.brindell?.ready.finally(() => undefined);
// The bridge's first answers and the page's language are fetched side by
// side; the frame draws once its words are in.
const registry = startFrame();
const root = document.getElementById('root')!;
loadTexts().then(
  () => render(<App registry={registry} />, root),
  () => {
    // No words of the panel's own to say it in.
    root.textContent = 'The panel could not load its texts. Reload the page.';
  },
);
