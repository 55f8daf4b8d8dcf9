// SPDX-License-Identifier: MIT
// Quorbel for JavaScript: the robot-voice effect as a WebAssembly module.
//
//   const quorbel = await loadQuorbel();
//   const { wave, inputReport, outputReport } = quorbel.processWave(bytes);
//   const robotWav = quorbel.processWellFormed(bytes).wave;   // as the tool writes it
//   const stream = quorbel.createStream();   // float blocks, any sizes
//   const node = await createRobotNode(audioContext, { quorbel });
//
// Works in browsers, in Node and, through loadQuorbelSync, inside an
// AudioWorklet.  Nothing here touches the network: the module's bytes come
// from the file next to this one (or from the caller).

/** The library's result values (quorbel.h) that can arise without files. */
export const QuorbelResult = Object.freeze({
  OK: 999,
  ERR_INPUT_FORMAT: 4,
  ERR_NO_MEMORY: 8,
});

const MESSAGES = {
  ERR_INPUT_FORMAT: 'input is not a WAVE file (shorter than 44 bytes or 0 channels)',
  ERR_NO_MEMORY: 'out of memory',
};

/**
 * Every failure of the package.  `code` names it; `result` is the library's
 * result value where the failure is one of the library's (else null).
 *   ERR_INPUT_FORMAT      input shorter than the 44-byte header, or 0 channels
 *                         (result 4); from processWellFormed, any input the
 *                         quorbel tool refuses (result null)
 *   ERR_NO_MEMORY         the input and output do not fit together in the
 *                         module's memory (waveBytesLimit)
 *   ERR_INVALID_ARGUMENT  an argument of the wrong type or out of range, a
 *                         detached buffer, or a view of the module's memory
 *   ERR_MODULE            the WebAssembly module cannot be loaded
 *   ERR_DISPOSED          the stream was disposed
 */
export class QuorbelError extends Error {
  constructor(code, message, result = null) {
    super(message);
    this.name = 'QuorbelError';
    this.code = code;
    this.result = result;
  }
}

function fail(code, message) {
  return new QuorbelError(code, message ?? MESSAGES[code], QuorbelResult[code] ?? null);
}

const WASI_ENOSYS = 52;

// The module's imports.  The C library links a console writer it never uses
// here; it is refused.
const IMPORTS = {
  env: { emscripten_notify_memory_growth: () => {} },
  wasi_snapshot_preview1: { fd_write: () => WASI_ENOSYS },
};

// True when `buffer` was transferred or detached: its views then read as
// empty, which must not pass for an empty input.
function isDetached(buffer) {
  if (typeof buffer.detached === 'boolean') return buffer.detached;
  try {
    new Uint8Array(buffer, 0, 0);
    return false;
  } catch {
    return true;
  }
}

function asBytes(data, what) {
  const buffer = data instanceof ArrayBuffer ? data : ArrayBuffer.isView(data) ? data.buffer : null;
  if (buffer === null) throw fail('ERR_INVALID_ARGUMENT', `${what} must be a Uint8Array, an ArrayBuffer or a typed array`);
  if (isDetached(buffer)) throw fail('ERR_INVALID_ARGUMENT', `${what} is in a detached ArrayBuffer (transferred elsewhere)`);
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
}

// ASCII only (the reports); TextDecoder is missing in AudioWorklets.
function asciiAt(memory, pointer) {
  const bytes = new Uint8Array(memory.buffer, pointer);
  let text = '';
  for (let i = 0; bytes[i] !== 0; i++) text += String.fromCharCode(bytes[i]);
  return text;
}

// Any value as a message shows it: a string quoted, a BigInt with its n,
// and nothing that throws while it is turned into text (a Symbol).
function shown(value) {
  if (typeof value === 'string') return JSON.stringify(value);
  if (typeof value === 'bigint') return `${value}n`;
  try {
    return String(value);
  } catch {
    return typeof value;
  }
}

