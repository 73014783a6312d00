// Which installed models the chat offers: the chat models for the model
// choice, the image models for the image task, and which of them read
// pictures (the agent refuses a picture for any other).
import { ModelInfo } from '../../bridge/results';
import { t } from '../../ui/i18n';

function isInstalled(m: ModelInfo): boolean {
  return m.status === 'installed' || m.runtime_info?.run_status === 'running';
}

export function isChatModel(m: ModelInfo): boolean {
  return isInstalled(m) && /text-generation|chat|vision|multimodal|llm/i.test(String(m.type ?? ''));
}

// The model list marks the models that read images (a vision projector, or
// an engine that takes pictures).
export function readsImages(m: ModelInfo | undefined): boolean {
  return m?.parameters?.supports_image_input === true;
}

// Why chosen cannot take a picture, naming a few models that can.
export function visionRefusal(models: ModelInfo[], chosen: string): string {
  const seeing = models.filter(readsImages).map((m) => m.name);
  return seeing.length ? t('chat.noVision', { m: chosen, list: seeing.slice(0, 3).join(', ') }) : t('chat.noVisionModel', { m: chosen });
}

export function isImageModel(m: ModelInfo): boolean {
  return isInstalled(m) && String(m.type ?? '') === 'image-generation';
}
