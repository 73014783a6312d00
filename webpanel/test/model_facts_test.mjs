// What a catalogue row says about a model (pages/model_facts.ts): sizes,
// quantisations, parameter counts and context lengths from the fields
// ListModels gives, which may be missing, zero or of the wrong type.
import assert from 'node:assert/strict';
import test from 'node:test';

import { loadTexts } from '../src/ui/i18n.ts';
import { bitsPerWeight, contextText, endpointKeyWhere, modelFacts, paramsText, readyElsewhere, servedHere } from '../src/pages/model_facts.ts';

await loadTexts('en');

test("a quantisation's bits per weight, its scales included, in any case; 0 for one not known", () => {
  const cases = [
    ['F32', 32],
    ['fp16', 16],
    ['BF16', 16],
    ['FP8_E4M3', 8],
    ['MXFP4', 4.5],
    ['nf4', 4.5],
    ['Q4_K_M', 4.85],
    ['q5_k_s', 5.85],
    ['Q8_0', 8.5],
    ['IQ2_XS', 2.5],
    ['INT4', 4.5],
    ['W8A8', 8.5],
    [' Q6_K ', 6.85],
    ['', 0],
    ['GGUF', 0],
    ['Q', 0],
  ];
  for (const [quant, want] of cases) {
    const got = bitsPerWeight(quant);
    assert.ok(Math.abs(got - want) < 1e-9, `${quant}: got ${got}, want ${want}`);
  }
});

test('parameter counts and context lengths read short, and nothing for a figure that is not one', () => {
  const params = [
    [6.9, '6.9B'],
    [6.94, '6.9B'],
    [70.4, '70B'],
    [0.5, '500M'],
    [0.0005, '0.5M'],
    [0, ''],
    [-7, ''],
    [NaN, ''],
  ];
  for (const [n, want] of params) assert.equal(paramsText(n), want, String(n));
  const contexts = [
    [4096, '4K'],
    [131072, '128K'],
    [1500, '1,500'],
    [0, ''],
    [-4096, ''],
    [NaN, ''],
  ];
  for (const [n, want] of contexts) assert.equal(contextText(n), want, String(n));
});

test("a model's facts come in order from its fields, numbers given as text read, other types dropped", () => {
  const cases = [
    [{}, [], 'no fields'],
    [
      { file_size: 4 * 1024 ** 3, quantization: 'Q4_K_M', parameter_count: 7, parameters: { context_size: 8192 }, required_mem_gb: 6 },
      [{ key: 'size', value: '4.0 GB' }, { key: 'quant', value: 'Q4_K_M' }, { key: 'params', value: '7B' }, { key: 'context', value: '8K' }, { key: 'memory', value: '6.0 GB' }],
      'every fact',
    ],
    [
      { quantization: 'Q8_0', parameter_count: '8' },
      [{ key: 'size', value: '≈ 7.9 GB', title: 'Estimated from the parameters and the quantisation; the download says the exact size' }, { key: 'quant', value: 'Q8_0' }, { key: 'params', value: '8B' }],
      'a size estimated before the download',
    ],
    [{ quantization: 'GGUF', parameter_count: 8 }, [{ key: 'quant', value: 'GGUF' }, { key: 'params', value: '8B' }], 'no estimate from a quantisation not known'],
    [
      { parameter_count: 30, is_moe: true, active_parameters: 3 },
      [{ key: 'params', value: '30B · 3B active' }],
      'a mixture of experts',
    ],
    [{ parameter_count: 30, is_moe: true }, [{ key: 'params', value: '30B' }], 'a mixture of experts without its active count'],
    [{ runtime_info: { context_size: 32768 }, parameters: null }, [{ key: 'context', value: '32K' }], "the running model's context"],
    [
      { parameters: { context_size: 2048 }, runtime_info: { run_status: 'running', port: 40123, context_size: 512 } },
      [{ key: 'context', value: '512' }],
      'a model served here at a smaller context than its own shows the one it runs at',
    ],
    [
      { parameters: { context_size: 2048 }, runtime_info: { run_status: 'stopped', port: 0, context_size: 512 } },
      [{ key: 'context', value: '2K' }],
      'a stopped model shows its own context',
    ],
    [
      { file_size: 'big', quantization: 5, parameter_count: {}, parameters: { context_size: 'long' }, required_mem_gb: -1, active_parameters: 'x' },
      [],
      'fields of the wrong types',
    ],
  ];
  for (const [model, want, what] of cases) assert.deepEqual(modelFacts(model), want, what);
});

test("an endpoint's key: where it is kept, and no claim of one the program does not hold", () => {
  const cases = [
    [{ api_key_configured: true, api_key_kept_in: 'keyring' }, 'API key kept in the system keyring'],
    [{ api_key_configured: true }, 'API key kept in the system keyring'],
    [
      { api_key_configured: true, api_key_kept_in: '/home/a/.brindell/secrets/keys.json' },
      'API key kept in /home/a/.brindell/secrets/keys.json, readable only by you: no system keyring answers',
    ],
    [{ api_key_configured: false, api_key_kept_in: '/x/keys.json' }, 'No API key is held: requests go without one'],
    [{ api_key_configured: 'true' }, 'No API key is held: requests go without one'],
    [undefined, 'No API key is held: requests go without one'],
  ];
  for (const [parameters, want] of cases) {
    assert.equal(endpointKeyWhere({ name: 'm', parameters }), want, JSON.stringify(parameters));
  }
});

test('running is a server here; an endpoint or a network voice ready without one is available, never running', () => {
  const cases = [
    // run_status, port, running, available
    ['running', 40123, true, false],
    ['running', 0, false, true],
    ['running', undefined, false, true],
    ['stopped', 40123, false, false],
    ['error', 40123, false, false],
    [undefined, undefined, false, false],
  ];
  for (const [run_status, port, running, available] of cases) {
    const m = { name: 'm', runtime_info: { run_status, port } };
    assert.equal(servedHere(m), running, `${run_status} on ${port}`);
    assert.equal(readyElsewhere(m), available, `${run_status} on ${port}`);
  }
  assert.equal(servedHere({ name: 'm' }), false);
});