// The period in frames, in the live instance's range (the plugins' and the
// other front ends'): [lo, hi] is controlLimits' period.
function checkPulsePeriod(frames, [lo, hi]) {
  if (!Number.isInteger(frames) || frames < lo || frames > hi) {
    throw fail('ERR_INVALID_ARGUMENT', `pulse period must be a whole number of frames from ${lo} to ${hi}, not ${shown(frames)}`);
  }
  return frames;
}

// --- the controls ------------------------------------------------------------
// The plugins' controls, with the ranges the module states (its live instance
// is the plugins' own code); a value outside is refused with the range.

/** The values of the `channel` option: which channel of a two-channel input is voiced. */
export const CHANNELS = Object.freeze(['first', 'second', 'mix']);

/** The values of the `level` option: the effect's own level, or the input's loudness with nothing clipped. */
export const LEVELS = Object.freeze(['exact', 'auto']);

function checkLevel(level) {
  if (!LEVELS.includes(level)) throw fail('ERR_INVALID_ARGUMENT', `level must be 'exact' or 'auto', not ${JSON.stringify(level)}`);
  return LEVELS.indexOf(level);
}

function controlLimits(e) {
  const limit = (control) => [e.QuorbelControlLimit(control, 0), e.QuorbelControlLimit(control, 1)];
  return { pitch: limit(0), mix: limit(1), gain: limit(2), period: limit(3) };
}

function checkNumber(value, name) {
  if (typeof value !== 'number') throw fail('ERR_INVALID_ARGUMENT', `${name} must be a number, not ${value === null ? 'null' : typeof value}`);
  return value;
}

function checkRange(value, name, [lo, hi], unit) {
  checkNumber(value, name);
  if (!(value >= lo && value <= hi)) throw fail('ERR_INVALID_ARGUMENT', `${name} must be ${lo}..${hi}${unit}, not ${value}`);
  return value;
}

// The options' controls, checked: { period (0: the pitch's), pitch, mix,
// gain, channel (0 first, 1 second, 2 mix), level (0 exact, 1 auto), pitchHz
// (null, or the pitch in hertz, whose period needs the input's rate) }.
function checkControls(options, limits, withChannel) {
  const { pulsePeriod, pitch, pitchHz, mix = 1, gain = 0, channel = 'first', level = 'exact' } = options;
  const given = Object.entries({ pulsePeriod, pitch, pitchHz })
    .filter(([, v]) => v !== undefined)
    .map(([k]) => k);
  if (given.length > 1) throw fail('ERR_INVALID_ARGUMENT', `give one of pulsePeriod, pitch and pitchHz, not ${given.join(' and ')}`);
  if (!withChannel && options.channel !== undefined) {
    throw fail('ERR_INVALID_ARGUMENT', 'the robot node takes one channel: channel is an option of the whole-file calls and of streams');
  }
  if (!CHANNELS.includes(channel)) throw fail('ERR_INVALID_ARGUMENT', `channel must be 'first', 'second' or 'mix', not ${shown(channel)}`);
  if (pitchHz !== undefined && !(checkNumber(pitchHz, 'pitchHz') > 0)) throw fail('ERR_INVALID_ARGUMENT', `pitchHz must be positive, not ${pitchHz}`);
  return {
    period: pulsePeriod === undefined ? 0 : checkPulsePeriod(pulsePeriod, limits.period),
    pitch: pitch === undefined ? 0 : checkRange(pitch, 'pitch', limits.pitch, ' semitones'),
    mix: checkRange(mix, 'mix', limits.mix, ''),
    gain: checkRange(gain, 'gain', limits.gain, ' dB'),
    channel: CHANNELS.indexOf(channel),
    level: checkLevel(level),
    pitchHz: pitchHz ?? null,
  };
}

// The period of a pitch in hertz at `sampleRate`, or the refusal naming the
// pitches that rate takes.
function hertzPeriod(e, pitchHz, sampleRate) {
  if (!(sampleRate > 0)) throw fail('ERR_INVALID_ARGUMENT', `pitchHz needs a sample rate, not ${sampleRate}`);
  const period = e.QuorbelHertzPeriod(pitchHz, sampleRate);
  if (period === 0) {
    const text = e.QuorbelAlloc(160);
    if (text === 0) throw fail('ERR_NO_MEMORY');
    try {
      e.QuorbelFormatHertzRange(pitchHz, sampleRate, text, 160);
      throw fail('ERR_INVALID_ARGUMENT', `pitchHz ${asciiAt(e.memory, text)}`);
    } finally {
      e.QuorbelFree(text);
    }
  }
  return period;
}

