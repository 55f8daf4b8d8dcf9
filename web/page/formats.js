// SPDX-License-Identifier: MIT
// What the page needs to know about a recording before it decodes it: is it
// a canonical WAVE file (the quorbel tool's rules and the library's apply to
// it byte for byte); and the samples of such files.  Plain functions over
// bytes.  (The rate and channels any other file stores: containers.js.)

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
