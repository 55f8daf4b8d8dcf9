// SPDX-License-Identifier: MIT
// What the page needs to know about a recording before it decodes it: is it
// a canonical WAVE file (the quorbel tool's rules and the library's apply to
// it byte for byte), and at which sample rate is it stored (so the browser
// decodes it at that rate rather than resampling it).  Plain functions over
// bytes.

const text = (bytes, at, length) => String.fromCharCode(...bytes.subarray(at, at + length));
const le16 = (b, at) => b[at] | (b[at + 1] << 8);
const le32 = (b, at) => (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;

/**
 * True when the file has the layout the file rules read: "RIFF", "WAVE", a
 * 16-byte "fmt " chunk of 16-bit PCM, then "data" at byte 36.
 */
export function isCanonicalWave(bytes) {
  return (
    bytes.length >= 44 &&
    text(bytes, 0, 4) === 'RIFF' &&
    text(bytes, 8, 8) === 'WAVEfmt ' &&
    le32(bytes, 16) === 16 &&
    le16(bytes, 20) === 1 &&
    le16(bytes, 34) === 16 &&
    text(bytes, 36, 4) === 'data'
  );
}

/**
 * True when the quorbel tool's rules for WAVE files decide about the file
 * (processWellFormed): a canonical file, an empty one, or a RIFF file
 * shorter than its 44-byte header.  Anything else is the browser's to decode.
 */
export function takenAsWave(bytes) {
  return isCanonicalWave(bytes) || bytes.length === 0 || (bytes.length < 44 && text(bytes, 0, 4) === 'RIFF');
}

function waveRate(bytes) {
  for (let at = 12; at + 8 <= bytes.length; ) {
    const size = le32(bytes, at + 4);
    if (text(bytes, at, 4) === 'fmt ' && at + 16 <= bytes.length) return le32(bytes, at + 12);
    at += 8 + size + (size & 1);
  }
  return null;
}

function flacRate(bytes, at) {
  // STREAMINFO follows the 4-byte block header: 2+2+3+3 bytes, then 20 bits of rate.
  const p = at + 4 + 10;
  return p + 3 <= bytes.length ? (bytes[p] << 12) | (bytes[p + 1] << 4) | (bytes[p + 2] >> 4) : null;
}

function oggRate(bytes) {
  // The first page holds the identification header of the first stream.
  if (bytes.length < 28) return null;
  const segments = bytes[26];
  const packet = 27 + segments;
  if (text(bytes, packet, 7) === '\x01vorbis') return le32(bytes, packet + 12);
  if (text(bytes, packet, 8) === 'OpusHead') return 48000; // Opus always decodes at 48 kHz
  if (text(bytes, packet, 5) === '\x7fFLAC' && text(bytes, packet + 9, 4) === 'fLaC') return flacRate(bytes, packet + 13);
  return null;
}

const MPEG_RATES = { 3: [44100, 48000, 32000], 2: [22050, 24000, 16000], 0: [11025, 12000, 8000] };

function mpegRate(bytes) {
  let at = 0;
  if (text(bytes, 0, 3) === 'ID3' && bytes.length >= 10) {
    // ID3v2: a 10-byte header and a 28-bit "synchsafe" size.
    at = 10 + ((bytes[6] << 21) | (bytes[7] << 14) | (bytes[8] << 7) | bytes[9]);
  }
  for (const end = Math.min(bytes.length - 2, at + 65536); at < end; at++) {
    if (bytes[at] !== 0xff || (bytes[at + 1] & 0xe0) !== 0xe0) continue;
    const version = (bytes[at + 1] >> 3) & 3;
    const layer = (bytes[at + 1] >> 1) & 3;
    const index = (bytes[at + 2] >> 2) & 3;
    if (version !== 1 && layer !== 0 && index !== 3) return MPEG_RATES[version][index];
  }
  return null;
}

/** The sample rate the file stores, for WAVE, FLAC, Ogg and MP3; else null. */
export function storedSampleRate(bytes) {
  if (bytes.length >= 12 && text(bytes, 0, 4) === 'RIFF' && text(bytes, 8, 4) === 'WAVE') return waveRate(bytes);
  if (text(bytes, 0, 4) === 'fLaC') return flacRate(bytes, 4);
  if (text(bytes, 0, 4) === 'OggS') return oggRate(bytes);
  return mpegRate(bytes);
}

/** The 16-bit samples of one channel of a canonical file, as floats s/32768. */
export function canonicalChannel(bytes, channels, channel = 0) {
  const stride = Math.max(1, channels);
  const frames = Math.floor((bytes.length - 44) / (2 * stride));
  const out = new Float32Array(Math.max(0, frames));
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  for (let i = 0; i < out.length; i++) out[i] = view.getInt16(44 + 2 * (i * stride + channel), true) / 32768;
  return out;
}

/** A float output sample as the 16-bit sample the file rules write: y truncated toward zero. */
export function toSample16(y) {
  return Math.max(-32768, Math.min(32767, Math.trunc(y * 32768)));
}

/**
 * A 16-bit PCM file: `header` (44 bytes) then `samples` (floats of the
 * stream), each written `copies` times.
 */
export function waveFromFloats(header, samples, copies) {
  const out = new Uint8Array(44 + samples.length * 2 * copies);
  out.set(header);
  const view = new DataView(out.buffer);
  for (let i = 0, at = 44; i < samples.length; i++) {
    const s = toSample16(samples[i]);
    for (let c = 0; c < copies; c++, at += 2) view.setInt16(at, s, true);
  }
  return out;
}
