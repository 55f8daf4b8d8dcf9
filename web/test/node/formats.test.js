// SPDX-License-Identifier: MIT
// What the page reads of a recording before decoding it: whether the file
// rules take it byte for byte, and the sample rate it is stored at.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, test } from 'node:test';

import { isCanonicalWave, storedSampleRate, toSample16 } from '../../page/formats.js';
import { canonicalWave, scratchDir, voiceSamples } from '../support.js';

const work = scratchDir('formats');
after(() => rmSync(work, { recursive: true, force: true }));

const wave = canonicalWave({ sampleRate: 22050, samples: voiceSamples(4000, 51) });
const patched = (at, bytes) => {
  const copy = wave.slice();
  copy.set(bytes, at);
  return copy;
};

test('canonical: 16-bit PCM, a 16-byte fmt chunk, data at byte 36', () => {
  const cases = [
    [wave, true],
    [wave.subarray(0, 44), true],
    [wave.subarray(0, 43), false],
    [patched(20, [3, 0]), false], // float samples
    [patched(34, [24, 0]), false], // 24-bit samples
    [patched(16, [18, 0]), false], // a longer fmt chunk
    [patched(36, [76, 73, 83, 84]), false], // "LIST" where "data" belongs
    [patched(0, [82, 73, 70, 88]), false], // "RIFX"
  ];
  for (const [bytes, canonical] of cases) assert.equal(isCanonicalWave(bytes), canonical);
});

test('the stored sample rate of WAVE, FLAC, Ogg and MP3 files', () => {
  writeFileSync(join(work, 'in.wav'), wave);
  const encoded = (name, ...args) => {
    execFileSync('sox', ['-D', join(work, 'in.wav'), ...args, join(work, name)]);
    return readFileSync(join(work, name));
  };
  const id3 = [73, 68, 51, 4, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5];
  const opus = new Uint8Array(64);
  opus.set([...'OggS'].map((c) => c.charCodeAt(0)));
  opus[26] = 1;
  opus.set([...'OpusHead'].map((c) => c.charCodeAt(0)), 28);
  const cases = [
    [wave, 22050],
    [encoded('24k.wav', '-b', '24', '-r', '44100'), 44100],
    [encoded('flac.flac', '-r', '96000'), 96000],
    [encoded('vorbis.ogg', '-r', '32000'), 32000],
    [opus, 48000],
    [Uint8Array.from([...id3, 0xff, 0xfb, 0x90, 0x64]), 44100], // MPEG-1 layer III
    [Uint8Array.from([0xff, 0xf3, 0x80, 0xc4]), 22050], // MPEG-2 layer III
    [new Uint8Array(100), null],
    [new Uint8Array(0), null],
  ];
  for (const [bytes, rate] of cases) assert.equal(storedSampleRate(bytes), rate, `${bytes.length} bytes`);
});

test('float outputs become the 16-bit samples the file rules write', () => {
  const cases = [[0, 0], [12.99 / 32768, 12], [-12.99 / 32768, -12], [32767 / 32768, 32767], [-1, -32768], [2, 32767], [-2, -32768]];
  for (const [y, s] of cases) assert.equal(toSample16(y), s);
});
