// SPDX-License-Identifier: MIT
// The plugins' controls in the package: each control set against the LV2
// plugin run by lilv (lv2apply) over the same samples, the pitch in hertz,
// the stereo channel, the refusals, and what a result says of clipping and
// of a silent channel.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';

import { loadQuorbel } from '../../lib/quorbel.js';
import { canonicalWave, nativeBuild, nativeSkip, scratchDir, seeded, speechAt } from '../support.js';

const quorbel = await loadQuorbel();

function interleave(first, second) {
  const out = new Int16Array(2 * first.length);
  for (let i = 0; i < first.length; i++) {
    out[2 * i] = first[i];
    out[2 * i + 1] = second[i];
  }
  return out;
}

function noise(count, seed, level) {
  const r = seeded(seed);
  return Int16Array.from({ length: count }, () => Math.round((r.sample() / 32768) * level));
}

const samplesOf = (wave) => new Int16Array(wave.buffer.slice(wave.byteOffset + 44, wave.byteOffset + wave.length));

// --- the LV2 plugin through lv2apply, on 32-bit float WAVE files ----------------

const lv2Dir = nativeBuild && join(nativeBuild, 'plugins/lv2');
const lv2Skip =
  !lv2Dir || !existsSync(join(lv2Dir, 'quorbel.lv2/quorbel.so')) || spawnSync('lv2apply', ['--version']).error
    ? 'the native build\'s LV2 plugin or lv2apply (lilv-utils) is missing'
    : false;

function floatWave(samples, rate) {
  const out = new Uint8Array(44 + samples.length * 4);
  const v = new DataView(out.buffer);
  const tag = (at, text) => [...text].forEach((c, i) => v.setUint8(at + i, c.charCodeAt(0)));
  tag(0, 'RIFF');
  v.setUint32(4, 36 + samples.length * 4, true);
  tag(8, 'WAVEfmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, 3, true); // IEEE float
  v.setUint16(22, 1, true);
  v.setUint32(24, rate, true);
  v.setUint32(28, rate * 4, true);
  v.setUint16(32, 4, true);
  v.setUint16(34, 32, true);
  tag(36, 'data');
  v.setUint32(40, samples.length * 4, true);
  samples.forEach((s, i) => v.setFloat32(44 + 4 * i, s, true));
  return out;
}

// The floats of a float WAVE file's data chunk, wherever its chunks put it.
function readFloatWave(bytes) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  for (let at = 12; at + 8 <= bytes.length; ) {
    const id = String.fromCharCode(...bytes.subarray(at, at + 4));
    const size = v.getUint32(at + 4, true);
    if (id === 'data') return new Float32Array(bytes.buffer.slice(bytes.byteOffset + at + 8, bytes.byteOffset + at + 8 + size));
    at += 8 + size + (size % 2);
  }
  throw new Error('no data chunk');
}

const work = scratchDir('controls');
after(() => rmSync(work, { recursive: true, force: true }));

function lv2(floats, rate, controls) {
  writeFileSync(join(work, 'in.wav'), floatWave(floats, rate));
  const args = ['-i', join(work, 'in.wav'), '-o', join(work, 'out.wav')];
  for (const [symbol, value] of Object.entries(controls)) args.push('-c', symbol, String(value));
  const run = spawnSync('lv2apply', [...args, 'urn:quorbel:robot-voice'], { env: { ...process.env, LV2_PATH: lv2Dir } });
  assert.equal(run.status, 0, String(run.stderr));
  return readFloatWave(readFileSync(join(work, 'out.wav')));
}

const CONTROL_SETS = {
  defaults: {},
  'pitch +12': { pitch: 12 },
  'pitch -7': { pitch: -7 },
  'mix 0': { mix: 0 },
  'mix 0.5': { mix: 0.5 },
  'gain -6': { gain: -6 },
  'gain +6': { gain: 6 },
};

const speech22 = speechAt(22050);
const INPUTS = {
  mono: { channels: 1, rate: 22050, samples: speech22, first: speech22 },
  stereo: { channels: 2, rate: 22050, samples: interleave(speech22, noise(speech22.length, 4, 3000)), first: speech22 },
  '48 kHz': { channels: 1, rate: 48000, samples: speechAt(48000), first: speechAt(48000) },
};