// The tally of a call or a stream (the module's five doubles) as results
// and warnings: samples held at full scale and the gain that keeps them
// below it; the chosen channel silent while the other is not; a channel
// chosen for an input without two channels.
function readTally(e, write) {
  const pointer = e.QuorbelAlloc(40);
  if (pointer === 0) throw fail('ERR_NO_MEMORY');
  let samples, held, gain, other, unused;
  try {
    write(pointer);
    [samples, held, gain, other, unused] = new Float64Array(e.memory.buffer, pointer, 5);
  } finally {
    e.QuorbelFree(pointer);
  }
  const clipping = held > 0 ? { samples: held, share: held / samples, gain } : null;
  const silentChannel = other === 0 ? null : { silent: other === 1 ? 'second' : 'first', sound: other === 1 ? 'first' : 'second' };
  const warnings = [];
  if (clipping) {
    const percent = 100 * clipping.share;
    const share = percent < 0.01 ? 'less than 0.01' : percent.toFixed(2);
    const least = e.QuorbelControlLimit(2, 0);
    const avoid =
      gain >= least
        ? `gain ${gain.toFixed(1)} or level 'auto' would have kept them below it`
        : `even gain ${least} would not have kept them below it; level 'auto' would`;
    warnings.push(`${held} of ${samples} samples (${share} %) were held at full scale; ${avoid}`);
  }
  if (silentChannel) {
    const { silent, sound } = silentChannel;
    warnings.push(`the ${silent} channel is silent and the ${sound} is not; channel '${sound}' takes the voice from the ${sound}`);
  }
  const channelUnused = unused !== 0;
  if (channelUnused) {
    warnings.push("the input is not two channels: channel takes the voice from one channel of a stereo input only, and this input was processed as without it");
  }
  return { clipping, silentChannel, channelUnused, warnings };
}

