// SPDX-License-Identifier: MIT
// The whole-file call of the WebAssembly module against the native library:
// the same bytes out, the same reports, the same failures.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { loadQuorbel, QuorbelError } from '../../lib/quorbel.js';
import { canonicalWave, goldenCases, nativeSkip, runNative, runTool, scratchDir, seeded, voiceSamples } from '../support.js';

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

  test('a two-channel header declaring 4 GB over a short body: the library\'s few bytes, not a refusal', () => {
    const input = canonicalWave({ channels: 2, samples: voiceSamples(3001, 8), declared: 0xfffffff0 });
    const native = runNative(input, work);
    assert.equal(native.result, 999);
    assert.ok(wasmResult(input).wave.equals(native.wave));
  });

  test('processWellFormed gives the quorbel tool\'s output, or its refusal, for the same bytes', () => {
    const samples = voiceSamples(3000, 12);
    const patched = (bytes, at, value) => {
      const copy = bytes.slice();
      new DataView(copy.buffer).setUint32(at, value, true);
      return copy;
    };
    const list = Uint8Array.from('LIST\x04\x00\x00\x00INFO', (c) => c.charCodeAt(0));
    const cases = {
      'mono, exact': canonicalWave({ samples }),
      'mono, short (the library pads it)': canonicalWave({ samples, declared: 9000 }),
      'mono, an odd last byte': canonicalWave({ samples, tail: Uint8Array.of(7) }),
      'mono, an odd data size': canonicalWave({ samples, declared: 5999 }),
      'mono, a LIST chunk after the data': canonicalWave({ samples, tail: list }),
      'mono, data size 0 before samples': canonicalWave({ samples, declared: 0 }),
      'mono, length unknown (ffmpeg)': canonicalWave({ samples, declared: 0xffffffff }),
      'mono, length unknown (sox)': canonicalWave({ samples, declared: 0x7ffff000 }),
      'stereo, body cut inside a frame': canonicalWave({ channels: 2, samples: samples.subarray(0, 2001), declared: 8000 }),
      'stereo, RIFF size unknown, data size beyond the body': patched(canonicalWave({ channels: 2, samples, declared: 40000 }), 4, 0xffffffff),
      'stereo, an odd word count to the end': canonicalWave({ channels: 2, samples: samples.subarray(0, 2999), declared: 5998 }),
      // Rewritten (padded in whole frames): the odd byte is no sample.
      'stereo, short, an odd byte after the samples': canonicalWave({ channels: 2, samples: samples.subarray(0, 2000), declared: 12000, tail: Uint8Array.of(0x7f) }),
      'three channels, short': canonicalWave({ channels: 3, samples: samples.subarray(0, 1000), declared: 6000 }),
      'rate 0': canonicalWave({ sampleRate: 0, samples }),
      'rate 2^31': canonicalWave({ sampleRate: 2 ** 31, samples }),
      '0 channels': canonicalWave({ channels: 0, samples }),
      '32768 channels': canonicalWave({ channels: 32768, samples }),
      'a byte rate beyond 32 bits': canonicalWave({ channels: 32767, sampleRate: 70000, samples }),
      'a data size of 4 GiB': canonicalWave({ samples, declared: 0xfffffffe }),
      'empty': new Uint8Array(0),
      'a RIFF header cut short': canonicalWave({ samples }).subarray(0, 30),
    };
    const outcomes = new Set();
    for (const [name, input] of Object.entries(cases)) {
      const tool = runTool(input, work);
      outcomes.add(tool.status);
      if (tool.status === 0) {
        const got = Buffer.from(quorbel.processWellFormed(input).wave);
        assert.ok(got.equals(tool.wave), `${name}: ${got.length} bytes, the tool ${tool.wave.length}`);
      } else {
        assert.throws(() => quorbel.processWellFormed(input), (e) => {
          assert.ok(e instanceof QuorbelError, `${name}: ${e}`);
          assert.deepEqual([e.code, e.result, e.message], ['ERR_INPUT_FORMAT', null, tool.message], name);
          return true;
        });
      }
    }
    assert.deepEqual([...outcomes].sort(), [0, 1]);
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

  test('a detached buffer, or a view of one, is refused, not taken as empty', () => {
    const input = canonicalWave({ samples: voiceSamples(300, 6) });
    const buffer = input.slice().buffer;
    const view = new Uint8Array(buffer, 4);
    structuredClone(buffer, { transfer: [buffer] });
    for (const form of [buffer, view]) {
      assert.throws(() => quorbel.processWave(form), (e) => e instanceof QuorbelError && e.code === 'ERR_INVALID_ARGUMENT' && /detached/.test(e.message));
      assert.throws(() => quorbel.processWellFormed(form), { name: 'QuorbelError', code: 'ERR_INVALID_ARGUMENT' });
    }
  });

  test('the header of a layout refuses what a WAVE header cannot hold', () => {
    const layouts = [
      undefined,
      null,
      {},
      { channels: 0, sampleRate: 8000, frames: 1 },
      { channels: 32768, sampleRate: 8000, frames: 1 },
      { channels: 1, sampleRate: 0, frames: 1 },
      { channels: 1, sampleRate: -1, frames: 1 },
      { channels: 1, sampleRate: 2 ** 31, frames: 1 },
      { channels: 32767, sampleRate: 70000, frames: 1 },
      { channels: 2, sampleRate: 8000, frames: 2 ** 30 },
      { channels: 1, sampleRate: 8000, frames: 1.5 },
    ];
    for (const layout of layouts) {
      assert.throws(() => quorbel.waveHeader(layout), (e) => e instanceof QuorbelError && e.code === 'ERR_INVALID_ARGUMENT', JSON.stringify(layout));
    }
    const largest = quorbel.waveHeader({ channels: 32767, sampleRate: 65535, frames: Math.floor((0xffffffff - 36) / 65534) });
    assert.equal(new DataView(largest.buffer).getUint16(32, true), 65534);
  });

  test('what does not fit is refused at once, at the limit it states; the memory is not grown for it', async () => {
    const limit = quorbel.waveBytesLimit;
    assert.ok(limit > 2 ** 31 - 16 * 2 ** 20 && limit < 2 ** 31, String(limit));
    const fresh = await loadQuorbel(quorbel.module);
    const before = fresh.exports.memory.buffer.byteLength;
    // 245 bytes in (100 samples and an odd byte), 44 + declared bytes out:
    // one byte more than the limit.
    const declared = limit + 1 - 245 - 44;
    const input = canonicalWave({ samples: voiceSamples(100, 9), declared, tail: Uint8Array.of(1) });
    assert.throws(() => fresh.processWave(input), (e) => e.code === 'ERR_NO_MEMORY' && e.result === 8 && e.message.includes(`at most ${limit} bytes`));
    assert.equal(fresh.exports.memory.buffer.byteLength, before);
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
