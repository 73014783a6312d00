// Usage telemetry, only with the user's consent: the consent as the
// history service keeps it, and the events sent once it is given.
import { call, CallError } from '../../bridge/client';

export const CONSENT_KEY = 'telemetry.consent';

export async function consented(): Promise<boolean> {
  const v = await call('HistoryService', 'GetState', CONSENT_KEY).catch(() => '');
  return v === 'yes';
}

// Sends a usage event when the user has agreed; nothing otherwise.
export async function track(name: string, category: string, properties: Record<string, string | number | boolean> = {}) {
  if (!(await consented())) return;
  await call('TelemetryService', 'TrackEvent', { name, category, properties, occurred_at: new Date().toISOString() }).catch(() => undefined);
}

export function errorType(e: CallError): string {
  return e.code || 'error';
}
