// What a catalogue row says about a model, from the fields ListModels gives:
// its size on disk (or, before a download, an estimate from the parameters
// and the quantisation), the quantisation, the parameter count (active
// parameters for a mixture of experts), the context length, and the memory
// the fit score reckons it needs.
import { ModelInfo } from '../bridge/results';
import { bytes } from '../ui/format';
import { t } from '../ui/i18n';

export interface Fact {
  key: 'size' | 'quant' | 'params' | 'context' | 'memory';
  value: string;
  title?: string;
}

// Bits a weight takes in a quantisation, overhead of its scales included;
// 0 for one the table does not know.
export function bitsPerWeight(quant: string): number {
  const q = quant.trim().toUpperCase();
  if (/^(F|FP)32$/.test(q)) return 32;
  if (/^(F|FP|BF)16$/.test(q)) return 16;
  if (/^(F|FP)8/.test(q)) return 8;
  if (q === 'NF4' || q === 'FP4' || q === 'MXFP4') return 4.5;
  const m = /^(?:I?Q|INT|W)(\d)(?:_([0-9A-Z]+))?/.exec(q);
  if (!m) return 0;
  const n = Number(m[1]);
  // K quantisations keep more scales than the plain ones; Q8_0 carries one scale per 32 weights.
  return n + (m[2]?.startsWith('K') ? 0.85 : 0.5);
}

// A parameter count given in billions, as "6.9B" or "500M".
export function paramsText(billions: number): string {
  if (!(billions > 0)) return '';
  if (billions >= 1) return (billions >= 10 ? Math.round(billions).toString() : String(Math.round(billions * 10) / 10)) + 'B';
  const millions = billions * 1000;
  return (millions >= 1 ? Math.round(millions) : Math.round(millions * 10) / 10) + 'M';
}

// A context length in tokens, as "4K", "128K" or "1,500".
export function contextText(tokens: number): string {
  if (!(tokens > 0)) return '';
  if (tokens % 1024 === 0) return tokens / 1024 + 'K';
  return tokens.toLocaleString('en-US');
}

// Endpoints and network voices answer "running" from their first start, so
// that a request may use them at once, but nothing of theirs runs here and
// they have no port: running, with a start and a stop, is a model with a
// server on this machine; the others are ready for requests (readyElsewhere).
export function servedHere(m: ModelInfo): boolean {
  return m.runtime_info?.run_status === 'running' && (m.runtime_info?.port ?? 0) > 0;
}

export function readyElsewhere(m: ModelInfo): boolean {
  return m.runtime_info?.run_status === 'running' && !servedHere(m);
}

function num(v: unknown): number {
  const n = typeof v === 'number' ? v : Number(v);
  return Number.isFinite(n) ? n : 0;
}

export function modelFacts(m: ModelInfo): Fact[] {
  const out: Fact[] = [];
  const quant = typeof m.quantization === 'string' ? m.quantization.trim() : '';
  const params = num(m.parameter_count);
  const size = num(m.file_size);
  if (size > 0) {
    out.push({ key: 'size', value: bytes(size) });
  } else if (params > 0 && bitsPerWeight(quant) > 0) {
    out.push({ key: 'size', value: '≈ ' + bytes((params * 1e9 * bitsPerWeight(quant)) / 8), title: t('models.sizeEstimated') });
  }
  if (quant) out.push({ key: 'quant', value: quant });
  if (params > 0) {
    const active = num(m.active_parameters);
    out.push({ key: 'params', value: paramsText(params) + (m.is_moe && active > 0 ? ' · ' + t('models.activeParams', { n: paramsText(active) }) : '') });
  }
  // A running model shows the context its server was started with, which
  // the launch settings may have made smaller than the model's own.
  const running = servedHere(m) ? num(m.runtime_info?.context_size) : 0;
  const context = running || num(m.parameters?.context_size) || num(m.runtime_info?.context_size);
  if (context > 0) out.push({ key: 'context', value: contextText(context) });
  const memory = num(m.required_mem_gb);
  if (memory > 0) out.push({ key: 'memory', value: memory.toFixed(1) + ' GB' });
  return out;
}

// Where an imported endpoint's API key is kept, in the page's words: the
// system keyring, the owner's secrets file (where no keyring answers), or
// nowhere, when the program holds none (a key is never claimed it lacks).
// Where an imported endpoint answers: on this computer or at its server's name
// (the catalogue's "cloud" says nothing true of an endpoint on loopback).
export function endpointWhere(m: ModelInfo): string {
  const url = typeof m.parameters?.base_url === 'string' ? m.parameters.base_url : '';
  let host = '';
  try {
    host = new URL(url).hostname.replace(/^\[|\]$/g, '');
  } catch {
    return t('models.endpointSomewhere');
  }
  const here = host === 'localhost' || host === '::1' || /^127\./.test(host);
  return here ? t('models.endpointHere') : t('models.endpointAt', { host });
}

export function endpointKeyWhere(m: ModelInfo): string {
  const p = m.parameters ?? {};
  if (p.api_key_lost === true) return t('models.keyLost');
  if (p.api_key_configured !== true) return t('models.keyNone');
  const kept = typeof p.api_key_kept_in === 'string' ? p.api_key_kept_in : '';
  if (kept === '' || kept === 'keyring') return t('models.keyInKeyring');
  return t('models.keyInFile', { p: kept });
}
