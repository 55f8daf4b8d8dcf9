// SPDX-License-Identifier: MIT
// What the page reads of a recording before decoding it: whether the file
// rules take it byte for byte, and the sample rate it is stored at.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, test } from 'node:test';

import { storedAudio, storedSampleRate } from '../../page/containers.js';
import { canonicalChannel, isCanonicalWave, takenAsWave, toSample16 } from '../../page/formats.js';
import { canonicalWave, ENCODED_SPEECH, encodeSpeech, probeAudio, scratchDir, voiceSamples } from '../support.js';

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
  // The tool's rules decide about a RIFF file cut inside its header, and an empty one.
  for (const [bytes, taken] of [[wave.subarray(0, 20), true], [new Uint8Array(0), true], [new Uint8Array(20), false], [patched(20, [3, 0]), false]]) {
    assert.equal(takenAsWave(bytes), taken);
  }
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
  // A chunk of odd size before "fmt ", followed by its pad byte.
  const junk = [...'JUNK'].map((c) => c.charCodeAt(0)).concat([3, 0, 0, 0, 0x66, 0x6d, 0x74, 0]);
  const oddChunk = Uint8Array.from([...wave.subarray(0, 12), ...junk, ...wave.subarray(12)]);
  // An ID3v2 tag of 200 bytes (a synchsafe size of 1 << 7 | 72) holding what
  // looks like an MPEG-2 frame header, then an MPEG-1 frame at 44100 Hz.
  const bigTag = new Uint8Array(10 + 200);
  bigTag.set([73, 68, 51, 4, 0, 0, 0, 0, 1, 72]);
  bigTag.set([0xff, 0xf3, 0x80, 0xc4], 20);
  const cases = [
    [wave, 22050],
    [oddChunk, 22050],
    [encoded('24k.wav', '-b', '24', '-r', '44100'), 44100],
    [encoded('flac.flac', '-r', '96000'), 96000],
    [encoded('flac44.flac', '-r', '44100'), 44100],
    [encoded('vorbis.ogg', '-r', '32000'), 32000],
    [opus, 48000],
    [Uint8Array.from([...id3, 0xff, 0xfb, 0x90, 0x64]), 44100], // MPEG-1 layer III
    [Uint8Array.from([0xff, 0xf3, 0x80, 0xc4]), 22050], // MPEG-2 layer III
    [Uint8Array.from([...bigTag, 0xff, 0xfb, 0x90, 0x64]), 44100],
    [new Uint8Array(100), null],
    [new Uint8Array(0), null],
  ];
  for (const [bytes, rate] of cases) assert.equal(storedSampleRate(bytes), rate, `${bytes.length} bytes`);
});

test('the first audio stream of MP4, MOV, ADTS, WebM, Matroska and MP3 files, as ffprobe reports it', () => {
  for (const encoding of ENCODED_SPEECH) {
    const path = encodeSpeech(work, encoding);
    const probed = probeAudio(path);
    const stored = storedAudio(readFileSync(path));
    assert.deepEqual([stored.sampleRate, stored.channels], [probed.sampleRate, probed.channels], encoding.name);
  }
  // The index first, and then the data's bytes, which hold what looks like
  // MPEG frames, come after it: the container's own fields decide.
  const m4a = encodeSpeech(work, { name: 'fast.m4a', args: ['-ar', '16000', '-ac', '2', '-c:a', 'aac', '-movflags', '+faststart'] });
  assert.deepEqual(storedAudio(readFileSync(m4a)), { format: 'MP4', codec: 'AAC', sampleRate: 16000, channels: 2 });
  // ALAC, which the browser does not decode, is still named.
  assert.deepEqual(storedAudio(readFileSync(join(work, 'voice-alac.m4a'))), { format: 'MP4', codec: 'ALAC', sampleRate: 22050, channels: 1 });
});

test('one channel of a canonical file, as floats s/32768', () => {
  const left = [1000, -32768, 32767, 5];
  const right = [-7, 12, 0, -1000];
  const stereo = canonicalWave({ channels: 2, samples: Int16Array.from(left.flatMap((l, i) => [l, right[i]])), tail: Uint8Array.of(9, 9) });
  // The two bytes after the last whole frame are half a frame: not read.
  assert.deepEqual([...canonicalChannel(stereo, 2, 0)], left.map((s) => s / 32768));
  assert.deepEqual([...canonicalChannel(stereo, 2, 1)], right.map((s) => s / 32768));
  assert.deepEqual([...canonicalChannel(stereo.subarray(0, 44), 2)], []);
});

test('float outputs become the 16-bit samples the file rules write', () => {
  const cases = [[0, 0], [12.99 / 32768, 12], [-12.99 / 32768, -12], [32767 / 32768, 32767], [-1, -32768], [2, 32767], [-2, -32768]];
  for (const [y, s] of cases) assert.equal(toSample16(y), s);
});