const le16 = (b, at) => b[at] | (b[at + 1] << 8);
const le32 = (b, at) => (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;

/** The default pulse period: one pulse every 128 frames. */
export const DEFAULT_PULSE_PERIOD = 128;

/** A streaming engine over float blocks. See quorbel.d.ts. */
export class QuorbelStream {
  #exports;
  #stream;
  #block = 0;
  #blockFrames;
  #view = null;
  #limits;
  #controls;
  #channels;

  constructor(quorbel, options = {}) {
    if (options === null || typeof options !== 'object') {
      throw fail('ERR_INVALID_ARGUMENT', 'the stream\'s options must be an object, such as { pulsePeriod: 128 }');
    }
    this.#limits = quorbel.controlLimits;
    const controls = checkControls(options, this.#limits, true);
    if (controls.pitchHz !== null) controls.period = hertzPeriod(quorbel.exports, controls.pitchHz, options.sampleRate);
    const { channels = 1 } = options;
    if (!Number.isInteger(channels) || channels < 1 || channels > 65535) {
      throw fail('ERR_INVALID_ARGUMENT', `channels must be a whole number from 1 to 65535, not ${channels}`);
    }
    this.#exports = quorbel.exports;
    this.#stream = this.#exports.QuorbelStreamNew();
    if (this.#stream === 0) throw fail('ERR_NO_MEMORY');
    this.#block = this.#exports.QuorbelStreamBlock(this.#stream);
    // Blocks of whole frames.
    const blockSamples = this.#exports.QuorbelStreamBlockFrames();
    this.#blockFrames = blockSamples - (blockSamples % channels);
    this.#channels = channels;
    this.#controls = controls;
    this.#setControls();
    this.#exports.QuorbelStreamSetPulsePeriod(this.#stream, controls.period);
    this.#exports.QuorbelStreamSetLayout(this.#stream, channels, controls.channel);
  }

  /** Channels interleaved in the stream's blocks. */
  get channels() {
    return this.#channels;
  }

  #setControls() {
    const { pitch, mix, gain, level } = this.#controls;
    this.#exports.QuorbelStreamSetControls(this.#stream, pitch, mix, gain, level);
  }

  #live() {
    if (this.#stream === 0) throw fail('ERR_DISPOSED', 'the stream has been disposed');
  }

  // The block's floats; a new view only when the memory has grown.
  #blockView() {
    const buffer = this.#exports.memory.buffer;
    if (this.#view === null || this.#view.buffer !== buffer) {
      this.#view = new Float32Array(buffer, this.#block, this.#blockFrames);
    }
    return this.#view;
  }

  get pulsePeriod() {
    this.#live();
    return this.#exports.QuorbelStreamPulsePeriod(this.#stream);
  }

  set pulsePeriod(frames) {
    this.#live();
    checkPulsePeriod(frames, this.#limits.period);
    this.#exports.QuorbelStreamSetPulsePeriod(this.#stream, frames);
  }

  get pitch() {
    return this.#controls.pitch;
  }

  /** Semitones from the default pitch, from the next frame on (in place of a pulse period set). */
  set pitch(semitones) {
    this.#live();
    this.#controls.pitch = checkRange(semitones, 'pitch', this.#limits.pitch, ' semitones');
    this.#setControls();
    this.#exports.QuorbelStreamSetPulsePeriod(this.#stream, 0);
  }

  get mix() {
    return this.#controls.mix;
  }

  set mix(share) {
    this.#live();
    this.#controls.mix = checkRange(share, 'mix', this.#limits.mix, '');
    this.#setControls();
  }

  get gain() {
    return this.#controls.gain;
  }

  set gain(dB) {
    this.#live();
    this.#controls.gain = checkRange(dB, 'gain', this.#limits.gain, ' dB');
    this.#setControls();
  }

  get level() {
    return LEVELS[this.#controls.level];
  }

  /** 'exact' or 'auto', from the next frame on (the output's delay changes with it: see latency). */
  set level(level) {
    this.#live();
    this.#controls.level = checkLevel(level);
    this.#setControls();
  }

  /** The frames the output is behind the input: 0, or 31 at level 'auto'. */
  get latency() {
    this.#live();
    return this.#exports.QuorbelStreamLatency(this.#stream);
  }

  /**
   * The output's last `latency` frames, as if silence followed: after the
   * blocks' outputs without their first `latency` frames, the whole-file
   * output.  Empty at level 'exact'.
   */
  flush() {
    this.#live();
    const count = this.#exports.QuorbelStreamFinish(this.#stream);
    return this.#blockView().slice(0, count);
  }

  #tally() {
    this.#live();
    return readTally(this.#exports, (pointer) => this.#exports.QuorbelStreamTally(this.#stream, pointer));
  }

  /** Samples held at full scale since the start or the last reset (null: none). */
  get clipping() {
    return this.#tally().clipping;
  }

  /** Two channels: the chosen one silent so far while the other is not (null: not so). */
  get silentChannel() {
    return this.#tally().silentChannel;
  }

  /** A channel other than the first chosen for a stream without two channels. */
  get channelUnused() {
    return this.#tally().channelUnused;
  }

  /** The above in words, as the whole-file calls give them. */
  get warnings() {
    return this.#tally().warnings;
  }

  // A Float32Array the stream may read or write: not detached, and not a
  // view of the module's own memory, whose data the stream's block and
  // records are.
  #checkArray(array, what) {
    if (!(array instanceof Float32Array)) throw fail('ERR_INVALID_ARGUMENT', `${what} must be a Float32Array`);
    if (isDetached(array.buffer)) throw fail('ERR_INVALID_ARGUMENT', `${what} is in a detached ArrayBuffer (transferred elsewhere)`);
    if (array.buffer === this.#exports.memory.buffer) {
      throw fail('ERR_INVALID_ARGUMENT', `${what} is a view of the module's own memory; use an array of your own`);
    }
  }

  process(input, output) {
    this.#live();
    this.#checkArray(input, 'input');
    if (output === undefined) output = new Float32Array(input.length);
    this.#checkArray(output, 'output');
    if (output.length < input.length) {
      throw fail('ERR_INVALID_ARGUMENT', 'output must be a Float32Array at least as long as the input');
    }
    if (input.length % this.#channels !== 0) {
      throw fail('ERR_INVALID_ARGUMENT', `input must hold whole frames of ${this.#channels} channels, not ${input.length} samples`);
    }
    const block = this.#blockView();
    for (let start = 0; start < input.length; start += block.length) {
      const count = Math.min(block.length, input.length - start);
      block.set(input.subarray(start, start + count));
      this.#exports.QuorbelStreamProcess(this.#stream, count);
      output.set(count === block.length ? block : block.subarray(0, count), start);
    }
    return output;
  }

  reset() {
    this.#live();
    this.#exports.QuorbelStreamReset(this.#stream);
  }

  dispose() {
    if (this.#stream !== 0) this.#exports.QuorbelStreamFree(this.#stream);
    this.#stream = 0;
    this.#view = null;
  }
}

// What a 16-bit PCM WAVE header holds, as the quorbel tool checks it.
const MAX_DATA_SIZE = 0xffffffff - 36; // the RIFF size, data + 36, has 32 bits
const MAX_CHANNELS = 0x7fff; // the block alignment, 2 x channels, has 16 bits
const MAX_SAMPLE_RATE = 0x7fffffff; // the library reads the rate as a signed 32-bit value
const MAX_BYTE_RATE = 0xffffffff; // 2 x channels x rate, 32 bits

// Data sizes that writers of streams put in the header, since a stream
// cannot know its length: -1 (ffmpeg), 0x7FFFF000 (sox), and INT32_MAX.
const marksUnknownLength = (size) => size === 0xffffffff || size === 0x7ffff000 || size === 0x7fffffff;
// Such a mark in whole frames of `frameBytes`, as the effect writes it again
// in the header of a stream it makes from one: quorbel's own streams read
// back as streams.
const marksUnknownDataSize = (size, frameBytes) =>
  [0xffffffff, 0x7ffff000, 0x7fffffff].some((mark) => size === mark || size === Math.floor(mark / frameBytes) * frameBytes);

const tag = (b, at, text) => [...text].every((c, i) => b[at + i] === c.charCodeAt(0));

// True when the first 44 bytes are the layout the library reads: "RIFF",
// "WAVE", a 16-byte "fmt " chunk of 16-bit PCM, then "data" at byte 36.
function isCanonicalWave(bytes) {
  return (
    bytes.length >= 44 &&
    tag(bytes, 0, 'RIFF') &&
    tag(bytes, 8, 'WAVEfmt ') &&
    le32(bytes, 16) === 16 &&
    le16(bytes, 20) === 1 &&
    le16(bytes, 34) === 16 &&
    tag(bytes, 36, 'data')
  );
}

// Why a 16-bit PCM WAVE header cannot hold this channel count and rate, in
// the quorbel tool's words about `subject`; null when it can.
function formatRefusal(subject, channels, sampleRate) {
  if (channels === 0) return `${subject} declares 0 channels`;
  if (channels > MAX_CHANNELS) {
    return `${subject} has ${channels} channels; a 16-bit WAVE file holds at most ${MAX_CHANNELS} (its block alignment has 16 bits)`;
  }
  if (sampleRate === 0) return `${subject} declares a sample rate of 0 Hz`;
  if (sampleRate > MAX_SAMPLE_RATE) return `${subject} declares a sample rate of ${sampleRate} Hz; a WAVE file holds at most ${MAX_SAMPLE_RATE} Hz`;
  const byteRate = 2 * channels * sampleRate;
  if (byteRate > MAX_BYTE_RATE) {
    return `${subject}: ${channels} channels at ${sampleRate} Hz give a byte rate of ${byteRate}, more than the 32 bits of a WAVE header's byte rate hold`;
  }
  return null;
}

const tooLong = (subject, dataBytes) =>
  `${subject} would give ${dataBytes} bytes of samples; a WAVE file holds less than 4 GiB (${MAX_DATA_SIZE} bytes)`;

/** One instance of the module. See quorbel.d.ts. */
export class Quorbel {
  constructor(module, instance) {
    this.module = module;
    this.exports = instance.exports;
    this.exports._initialize();
    this.waveBytesLimit = this.exports.QuorbelWaveCallLimit() >>> 0;
    this.controlLimits = controlLimits(this.exports);
  }

  // The checked controls of a whole-file call on an input at `sampleRate`.
  #controls(options) {
    if (options === null || typeof options !== 'object') {
      throw fail('ERR_INVALID_ARGUMENT', 'the options must be an object, such as { pitch: 5, gain: -6 }');
    }
    const controls = checkControls(options, this.controlLimits, true);
    return controls;
  }

  // The library's call on an input of `size` bytes whose header declares
  // `channels` and `dataSize`; fill(bytes) writes the input into the view it
  // is given.  The input and the output are given room together before
  // anything runs, or the call is refused.
  #run(size, channels, sampleRate, dataSize, controls, fill) {
    const e = this.exports;
    if (size < 44 || channels === 0) throw fail('ERR_INPUT_FORMAT');
    const period = controls.pitchHz === null ? controls.period : hertzPeriod(e, controls.pitchHz, sampleRate);
    const limit = this.waveBytesLimit;
    const outputSize = size > limit ? 0 : e.QuorbelWaveOutputBytes(channels, dataSize, size) >>> 0;
    if (size + outputSize > limit) {
      const out = outputSize === 0 ? '' : outputSize === 0xffffffff ? ' and 4 GiB or more out' : ` and ${outputSize} out`;
      throw fail(
        'ERR_NO_MEMORY',
        `out of memory: ${size} bytes in${out} do not fit in the module's memory, which holds at most ${limit} bytes of input and output together (2 GiB less the module's own)`,
      );
    }
    const call = e.QuorbelWaveCallNew();
    const pointer = call === 0 ? 0 : e.QuorbelWaveCallReserve(call, size, outputSize);
    if (pointer === 0) {
      e.QuorbelWaveCallFree(call);
      throw fail('ERR_NO_MEMORY', `out of memory: the module cannot give ${size + outputSize} bytes to the call`);
    }
    try {
      fill(new Uint8Array(e.memory.buffer, pointer, size));
      e.QuorbelWaveCallSetControls(call, controls.pitch, controls.mix, controls.gain, period, controls.channel, controls.level);
      const result = e.QuorbelWaveCallRun(call);
      if (result !== QuorbelResult.OK) {
        const code = Object.keys(QuorbelResult).find((k) => QuorbelResult[k] === result);
        throw code ? fail(code) : new QuorbelError('ERR_UNKNOWN', `unknown result ${result}`, result);
      }
      const wave = new Uint8Array(e.memory.buffer, e.QuorbelWaveCallOutput(call), e.QuorbelWaveCallOutputSize(call)).slice();
      return {
        wave,
        inputReport: asciiAt(e.memory, e.QuorbelWaveCallInputReport(call)),
        outputReport: asciiAt(e.memory, e.QuorbelWaveCallOutputReport(call)),
        ...readTally(e, (tally) => e.QuorbelWaveCallTally(call, tally)),
      };
    } finally {
      e.QuorbelWaveCallFree(call);
    }
  }

  processWave(input, options = {}) {
    const bytes = asBytes(input, 'input');
    const controls = this.#controls(options);
    const size = bytes.length;
    const channels = size < 44 ? 0 : le16(bytes, 22);
    const sampleRate = size < 44 ? 0 : le32(bytes, 24) | 0; // the library reads a signed rate
    return this.#run(size, channels, sampleRate, size < 44 ? 0 : le32(bytes, 40), controls, (view) => view.set(bytes));
  }

  processWellFormed(input, options = {}) {
    const bytes = asBytes(input, 'input');
    const controls = this.#controls(options);
    const refuse = (message) => new QuorbelError('ERR_INPUT_FORMAT', message);
    if (bytes.length === 0) throw refuse('the input is empty');
    if (bytes.length < 44 && tag(bytes, 0, 'RIFF')) throw refuse('the input is shorter than the 44-byte header of a WAVE file');
    if (!isCanonicalWave(bytes)) throw refuse('the input is not a 16-bit PCM WAVE file with the plain 44-byte header');
    const channels = le16(bytes, 22);
    const sampleRate = le32(bytes, 24);
    const refusal = formatRefusal('the input', channels, sampleRate);
    if (refusal !== null) throw refuse(refusal);

    const available = bytes.length - 44;
    const declared = le32(bytes, 40);
    // A stream's writer marks the data size, or the RIFF size with a data
    // size to match, as unknown: the samples are what is there.
    const frameBytes = 2 * channels;
    const unknownLength =
      marksUnknownDataSize(declared, frameBytes) || (marksUnknownLength(le32(bytes, 4)) && declared > available);
    const dataBytes = Math.floor((unknownLength ? available : declared) / frameBytes) * frameBytes;
    if (dataBytes > MAX_DATA_SIZE) throw refuse(tooLong('the input', dataBytes));
    // The library reads every word to the end of the file, pads single
    // words with zeros up to the declared size, and ends a short
    // two-channel file in half a frame: as it is, the file must hold exactly
    // its declared frames (an odd last byte is ignored), or be a short mono
    // file.  Anything else is rewritten: the header with the data's size in
    // whole frames, the samples that are there, zeros up to that size.
    const direct = !unknownLength && available <= dataBytes + 1 && (available >= dataBytes || channels === 1);
    if (direct) return this.processWave(bytes, options);
    const copyBytes = Math.min(available, dataBytes);
    const samples = bytes.subarray(44, 44 + copyBytes - (copyBytes % 2));
    return this.#run(44 + dataBytes, channels, sampleRate, dataBytes, controls, (view) => {
      this.exports.QuorbelWaveHeader(channels, sampleRate, dataBytes / frameBytes, view.byteOffset);
      view.set(samples, 44);
      view.fill(0, 44 + samples.length);
    });
  }

  waveHeader(layout) {
    if (layout === null || typeof layout !== 'object') {
      throw fail('ERR_INVALID_ARGUMENT', 'waveHeader takes a layout: { channels, sampleRate, frames }');
    }
    const { channels, sampleRate, frames } = layout;
    const whole = (v) => Number.isInteger(v) && v >= 0;
    if (!whole(channels) || !whole(sampleRate) || !whole(frames)) {
      throw fail('ERR_INVALID_ARGUMENT', 'channels, sampleRate and frames must be whole numbers');
    }
    const refusal = formatRefusal('the layout', channels, sampleRate);
    if (refusal !== null) throw fail('ERR_INVALID_ARGUMENT', refusal);
    if (frames * 2 * channels > MAX_DATA_SIZE) throw fail('ERR_INVALID_ARGUMENT', tooLong('the layout', frames * 2 * channels));
    const e = this.exports;
    const pointer = e.QuorbelAlloc(44);
    if (pointer === 0) throw fail('ERR_NO_MEMORY');
    try {
      e.QuorbelWaveHeader(channels, sampleRate, frames, pointer);
      return new Uint8Array(e.memory.buffer, pointer, 44).slice();
    } finally {
      e.QuorbelFree(pointer);
    }
  }

  createStream(options) {
    return new QuorbelStream(this, options);
  }

  /** The pulse period in frames of a pitch in semitones: round(128 x 2^(-pitch / 12)). */
  pitchPeriod(semitones) {
    return this.exports.QuorbelPitchPeriod(checkRange(semitones, 'pitch', this.controlLimits.pitch, ' semitones'));
  }
}