describe('against the LV2 plugin', { skip: lv2Skip }, () => {
  for (const [name, input] of Object.entries(INPUTS)) {
    test(`${name}: every control set within one 16-bit step of the plugin, streams exactly its floats`, () => {
      const wave = canonicalWave({ channels: input.channels, sampleRate: input.rate, samples: input.samples });
      const floats = Float32Array.from(input.first, (s) => s / 32768);
      for (const [label, controls] of Object.entries(CONTROL_SETS)) {
        const want = lv2(floats, input.rate, controls);
        const got = samplesOf(quorbel.processWellFormed(wave, controls).wave);
        assert.equal(got.length, want.length * input.channels, label);
        let worst = 0;
        for (let i = 0; i < got.length; i++) {
          const level = Math.max(-32768, Math.min(32767, want[Math.floor(i / input.channels)] * 32768));
          worst = Math.max(worst, Math.abs(got[i] - level));
        }
        assert.ok(worst <= 1, `${label}: ${worst} steps from the plugin`);
        const stream = quorbel.createStream(controls);
        assert.deepEqual(stream.process(floats), want, label);
        stream.dispose();
      }
    });
  }
});

describe('the controls', () => {
  const voice = speechAt(22050).map((s) => s >> 1); // loud enough to hear, too quiet to clip

  test('the defaults, given, are the library\'s bytes', () => {
    const wave = canonicalWave({ channels: 2, sampleRate: 22050, samples: interleave(voice, noise(voice.length, 2, 5000)) });
    const plain = quorbel.processWellFormed(wave).wave;
    assert.deepEqual(quorbel.processWellFormed(wave, { pitch: 0, mix: 1, gain: 0, channel: 'first' }).wave, plain);
    assert.deepEqual(quorbel.processWave(wave, { pitch: 0 }).wave, quorbel.processWave(wave).wave);
  });

  test('pitchHz sets round(rate / pitchHz) frames at the file\'s rate and the stream\'s', () => {
    for (const rate of [16000, 44100]) {
      const wave = canonicalWave({ sampleRate: rate, samples: voice });
      const period = Math.round(rate / 150);
      const want = quorbel.processWellFormed(wave, { pulsePeriod: period }).wave;
      assert.deepEqual(quorbel.processWellFormed(wave, { pitchHz: 150 }).wave, want, `${rate} Hz`);
      const stream = quorbel.createStream({ pitchHz: 150, sampleRate: rate });
      assert.equal(stream.pulsePeriod, period);
      stream.dispose();
    }
  });

  test('channel second and mix give the voice of a mono file of that channel', () => {
    const second = noise(voice.length, 5, 4000);
    const stereo = canonicalWave({ channels: 2, sampleRate: 22050, samples: interleave(voice, second) });
    const mean = Int16Array.from(voice, (s, i) => Math.trunc((s + second[i]) / 2));
    for (const [channel, mono] of [['first', voice], ['second', second], ['mix', mean]]) {
      const want = samplesOf(quorbel.processWellFormed(canonicalWave({ sampleRate: 22050, samples: mono })).wave);
      const got = samplesOf(quorbel.processWellFormed(stereo, { channel }).wave);
      assert.deepEqual(got, interleave(want, want), channel);
    }
  });

  test('a stream of two channels voices the chosen one, as the whole-file call does', () => {
    const second = noise(voice.length, 6, 4000);
    const both = interleave(voice, second);
    const floats = Float32Array.from(both, (s) => s / 32768);
    for (const channel of ['first', 'second', 'mix']) {
      const stream = quorbel.createStream({ channels: 2, channel });
      const got = stream.process(floats);
      stream.dispose();
      const want = samplesOf(quorbel.processWellFormed(canonicalWave({ channels: 2, sampleRate: 22050, samples: both }), { channel }).wave);
      let worst = 0;
      for (let i = 0; i < got.length; i++) worst = Math.max(worst, Math.abs(Math.trunc(got[i] * 32768) - want[i]));
      assert.ok(worst <= 1, `${channel}: ${worst} steps from the whole-file call`);
    }
    const interview = quorbel.createStream({ channels: 2 });
    interview.process(Float32Array.from(interleave(new Int16Array(voice.length), voice), (s) => s / 32768));
    assert.deepEqual(interview.silentChannel, { silent: 'first', sound: 'second' });
    interview.dispose();
  });

  test('a value out of range is refused with the range', () => {
    const wave = canonicalWave({ sampleRate: 8000, samples: voice.subarray(0, 4000) });
    const cases = [
      [{ pitch: 37 }, 'pitch must be -36..36 semitones, not 37'],
      [{ pitch: NaN }, 'pitch must be -36..36 semitones, not NaN'],
      [{ mix: 1.5 }, 'mix must be 0..1, not 1.5'],
      [{ gain: -30 }, 'gain must be -24..24 dB, not -30'],
      [{ gain: '6' }, 'gain must be a number, not string'],
      [{ pitchHz: 600 }, 'pitchHz must be 7.8125..500 Hz at 8000 Hz (rate / 1024 to rate / 16: a pulse every 16..1024 frames), not 600'],
      // The ends printed are the ends taken.
      [{ pitchHz: 7.81 }, 'pitchHz must be 7.8125..500 Hz at 8000 Hz (rate / 1024 to rate / 16: a pulse every 16..1024 frames), not 7.81'],
      [{ pulsePeriod: 15 }, 'pulse period must be a whole number of frames from 16 to 1024, not 15'],
      [{ pulsePeriod: 4000 }, 'pulse period must be a whole number of frames from 16 to 1024, not 4000'],
      [{ channel: 3n }, 'channel must be \'first\', \'second\' or \'mix\', not 3n'],
      [{ channel: Symbol('x') }, 'channel must be \'first\', \'second\' or \'mix\', not Symbol(x)'],
      [{ pulsePeriod: 5n }, 'pulse period must be a whole number of frames from 16 to 1024, not 5n'],
      [{ pitch: 3, pitchHz: 100 }, 'give one of pulsePeriod, pitch and pitchHz, not pitch and pitchHz'],
      [{ channel: 'left' }, 'channel must be \'first\', \'second\' or \'mix\', not "left"'],
    ];
    for (const [options, message] of cases) {
      assert.throws(() => quorbel.processWellFormed(wave, options), { code: 'ERR_INVALID_ARGUMENT', message });
    }
    // Both ends are taken, as the tool and Python take them.
    for (const options of [{ pitchHz: 7.8125 }, { pitchHz: 500 }, { pulsePeriod: 16 }, { pulsePeriod: 1024 }]) {
      assert.doesNotThrow(() => quorbel.processWellFormed(wave, options), JSON.stringify(options));
    }
    assert.throws(() => quorbel.createStream({ pitchHz: 100 }), { code: 'ERR_INVALID_ARGUMENT', message: 'pitchHz needs a sample rate, not undefined' });
    assert.throws(() => quorbel.createStream({ channels: 0 }), { code: 'ERR_INVALID_ARGUMENT', message: 'channels must be a whole number from 1 to 65535, not 0' });
    const stream = quorbel.createStream();
    assert.throws(() => {
      stream.gain = 25;
    }, { message: 'gain must be -24..24 dB, not 25' });
    stream.dispose();
  });

  test('clipping is said with the gain that avoids it; a quiet file says nothing', () => {
    const loud = canonicalWave({ sampleRate: 48000, samples: speechAt(48000) });
    const result = quorbel.processWellFormed(loud);
    const out = samplesOf(result.wave);
    const held = out.filter((s) => s === 32767 || s === -32768).length;
    assert.ok(held > 0);
    assert.equal(result.clipping.samples, held);
    assert.equal(result.clipping.share, held / out.length);
    assert.match(result.warnings[0], new RegExp(`^${held} of ${out.length} samples \\(\\d+\\.\\d\\d %\\) were held at full scale; gain -\\d+\\.\\d or level 'auto' would have kept them below it$`));
    const quiet = quorbel.processWellFormed(loud, { gain: result.clipping.gain });
    assert.equal(quiet.clipping, null);
    assert.ok(samplesOf(quiet.wave).every((s) => s < 32767 && s > -32768));

    const stream = quorbel.createStream();
    stream.process(Float32Array.from(speechAt(48000), (s) => s / 32768));
    assert.equal(stream.clipping.samples, held);
    stream.reset();
    assert.equal(stream.clipping, null);
    stream.dispose();

    const calm = quorbel.processWellFormed(canonicalWave({ sampleRate: 16000, samples: voice }));
    assert.deepEqual([calm.clipping, calm.silentChannel, calm.warnings], [null, null, []]);
  });

  test('where no gain in range keeps it below full scale, the warning names the level', () => {
    // Loud speech, a pulse every 16 frames at 96 kHz.
    const loud = Int16Array.from(speechAt(96000), (s) => Math.max(-32768, Math.min(32767, Math.round(s * 1.5))));
    const wave = canonicalWave({ sampleRate: 96000, samples: loud });
    const result = quorbel.processWellFormed(wave, { pitch: 36 });
    assert.match(result.warnings[0], / were held at full scale; even gain -24 would not have kept them below it; level 'auto' would$/);
    assert.ok(result.clipping.gain < -24);
    const levelled = quorbel.processWellFormed(wave, { pitch: 36, level: 'auto' });
    assert.deepEqual([levelled.clipping, levelled.warnings], [null, []]);
    assert.throws(() => quorbel.processWellFormed(wave, { level: 'loud' }), { code: 'ERR_INVALID_ARGUMENT', message: "level must be 'exact' or 'auto', not \"loud\"" });
  });

  test('a silent first channel beside a voiced second is said', () => {
    const interview = canonicalWave({ channels: 2, sampleRate: 22050, samples: interleave(new Int16Array(voice.length), voice) });
    const result = quorbel.processWellFormed(interview);
    assert.deepEqual(result.silentChannel, { silent: 'first', sound: 'second' });
    assert.deepEqual(result.warnings, ["the first channel is silent and the second is not; channel 'second' takes the voice from the second"]);
    assert.equal(quorbel.processWellFormed(interview, { channel: 'second' }).silentChannel, null);
    assert.equal(quorbel.processWellFormed(interview, { channel: 'mix' }).silentChannel, null);
  });

  test('a channel chosen for an input without two channels is said, as the tool says it', () => {
    const said = 'the input is not two channels: channel takes the voice from one channel of a stereo input only, and this input was processed as without it';
    const mono = canonicalWave({ channels: 1, sampleRate: 22050, samples: voice });
    const chosen = quorbel.processWellFormed(mono, { channel: 'second' });
    assert.equal(chosen.channelUnused, true);
    assert.ok(chosen.warnings.includes(said), chosen.warnings.join('\n'));
    assert.deepEqual(chosen.wave, quorbel.processWellFormed(mono).wave);
    for (const [samples, channels, options] of [[voice, 1, {}], [voice, 1, { channel: 'first' }], [interleave(voice, voice), 2, { channel: 'second' }]]) {
      const result = quorbel.processWellFormed(canonicalWave({ channels, sampleRate: 22050, samples }), options);
      assert.equal(result.channelUnused, false);
      assert.ok(!result.warnings.includes(said));
    }
  });
});

