// Messaging and personas: a persona agent bound to WeChat by QR code (the
// code, its state as the gateway's "gateway:binding-session:event" brings
// it, confirm and cancel), the accounts bound and their credentials, the
// assistant chat over IM with its bindings and model choice, and the
// persona console's personas and agents with their settings, activity and
// conversations. Secrets never reach the page in clear; what the services
// hand out masked is shown as dots either way.
//
// An agent that holds a WeChat binding goes online and offline through the
// gateway, which serves the binding and tells the console itself; the
// console alone would leave the bot answering. The agent's switches go one
// at a time, never as the whole record the page read a while ago, which
// would undo what the gateway wrote since.
import { useEffect, useState } from 'preact/hooks';
import { call, CallError, toCallError } from '../../bridge/client';
import { GatewayState, PersonaConsole as Console } from '../../bridge/results';
import { ErrorNote } from '../../ui/common';
import { t } from '../../ui/i18n';
import '../areas.css';
import { AssistantChat } from './assistant';
import { PersonaConsole } from './console';
import { WechatBinding } from './wechat';

export function Messaging() {
  const [console_, setConsole] = useState<Console | null>(null);
  const [gateway, setGateway] = useState<GatewayState | null>(null);
  const [error, setError] = useState<CallError | null>(null);
  const [gatewayError, setGatewayError] = useState<CallError | null>(null);
  const load = () =>
    Promise.all([
      call('PersonaService', 'GetConsoleState').then(
        (s: Console) => {
          setConsole(s);
          setError(null);
        },
        (e) => setError(toCallError(e)),
      ),
      call('GatewayService', 'GetState').then(
        (s: GatewayState) => {
          setGateway(s);
          setGatewayError(null);
        },
        (e) => setGatewayError(toCallError(e)),
      ),
    ]);
  // The gateway changes agents and bindings too (a binding puts its agent
  // online; messages add activity and conversation; a broken channel marks
  // its binding), and neither sends events for it: both are read again now
  // and then.
  useEffect(() => {
    load();
    const timer = setInterval(load, 5000);
    return () => clearInterval(timer);
  }, []);
  return (
    <div class="messaging">
      <ErrorNote error={error} />
      <ErrorNote error={gatewayError} />
      {console_ === null && !error && <p class="muted">{t('common.loading')}</p>}
      <WechatBinding agents={console_?.agents ?? []} state={gateway} onChanged={load} />
      <AssistantChat />
      {console_ && <PersonaConsole state={console_} gateway={gateway} onChanged={load} />}
    </div>
  );
}
