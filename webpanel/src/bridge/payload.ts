// The live events' payloads as the pages read them: the bridge hands an
// event's data over as an object or as the JSON text of one, and its fields
// are whatever the service sent. One reader turns either form into an
// object, and the accessors give a field as the type the page needs, so a
// field of another type reads as missing instead of breaking the page.
export type Payload = Record<string, unknown>;

// The payload as an object; null when it is neither an object nor the JSON text of one.
export function readPayload(raw: unknown): Payload | null {
  let v = raw;
  if (typeof v === 'string') {
    try {
      v = JSON.parse(v);
    } catch {
      return null;
    }
  }
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Payload) : null;
}

// The field the sender put there, never one every object inherits: a payload
// read as {} still answers "constructor" or "__proto__" with Object's own.
function own(p: Payload, key: string): unknown {
  return Object.prototype.hasOwnProperty.call(p, key) ? p[key] : undefined;
}

// The field as text: a string as it is, a number or boolean written out, else fallback.
export function text(p: Payload, key: string, fallback = ''): string {
  const v = own(p, key);
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  return fallback;
}

// The field as a finite number (a numeric text counts), else fallback.
export function num(p: Payload, key: string, fallback = 0): number {
  const v = own(p, key);
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  return Number.isFinite(n) ? n : fallback;
}

// The value as an object, taken as the record the service sends there; undefined for anything else.
export function asRecord<T extends object = Payload>(v: unknown): T | undefined {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as T) : undefined;
}

// The field as an object (see asRecord).
export function record<T extends object = Payload>(p: Payload, key: string): T | undefined {
  return asRecord<T>(own(p, key));
}

// The field as a list, empty for anything else.
export function list<T = unknown>(p: Payload, key: string): T[] {
  const v = own(p, key);
  return Array.isArray(v) ? (v as T[]) : [];
}

// The value at a path of keys through nested objects; undefined where a step is missing or not an object.
export function at(v: unknown, ...path: string[]): unknown {
  let cur = v;
  for (const key of path) {
    const obj = asRecord(cur);
    if (!obj) return undefined;
    cur = own(obj, key);
  }
  return cur;
}
