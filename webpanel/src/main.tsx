import { render } from 'preact';
import { App } from './app';
import './styles.css';

window.brindell?.ready.finally(() => undefined);
render(<App />, document.getElementById('root')!);
