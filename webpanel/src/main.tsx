import { render } from 'preact';
import { App, startFrame } from './app';
import './styles.css';

window.brindell?.ready.finally(() => undefined);
const registry = startFrame();
render(<App registry={registry} />, document.getElementById('root')!);
