// SPDX-License-Identifier: MIT
// What the Node and browser tests share: seeded test data, WAVE files built
// byte by byte, and the native library run on files through its host example.
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const webDir = join(dirname(fileURLToPath(import.meta.url)), '..');
export const rootDir = join(webDir, '..');

// A small deterministic generator (xorshift32), so every run builds the same inputs.
export function seeded(seed) {
  let s = seed >>> 0 || 1;
  const next = () => {
    s ^= s << 13;
    s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5;
    s >>>= 0;
    return s;
  };
  return { next, below: (n) => next() % n, sample: () => (next() & 0xffff) - 0x8000 };
}

// A file with the canonical 44-byte header: `declared` data bytes in the
// header, `samples` (Int16Array) after it, then `tail` raw bytes.
export function canonicalWave({ channels = 1, sampleRate = 16000, samples, declared, tail = new Uint8Array(0) }) {
  const dataBytes = declared ?? samples.length * 2;
  const out = new Uint8Array(44 + samples.length * 2 + tail.length);
  const v = new DataView(out.buffer);
  const tag = (at, text) => [...text].forEach((c, i) => v.setUint8(at + i, c.charCodeAt(0)));
  tag(0, 'RIFF');
  v.setUint32(4, (dataBytes + 36) >>> 0, true);
  tag(8, 'WAVEfmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, channels, true);
  v.setUint32(24, sampleRate, true);
  v.setUint32(28, (channels * sampleRate * 2) >>> 0, true);
  v.setUint16(32, (channels * 2) & 0xffff, true);
  v.setUint16(34, 16, true);
  tag(36, 'data');
  v.setUint32(40, dataBytes >>> 0, true);
  samples.forEach((s, i) => v.setInt16(44 + 2 * i, s, true));
  out.set(tail, 44 + samples.length * 2);
  return out;
}

// Speech-like samples: a buzz through a slowly moving resonance, with noise.
export function voiceSamples(count, seed = 1, peak = 12000) {
  const r = seeded(seed);
  const out = new Int16Array(count);
  let y1 = 0;
  let y2 = 0;
  for (let i = 0; i < count; i++) {
    const period = 90 + ((i >> 11) % 5) * 17;
    const excite = (i % period === 0 ? 1 : 0) + (r.sample() / 32768) * 0.05;
    const c = 1.6 + 0.3 * Math.sin(i / 3000);
    const y = excite + c * y1 - 0.92 * y2;
    y2 = y1;
    y1 = y;
    out[i] = Math.max(-32768, Math.min(32767, Math.round(y * peak * 0.1)));
  }
  return out;
}

// The committed speech sample's samples (22050 Hz), or taken to `rate` by
// linear interpolation.
export function speechAt(rate) {
  const bytes = readFileSync(join(rootDir, 'samples/speech.wav'));
  const speech = new Int16Array(bytes.buffer.slice(bytes.byteOffset + 44, bytes.byteOffset + bytes.length - ((bytes.length - 44) % 2)));
  if (rate === 22050) return speech;
  const out = new Int16Array(Math.floor((speech.length * rate) / 22050));
  for (let i = 0; i < out.length; i++) {
    const t = (i * 22050) / rate;
    const k = Math.floor(t);
    const a = speech[k];
    const b = speech[Math.min(k + 1, speech.length - 1)];
    out[i] = Math.round(a + (b - a) * (t - k));
  }
  return out;
}

export const nativeBuild = process.env.QUORBEL_NATIVE_BUILD || '';
export const haveNative = nativeBuild !== '' && ['libquorbel.so', 'quorbel'].every((f) => existsSync(join(nativeBuild, f)));
export const nativeSkip = haveNative ? false : 'QUORBEL_NATIVE_BUILD names no native build with libquorbel.so and the quorbel tool';
if (!haveNative && process.env.QUORBEL_REQUIRE_NATIVE === '1') throw new Error(nativeSkip);

export function scratchDir(prefix) {
  return mkdtempSync(join(tmpdir(), `quorbel-${prefix}-`));
}

// The native library on one input through the real shared object:
// { result, wave (null on failure), stdout }.
export function runNative(input, work) {
  const inPath = join(work, 'native-in.wav');
  const outPath = join(work, 'native-out.wav');
  rmSync(outPath, { force: true });
  writeFileSync(inPath, input);
  const run = spawnSync(join(nativeBuild, 'quorbel_host_example'), [join(nativeBuild, 'libquorbel.so'), inPath, outPath], {
    encoding: 'latin1',
  });
  const match = /\((\d+)\)\s*$/.exec(run.stderr);
  const result = run.status === 0 ? 999 : match ? Number(match[1]) : -1;
  return { result, wave: result === 999 ? readFileSync(outPath) : null, stdout: run.stdout };
}

// The golden cases, built and run through the native library by its golden
// program: [{ name, input, output }].
export function goldenCases(work) {
  execFileSync(join(nativeBuild, 'tests/golden/quorbel_golden'), [
    join(nativeBuild, 'libquorbel.so'),
    join(rootDir, 'samples/speech.wav'),
    join(rootDir, 'tests/golden/expected.sha256'),
    work,
  ], { stdio: ['ignore', 'ignore', 'inherit'] });
  return readdirSync(work)
    .filter((f) => f.endsWith('.wav') && !f.endsWith('.out.wav'))
    .map((f) => {
      const name = f.slice(0, -4);
      return { name, input: readFileSync(join(work, f)), output: readFileSync(join(work, `${name}.out.wav`)) };
    });
}

// The quorbel tool on one input file: { status, wave (null on failure),
// message (standard error with the input's quoted path as 'the input') }.
export function runTool(input, work) {
  const inPath = join(work, 'tool-in.wav');
  const outPath = join(work, 'tool-out.wav');
  rmSync(outPath, { force: true });
  writeFileSync(inPath, input);
  const run = spawnSync(join(nativeBuild, 'quorbel'), ['-q', inPath, outPath], { encoding: 'latin1' });
  const message = run.stderr.replace(/^quorbel: /, '').replaceAll(`'${inPath}'`, 'the input').trim();
  return { status: run.status, wave: run.status === 0 ? readFileSync(outPath) : null, message };
}

// The committed speech sample in the containers a browser meets, made by
// ffmpeg: [name, ffmpeg's arguments between input and output]; a picture
// of 10 frames a second is added where `video` is set.
export const ENCODED_SPEECH = [
  { name: 'memo.m4a', args: ['-ar', '44100', '-c:a', 'aac'] },
  { name: 'talk.mp4', args: ['-ar', '48000', '-ac', '2', '-c:a', 'aac', '-c:v', 'libx264', '-shortest'], video: true },
  { name: 'clip.mov', args: ['-ar', '22050', '-c:a', 'aac', '-c:v', 'mpeg4', '-shortest'], video: true },
  { name: 'voice.aac', args: ['-ar', '22050', '-c:a', 'aac', '-f', 'adts'] },
  { name: 'talk.webm', args: ['-c:a', 'libopus'] },
  { name: 'voice.mka', args: ['-ar', '32000', '-ac', '2', '-c:a', 'libvorbis'] },
  { name: 'voice.mp3', args: ['-ar', '24000', '-c:a', 'libmp3lame'] },
  { name: 'voice-alac.m4a', args: ['-c:a', 'alac'] },
];

// Writes one of ENCODED_SPEECH into `work`; returns its path.
export function encodeSpeech(work, { name, args, video }) {
  const path = join(work, name);
  const picture = video ? ['-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=10'] : [];
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-i', join(rootDir, 'samples/speech.wav'), ...picture, ...args, path]);
  return path;
}

// What ffprobe reports of a file's first audio stream: { codec, sampleRate, channels }.
export function probeAudio(path) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_entries', 'stream=codec_name,sample_rate,channels', '-of', 'csv=p=0', path], { encoding: 'utf8' });
  const [codec, sampleRate, channels] = out.trim().split(',');
  return { codec, sampleRate: Number(sampleRate), channels: Number(channels) };
}
