// The assistant chat over IM: its platforms and bindings, and the model it answers with.
import { useEffect, useState } from 'preact/hooks';
import { call, CallError, toCallError } from '../../bridge/client';
import { AssistantState, AssistantStrategy as Strategy, BindingSession as Session } from '../../bridge/results';
import { useAction } from '../../ui/action';
import { ErrorNote } from '../../ui/common';
import { t, TextKey } from '../../ui/i18n';
import { platformWord, word } from '../../ui/words';
import {
  BindingRow,
  FINAL,
  PREFERENCES,
  SessionView,
  useSession,
  useWechatBaseURL,
  WechatUnavailable,
} from './parts';

// The choice in force in the page's words: the label stored with it was
// made by whichever page saved it, in that page's language.
function choiceLabel(s: Strategy): string {
  if (s.mode === 'manual') return (s.manual_model_name || s.model_label || '').trim();
  const pref = s.auto_preference || 'balanced';
  return t('msg.mode.auto') + ' · ' + (t(('msg.pref.' + pref) as TextKey) || pref);
}

export function ModelChoice({ strategy, onSaved }: { strategy: Strategy; onSaved: (s: Strategy) => void }) {
  const [mode, setMode] = useState(strategy.mode || 'auto');
  const [pref, setPref] = useState(strategy.auto_preference || 'balanced');
  const [model, setModel] = useState(strategy.manual_model_name || '');
  const [error, setError] = useState<CallError | null>(null);
  const [saved, setSaved] = useState(false);
  // A model named by hand needs its name: nothing else to answer with.
  const nameMissing = mode === 'manual' && !model.trim();
  const save = async () => {
    setError(null);
    setSaved(false);
    // The label of the choice made here, not the one it replaces.
    const name = model.trim();
    if (nameMissing) return;
    const label = mode === 'manual' ? name : 'Auto · ' + pref.charAt(0).toUpperCase() + pref.slice(1);
    try {
      onSaved(
        await call('GatewayService', 'UpdateAssistantChatIMStrategy', {
          mode,
          auto_preference: pref,
          manual_model_name: name,
          resolved_model_name: strategy.resolved_model_name,
          model_label: mode === 'manual' ? name : '',
          display_label: label,
          updated_at: '',
        }),
      );
      setSaved(true);
    } catch (e) {
      setError(toCallError(e));
    }
  };
  return (
    <div class="model-choice">
      <h3>{t('msg.model')}</h3>
      <p class="muted strategy-label">{choiceLabel(strategy)}</p>
      <div class="actions left">
        <label>
          {t('msg.mode')}{' '}
          <select value={mode} onChange={(e) => setMode((e.target as HTMLSelectElement).value)}>
            <option value="auto">{t('msg.mode.auto')}</option>
            <option value="manual">{t('msg.mode.manual')}</option>
          </select>
        </label>
        {mode === 'auto' ? (
          <label>
            {t('msg.preference')}{' '}
            <select value={pref} onChange={(e) => setPref((e.target as HTMLSelectElement).value)}>
              {(PREFERENCES.includes(pref) ? PREFERENCES : [pref, ...PREFERENCES]).map((p) => (
                <option value={p} key={p}>
                  {t(('msg.pref.' + p) as TextKey) || p}
                </option>
              ))}
            </select>
          </label>
        ) : (
          <label>
            {t('msg.manualModel')} <input value={model} maxLength={200} onInput={(e) => setModel((e.target as HTMLInputElement).value)} />
          </label>
        )}
        <button type="button" onClick={save} disabled={nameMissing} aria-describedby={nameMissing ? 'msg-model-why' : undefined}>
          {t('msg.saveModel')}
        </button>
        {nameMissing && <span class="small disabled-reason" id="msg-model-why">{word('words.disabled.noModelName')}</span>}
        {saved && <span class="small muted">{t('msg.saved')}</span>}
      </div>
      <ErrorNote error={error} />
    </div>
  );
}

export function AssistantChat() {
  const [state, setState] = useState<AssistantState | null>(null);
  const load = () =>
    call('GatewayService', 'GetAssistantChatIMState').then(
      (s: AssistantState) => setState(s),
      (e) => setError(toCallError(e)),
    );
  const { session, put, clear } = useSession(() => void load());
  useEffect(() => void load(), []);
  const { run: act, error, setError } = useAction();
  const start = (platform: string) =>
    act(async () => {
      const s = await call('GatewayService', 'StartAssistantChatIMBinding', { platform });
      clear();
      put(s as Session);
    });
  const cancel = () => act(async () => put(await call('GatewayService', 'CancelAssistantChatIMBinding', session!.id)));
  const unbind = (id: string) =>
    act(async () => {
      await call('GatewayService', 'UnbindAssistantChatIMBinding', id);
      await load();
    });
  const open = session && !FINAL.includes(session.status);
  const baseURL = useWechatBaseURL();
  const platforms = (state?.platforms ?? []).filter((p) => p.enabled && p.supports_qr_code);
  const blocked = (key: string) => key === 'wechat' && baseURL === '';
  return (
    <section class="card assistant-chat-im" aria-label={t('msg.assistant')}>
      <h2>{t('msg.assistant')}</h2>
      <ErrorNote error={error} />
      {!open && (
        <div class="actions left">
          {platforms.map((p) => (
            <button type="button" key={p.key} disabled={blocked(p.key)} aria-describedby={blocked(p.key) ? 'assistant-wechat-why' : undefined} onClick={() => start(p.key)}>
              {t('msg.assistantBind', { n: platformWord(p.key, p.label) })}
            </button>
          ))}
        </div>
      )}
      {!open && platforms.some((p) => blocked(p.key)) && <WechatUnavailable id="assistant-wechat-why" />}
      {/* The assistant chat's login ends bound once the phone confirms it. */}
      {session && <SessionView session={session} canConfirm={false} onCancel={cancel} />}
      <ul class="rows">
        {(state?.bindings ?? []).map((b) => (
          <BindingRow b={b} active={state?.active_binding_id === b.id} key={b.id} onUnbind={() => unbind(b.id)} />
        ))}
      </ul>
      {state && state.bindings.length === 0 && <p class="muted">{t('msg.assistantNone')}</p>}
      {state && <ModelChoice strategy={state.strategy} onSaved={(s) => setState({ ...state, strategy: s })} />}
    </section>
  );
}
