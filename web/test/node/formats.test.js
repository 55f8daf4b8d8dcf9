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

// --- fixtures of the fields FFmpeg's own files never set ---------------------------

const bytesOf = (...parts) => {
  const list = parts.flatMap((p) => (typeof p === 'string' ? [...p].map((c) => c.charCodeAt(0)) : [...p]));
  return Uint8Array.from(list);
};
const be = (value, size) => Array.from({ length: size }, (_, i) => Math.floor(value / 256 ** (size - 1 - i)) % 256);
const f64 = (value) => {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setFloat64(0, value);
  return b;
};
// An MP4 box: its 32-bit size, its type, its payload.
const box = (type, ...payload) => {
  const body = bytesOf(...payload);
  return bytesOf(be(8 + body.length, 4), type, body);
};
// A file whose one track is a sound track of timescale `timescale`, with
// `entry` its sample description.
const mp4With = (brand, timescale, entry) =>
  bytesOf(
    box('ftyp', brand, be(0, 4)),
    box('moov', box('trak', box('mdia',
      box('mdhd', be(0, 4), be(0, 8), be(timescale, 4), be(0, 8)),
      box('hdlr', be(0, 8), 'soun', be(0, 12), '\0'),
      box('minf', box('stbl', box('stsd', be(0, 4), be(1, 4), entry)))))),
  );
// A sound sample entry of version 0 or 1: the 16.16 rate field, then `children`.
const soundEntry = (codec, version, channels, rate, ...children) =>
  box(codec, be(0, 6), be(1, 2), be(version, 2), be(0, 6), be(channels, 2), be(16, 2), be(0, 4),
    be(rate % 65536, 2), be(0, 2), version === 1 ? be(0, 16) : [], ...children);
// An esds box whose DecoderSpecificInfo is `config`.
const esds = (config) => {
  const info = bytesOf([5, config.length], config);
  const decoder = bytesOf([4, 13 + info.length, 0x40, 0x15], be(0, 11), info);
  return box('esds', be(0, 4), bytesOf([3, 3 + decoder.length], be(1, 2), [0], decoder));
};
// An AudioSpecificConfig: fields of `bits` bits each, packed from the top.
const bitsOf = (...fields) => {
  let bits = '';
  for (const [value, width] of fields) bits += value.toString(2).padStart(width, '0');
  bits = bits.padEnd(Math.ceil(bits.length / 8) * 8, '0');
  return Array.from({ length: bits.length / 8 }, (_, i) => parseInt(bits.slice(8 * i, 8 * i + 8), 2));
};
// A Matroska element: its id (bytes with the length marker), a one- or
// two-byte size, its payload.
const element = (id, ...payload) => {
  const body = bytesOf(...payload);
  const size = body.length < 127 ? [0x80 | body.length] : [0x40 | (body.length >> 8), body.length & 0xff];
  return bytesOf(id, size, body);
};
const matroskaWith = (codecId, ...audio) =>
  bytesOf(
    element([0x1a, 0x45, 0xdf, 0xa3], element([0x42, 0x82], 'matroska')),
    element([0x18, 0x53, 0x80, 0x67], element([0x16, 0x54, 0xae, 0x6b],
      element([0xae], element([0x83], [2]), element([0x86], codecId), element([0xe1], ...audio)))),
  );
// Two ADTS frame headers of `rateIndex` and `channels` (7 bytes each, no payload).
const adtsFrames = (rateIndex, channels) => {
  const header = [0xff, 0xf1, (1 << 6) | (rateIndex << 2) | (channels >> 2), ((channels & 3) << 6) | (7 >> 11), (7 >> 3) & 0xff, ((7 & 7) << 5) | 0x1f, 0xfc];
  return Uint8Array.from([...header, ...header]);
};

