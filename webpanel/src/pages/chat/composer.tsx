// The composer: the choices above, the pictures to send with their remove
// buttons, why a send is refused, and the message with attach and send (or
// stop while a run streams). Enter sends; a pasted picture is attached.
import { ModelInfo } from '../../bridge/results';
import { sendsOnEnter } from '../../chat/keys';
import { Attachment } from '../../chat/turn';
import { t } from '../../ui/i18n';
import { ComposerOptions } from './options';
import { Settings } from './settings';

export function Composer(props: {
  settings: Settings;
  set: <K extends keyof Settings>(k: K, v: Settings[K]) => void;
  models: ModelInfo[];
  imageModels: ModelInfo[];
  attachments: Attachment[];
  onRemove: (index: number) => void;
  // Says the image task has no model to draw with.
  noImageModel: boolean;
  // Why the pictures cannot go to the chosen model ('' when they can).
  refusal: string;
  attachError: string;
  draft: string;
  setDraft: (text: string) => void;
  canSend: boolean;
  running: boolean;
  onSend: (e?: Event) => void;
  onAttach: (files: File[]) => void;
  onStop: () => void;
}) {
  const { attachments, onRemove, noImageModel, refusal, attachError, draft, setDraft, canSend, running, onSend, onAttach, onStop } = props;
  return (
    <form class="composer" onSubmit={onSend}>
      <ComposerOptions settings={props.settings} set={props.set} models={props.models} imageModels={props.imageModels} />
      {attachments.length > 0 && (
        <ul class="attachments">
          {attachments.map((a, i) => (
            <li key={i}>
              <img class="attachment" src={`data:${a.mime};base64,${a.data}`} alt={a.name} />
              <button type="button" class="small" aria-label={t('chat.removeAttachment') + ' ' + a.name} onClick={() => onRemove(i)}>
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      {noImageModel && (
        <p class="muted small" id="chat-no-image-model" role="status">
          {t('chat.noImageModels')}
        </p>
      )}
      {refusal && (
        <p class="error small" id="chat-picture-refused" role="alert">
          {refusal}
        </p>
      )}
      {attachError && !refusal && (
        <p class="error small" id="chat-attach-error" role="alert">
          {attachError}
        </p>
      )}
      <div class="composer-row">
        <textarea
          id="chat-input"
          aria-label={t('chat.message')}
          placeholder={t('chat.placeholder')}
          rows={3}
          value={draft}
          onInput={(e) => setDraft((e.target as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (sendsOnEnter(e)) onSend(e);
          }}
          onPaste={(e) => {
            const files = [...(e.clipboardData?.files ?? [])];
            if (files.some((f) => f.type.startsWith('image/'))) {
              e.preventDefault();
              onAttach(files);
            }
          }}
        />
        <div class="composer-buttons">
          <label class="attach-button button" title={t('chat.attach')}>
            <input
              type="file"
              id="chat-attach"
              accept="image/*"
              aria-label={t('chat.attach')}
              onChange={(e) => {
                const input = e.target as HTMLInputElement;
                onAttach([...(input.files ?? [])]);
                input.value = '';
              }}
            />
            {t('chat.attach')}
          </label>
          {running ? (
            <button type="button" class="danger" id="chat-stop" onClick={onStop}>
              {t('common.stop')}
            </button>
          ) : (
            <button type="submit" class="primary" id="chat-send" disabled={!canSend}>
              {t('chat.send')}
            </button>
          )}
        </div>
      </div>
    </form>
  );
}
