// SPDX-License-Identifier: MIT
// The whole-file call of the WebAssembly module against the native library:
// the same bytes out, the same reports, the same failures.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { loadQuorbel, QuorbelError } from '../../lib/quorbel.js';
import { canonicalWave, goldenCases, nativeSkip, runNative, scratchDir, seeded, voiceSamples } from '../support.js';

const quorbel = await loadQuorbel();

// A random file of every shape the file rules know: 0 to 3 channels, a data
// size that matches, falls short, runs over or is odd, bytes after the data,
// files cut inside the header, and samples up to both extremes.
function randomInput(seed) {
  const r = seeded(seed);
  const channels = [1, 1, 2, 2, 3, 0][r.below(6)];
  const frames = r.below(6000);
  const values = channels === 0 ? frames : frames * channels;
  const samples = r.below(3) === 0 ? voiceSamples(values, seed, 30000) : Int16Array.from({ length: values }, () => {
    const s = r.sample();
    return r.below(50) === 0 ? (s < 0 ? -32768 : 32767) : s >> r.below(8);
  });
  const declared = [values * 2, values * 2 - 2 * r.below(300), values * 2 + 2 * r.below(900), values * 2 + 1, 0][r.below(5)];
  const tail = Uint8Array.from({ length: r.below(4) === 0 ? r.below(23) : 0 }, () => r.below(256));
  const wave = canonicalWave({ channels, sampleRate: [8000, 22050, 44100, 48000][r.below(4)], samples, declared: Math.max(0, declared), tail });
  return r.below(12) === 0 ? wave.subarray(0, r.below(44)) : wave;
}

function wasmResult(input) {
  try {
    const { wave, inputReport, outputReport } = quorbel.processWave(input);
    return { result: 999, wave: Buffer.from(wave), stdout: inputReport + outputReport };
  } catch (error) {
    assert.ok(error instanceof QuorbelError, String(error));
    return { result: error.result, wave: null, stdout: '' };
  }
}

describe('against the native library', { skip: nativeSkip }, () => {
  let work;
  before(() => {
    work = scratchDir('wave');
  });
  after(() => rmSync(work, { recursive: true, force: true }));

  test('the golden inputs give the same output bytes', () => {
    const cases = goldenCases(work);
    assert.ok(cases.length >= 9, `golden cases: ${cases.map((c) => c.name)}`);
    for (const c of cases) {
      const got = Buffer.from(quorbel.processWave(c.input).wave);
      assert.ok(got.equals(c.output), `${c.name}: ${got.length} bytes, native ${c.output.length}`);
    }
  });

  test('seeded random inputs give the same bytes, reports and results', () => {
    const results = new Set();
    for (let seed = 1; seed <= 60; seed++) {
      const input = randomInput(seed);
      const native = runNative(input, work);
      const wasm = wasmResult(input);
      results.add(native.result);
      assert.equal(wasm.result, native.result, `seed ${seed}: result`);
      if (native.result !== 999) continue;
      assert.ok(wasm.wave.equals(native.wave), `seed ${seed}: ${wasm.wave.length} bytes, native ${native.wave.length}`);
      assert.equal(wasm.stdout, native.stdout, `seed ${seed}: reports`);
    }
    assert.deepEqual([...results].sort(), [4, 999], 'the seeds reach both outcomes');
  });
});

describe('whole-file call', () => {
  test('returns the output file and the two reports', () => {
    const input = canonicalWave({ channels: 2, sampleRate: 22050, samples: voiceSamples(2000, 3) });
    const { wave, inputReport, outputReport } = quorbel.processWave(input);
    assert.equal(wave.length, 44 + 2000 * 2);
    assert.deepEqual(wave.subarray(0, 44), quorbel.waveHeader({ channels: 2, sampleRate: 22050, frames: 1000 }));
    assert.equal(inputReport, 'Wave data is\nChannel       = 2 ch\nSample rate   = 22050 Hz \nSample number = 1000\n');
    assert.equal(outputReport, '\nOutput WAVE data is\nChannel       = 2 ch\nSample rate   = 22050 Hz \nSample number = 1000\n');
  });

  test('takes any kind of byte array, and gives the same bytes every call', () => {
    const input = canonicalWave({ samples: voiceSamples(3000, 4) });
    const first = quorbel.processWave(input).wave;
    const copy = new ArrayBuffer(input.length + 8);
    new Uint8Array(copy, 8).set(input);
    for (const form of [input.slice().buffer, new DataView(copy, 8), Buffer.from(input), new Uint8Array(copy, 8)]) {
      assert.deepEqual(quorbel.processWave(form).wave, first);
    }
  });

  test('failures are QuorbelErrors named by code', () => {
    const zeroChannels = canonicalWave({ channels: 0, samples: voiceSamples(100) });
    const cases = [
      [new Uint8Array(0), 'ERR_INPUT_FORMAT', 4],
      [canonicalWave({ samples: new Int16Array(0) }).subarray(0, 43), 'ERR_INPUT_FORMAT', 4],
      [zeroChannels, 'ERR_INPUT_FORMAT', 4],
      ['RIFF', 'ERR_INVALID_ARGUMENT', null],
      [null, 'ERR_INVALID_ARGUMENT', null],
      [[82, 73, 70, 70], 'ERR_INVALID_ARGUMENT', null],
      // Padded to the 4 GB its header declares, the output cannot fit in the module's memory.
      [canonicalWave({ samples: voiceSamples(100), declared: 0xfffffffe }), 'ERR_NO_MEMORY', 8],
    ];
    for (const [input, code, result] of cases) {
      assert.throws(() => quorbel.processWave(input), (e) => e instanceof QuorbelError && e.name === 'QuorbelError' && e.code === code && e.result === result);
    }
  });

  test('the header of a layout refuses impossible fields', () => {
    for (const layout of [{ channels: 0, sampleRate: 8000, frames: 1 }, { channels: 1, sampleRate: -1, frames: 1 }, { channels: 1, sampleRate: 8000, frames: 1.5 }, {}]) {
      assert.throws(() => quorbel.waveHeader(layout), { code: 'ERR_INVALID_ARGUMENT' });
    }
  });
});

describe('loading', () => {
  test('a module from its bytes or compiled, and none from other bytes', async () => {
    const input = canonicalWave({ samples: voiceSamples(1500, 5) });
    const again = await loadQuorbel(quorbel.module);
    assert.deepEqual(again.processWave(input).wave, quorbel.processWave(input).wave);
    await assert.rejects(loadQuorbel(new Uint8Array([0, 97, 115, 109, 9, 9, 9, 9])), { name: 'QuorbelError', code: 'ERR_MODULE' });
    await assert.rejects(loadQuorbel('quorbel.wasm'), { code: 'ERR_INVALID_ARGUMENT' });
  });
});