// Level auto: the whole-file call is the tool's --level auto byte for byte,
// and a stream's blocks, their first `latency` frames dropped, then its
// flush, are the same voice as floats (within one 16-bit step); the LV2
// plugin at level 1 gives it 31 frames late.
describe('level auto', () => {
  for (const [name, rate, channels] of [['8 kHz', 8000, 1], ['44.1 kHz', 44100, 1], ['48 kHz stereo', 48000, 2]]) {
    test(`${name}: the tool's bytes, a stream's floats, nothing held at full scale`, { skip: nativeSkip }, () => {
      const speech = speechAt(rate);
      const samples = channels === 2 ? interleave(speech, speech.map((s) => s >> 1)) : speech;
      const wave = canonicalWave({ channels, sampleRate: rate, samples });
      const result = quorbel.processWellFormed(wave, { level: 'auto', gain: -3 });
      assert.deepEqual([result.clipping, result.warnings], [null, []]);
      const inPath = join(work, 'level-in.wav');
      const outPath = join(work, 'level-out.wav');
      writeFileSync(inPath, wave);
      const run = spawnSync(join(nativeBuild, 'quorbel'), ['-q', '--level', 'auto', '--gain', '-3', inPath, outPath]);
      assert.equal(run.status, 0, String(run.stderr));
      assert.deepEqual(Buffer.from(result.wave), readFileSync(outPath));

      const stream = quorbel.createStream({ level: 'auto', gain: -3, channels });
      assert.equal(stream.latency, 31);
      const floats = Float32Array.from(samples, (s) => s / 32768);
      const parts = [];
      for (let at = 0; at < floats.length; at += 1000 * channels) parts.push(stream.process(floats.subarray(at, at + 1000 * channels)));
      parts.push(stream.flush());
      stream.dispose();
      const all = new Float32Array(parts.reduce((n, p) => n + p.length, 0));
      parts.reduce((at, p) => (all.set(p, at), at + p.length), 0);
      const voice = all.subarray(31 * channels);
      const out = samplesOf(result.wave);
      assert.equal(voice.length, out.length);
      let worst = 0;
      for (let i = 0; i < out.length; i++) worst = Math.max(worst, Math.abs(voice[i] * 32768 - out[i]));
      assert.ok(worst <= 1, `${worst} steps from the whole-file call`);
      if (!lv2Skip && channels === 1) {
        const plugin = lv2(floats, rate, { level: 1, gain: -3 });
        for (let i = 0; i + 62 < out.length; i++) worst = Math.max(worst, Math.abs(out[i] - Math.max(-32768, Math.min(32767, plugin[i + 31] * 32768))));
        assert.ok(worst <= 1, `${worst} steps from the plugin`);
      }
      assert.equal(quorbel.createStream().flush().length, 0);
    });
  }
});
