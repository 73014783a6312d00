// The panel's bridge client against the running program: every service and
// method in the client's table is registered, and the panel type-checks, so
// no call can name anything else. Usage: node names.mjs <panel-url> <webpanel-dir>
import * as esbuild from 'esbuild';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { bridgeHeaders, panelBase } from './browser.mjs';

const [address, webpanel] = process.argv.slice(2);
const built = await esbuild.build({
  entryPoints: [join(webpanel, 'src/bridge/names.ts')],
  bundle: true,
  format: 'esm',
  write: false,
  logLevel: 'silent',
});
const { SERVICES } = await import('data:text/javascript;base64,' + Buffer.from(built.outputFiles[0].text).toString('base64'));

const answer = await fetch(new URL('_brindell/services', panelBase(address)), { headers: bridgeHeaders(address) });
if (!answer.ok) throw new Error(`GET /_brindell/services: ${answer.status}`);
const { result: registered } = await answer.json();

const missing = [];
for (const [service, methods] of Object.entries(SERVICES)) {
  for (const method of methods) {
    if (!registered[service]?.includes(method)) missing.push(`${service}.${method}`);
  }
}
if (missing.length) {
  console.error('the panel calls what start-up does not register: ' + missing.join(', '));
  process.exit(1);
}

// The client's types admit only the table's names; tsc holds every call to them.
try {
  execFileSync(join(webpanel, 'node_modules/.bin/tsc'), ['--noEmit', '-p', webpanel], { stdio: 'pipe' });
} catch (e) {
  console.error('the panel does not type-check:\n' + e.stdout + e.stderr);
  process.exit(1);
}
console.log('ok: ' + Object.values(SERVICES).flat().length + ' methods');