function instantiateSync(module) {
  try {
    return new Quorbel(module, new WebAssembly.Instance(module, IMPORTS));
  } catch (error) {
    throw new QuorbelError('ERR_MODULE', `cannot instantiate the module: ${error.message}`);
  }
}

function notAModule(error) {
  return new QuorbelError('ERR_MODULE', `not a Quorbel module: ${error.message}`);
}

/** Synchronous loading from a compiled module or its bytes (AudioWorklets, workers). */
export function loadQuorbelSync(source) {
  if (source instanceof WebAssembly.Module) return instantiateSync(source);
  const bytes = asBytes(source, 'source');
  let module;
  try {
    module = new WebAssembly.Module(bytes);
  } catch (error) {
    throw notAModule(error);
  }
  return instantiateSync(module);
}

async function defaultBytes() {
  const url = new URL('./quorbel.wasm', import.meta.url);
  if (url.protocol === 'file:') {
    const { readFile } = await import('node:fs/promises');
    return readFile(url);
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${url}: HTTP ${response.status}`);
  return response.arrayBuffer();
}

/** Loads the module: from quorbel.wasm beside this file, or from `source`. */
export async function loadQuorbel(source) {
  if (source instanceof WebAssembly.Module) return instantiateSync(source);
  let bytes;
  try {
    bytes = source === undefined ? await defaultBytes() : source;
  } catch (error) {
    throw new QuorbelError('ERR_MODULE', `cannot read quorbel.wasm: ${error.message}`);
  }
  const module = await WebAssembly.compile(asBytes(bytes, 'source')).catch((error) => {
    throw notAModule(error);
  });
  return instantiateSync(module);
}

/** The name under which worklet.js registers its processor. */
export const ROBOT_PROCESSOR_NAME = 'quorbel-robot';

/**
 * An AudioWorkletNode running the robot voice on its input's first channel,
 * written to its one output channel. See quorbel.d.ts.
 */
export async function createRobotNode(context, options = {}) {
  if (typeof context?.audioWorklet?.addModule !== 'function') {
    throw fail('ERR_INVALID_ARGUMENT', 'context must be an AudioContext or an OfflineAudioContext');
  }
  if (options === null || typeof options !== 'object') {
    throw fail('ERR_INVALID_ARGUMENT', 'the node\'s options must be an object, such as { quorbel, pulsePeriod: 128 }');
  }
  const { quorbel, levels = false, ...controlOptions } = options;
  const q = quorbel ?? (await loadQuorbel());
  const { pulsePeriod, pitch, pitchHz, mix, gain, level } = controlOptions;
  const checked = checkControls(controlOptions, q.controlLimits, false);
  if (checked.pitchHz !== null) hertzPeriod(q.exports, checked.pitchHz, context.sampleRate);
  await context.audioWorklet.addModule(new URL('./worklet.js', import.meta.url));
  const node = new AudioWorkletNode(context, ROBOT_PROCESSOR_NAME, {
    numberOfInputs: 1,
    numberOfOutputs: 1,
    outputChannelCount: [1],
    channelCount: 1,
    channelCountMode: 'explicit',
    channelInterpretation: 'discrete', // the first channel, as the file rules take it
    processorOptions: { module: q.module, controls: { pulsePeriod, pitch, pitchHz, sampleRate: context.sampleRate, mix, gain, level }, levels },
  });
  await new Promise((resolve, reject) => {
    node.port.onmessage = (event) => {
      if (event.data.type === 'ready') resolve();
      else if (event.data.type === 'error') reject(new QuorbelError(event.data.code, event.data.message));
    };
    node.onprocessorerror = () => reject(new QuorbelError('ERR_MODULE', 'the robot processor failed'));
  });
  node.port.onmessage = (event) => {
    if (event.data.type === 'levels') node.onlevels?.(event.data);
  };
  node.setPulsePeriod = (frames) => node.port.postMessage({ type: 'pulsePeriod', frames: checkPulsePeriod(frames, q.controlLimits.period) });
  node.setControls = (controls) => {
    if (controls === null || typeof controls !== 'object') throw fail('ERR_INVALID_ARGUMENT', 'setControls takes { pitch, mix, gain, level }');
    const { pitch, mix, gain, level } = controls;
    if (pitch !== undefined) checkRange(pitch, 'pitch', q.controlLimits.pitch, ' semitones');
    if (mix !== undefined) checkRange(mix, 'mix', q.controlLimits.mix, '');
    if (gain !== undefined) checkRange(gain, 'gain', q.controlLimits.gain, ' dB');
    if (level !== undefined) checkLevel(level);
    node.port.postMessage({ type: 'controls', pitch, mix, gain, level });
  };
  node.reset = () => node.port.postMessage({ type: 'reset' });
  return node;
}