test('the rates containers declare in fields FFmpeg-made files leave alone', () => {
  const cases = [
    // MP4 and MOV: QuickTime's version 2 float64 rate; a timescale the
    // 16.16 field cannot hold; explicit SBR (its extension's rate) and
    // parametric stereo (two channels from one) in the AudioSpecificConfig.
    ['version 2 sound description',
      mp4With('qt  ', 44100, box('lpcm', be(0, 6), be(1, 2), be(2, 2), be(0, 6), be(3, 2), be(16, 2), be(0xfffe, 2), be(0, 2), be(65536, 4),
        be(72, 4), f64(44100), be(2, 4), be(0x7f000000, 4), be(16, 4), be(0, 4), be(4, 4), be(1, 4))),
      { format: 'MOV', codec: 'PCM', sampleRate: 44100, channels: 2 }],
    ['timescale past 16 bits', mp4With('isom', 96000, soundEntry('sowt', 0, 2, 96000)),
      { format: 'MP4', codec: 'PCM', sampleRate: 96000, channels: 2 }],
    ['version 1 entry, timescale as its rate', mp4With('qt  ', 32000, soundEntry('twos', 1, 1, 0)),
      { format: 'MOV', codec: 'PCM', sampleRate: 32000, channels: 1 }],
    ['version 1 entry, its esds in a wave box',
      mp4With('qt  ', 32000, soundEntry('mp4a', 1, 2, 0, box('wave', esds(bitsOf([2, 5], [3, 4], [2, 4]))))),
      { format: 'MOV', codec: 'AAC', sampleRate: 48000, channels: 2 }],
    ['explicit SBR', mp4With('M4A ', 24000, soundEntry('mp4a', 0, 1, 24000, esds(bitsOf([5, 5], [6, 4], [1, 4], [3, 4], [2, 5])))),
      { format: 'MP4', codec: 'AAC', sampleRate: 48000, channels: 1 }],
    ['parametric stereo', mp4With('M4A ', 22050, soundEntry('mp4a', 0, 1, 22050, esds(bitsOf([29, 5], [7, 4], [1, 4], [3, 4], [2, 5])))),
      { format: 'MP4', codec: 'AAC', sampleRate: 48000, channels: 2 }],
    ['escaped rate', mp4With('M4A ', 1000, soundEntry('mp4a', 0, 1, 1000, esds(bitsOf([2, 5], [15, 4], [37800, 24], [1, 4])))),
      { format: 'MP4', codec: 'AAC', sampleRate: 37800, channels: 1 }],
    // Matroska: the output rate (SBR's) before the rate; 8000 Hz and one
    // channel where the track says neither; Opus at 48 kHz whatever it says.
    ['output rate', matroskaWith('A_AAC', element([0xb5], f64(24000)), element([0x78, 0xb5], f64(48000)), element([0x9f], [2])),
      { format: 'Matroska', codec: 'AAC', sampleRate: 48000, channels: 2 }],
    ['defaults', matroskaWith('A_PCM/INT/LIT'), { format: 'Matroska', codec: 'PCM', sampleRate: 8000, channels: 1 }],
    ['Opus', matroskaWith('A_OPUS', element([0xb5], f64(16000))), { format: 'Matroska', codec: 'Opus', sampleRate: 48000, channels: 1 }],
    // ADTS: the rates of indices FFmpeg's encoder does not write.
    ['ADTS 7350 Hz', adtsFrames(12, 1), { format: 'ADTS', codec: 'AAC', sampleRate: 7350, channels: 1 }],
    ['ADTS 96 kHz', adtsFrames(0, 6), { format: 'ADTS', codec: 'AAC', sampleRate: 96000, channels: 6 }],
    // Ogg: an Opus stream decodes at 48 kHz, whatever input rate it records.
    ['Ogg Opus', bytesOf('OggS', [0, 2], be(0, 20), [1, 19], 'OpusHead', [1, 2], [0, 0], [0x80, 0x3e, 0, 0], [0, 0, 0]),
      { format: 'Ogg', codec: 'Opus', sampleRate: 48000, channels: 2 }],
  ];
  for (const [name, bytes, expected] of cases) assert.deepEqual(storedAudio(bytes), expected, name);
});
