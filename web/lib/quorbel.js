// SPDX-License-Identifier: MIT
// Quorbel for JavaScript: the robot-voice effect as a WebAssembly module.
//
//   const quorbel = await loadQuorbel();
//   const { wave, inputReport, outputReport } = quorbel.processWave(bytes);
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
 *   ERR_NO_MEMORY         the input and output do not fit in the module's 2 GiB
 *   ERR_INVALID_ARGUMENT  an argument of the wrong type or out of range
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

function asBytes(data, what) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw fail('ERR_INVALID_ARGUMENT', `${what} must be a Uint8Array, an ArrayBuffer or a typed array`);
}

// ASCII only (the reports); TextDecoder is missing in AudioWorklets.
function asciiAt(memory, pointer) {
  const bytes = new Uint8Array(memory.buffer, pointer);
  let text = '';
  for (let i = 0; bytes[i] !== 0; i++) text += String.fromCharCode(bytes[i]);
  return text;
}

function checkPulsePeriod(frames) {
  if (!Number.isInteger(frames) || frames < 1 || frames > 0x7fffffff) {
    throw fail('ERR_INVALID_ARGUMENT', `pulse period must be a whole number of frames from 1 to 2^31-1, not ${frames}`);
  }
  return frames;
}

// The module's memory stops at 2 GiB and holds the input and the output of
// a call together; a call that cannot fit is refused before it runs.
const MEMORY_LIMIT = 2 ** 31;

// The most bytes the output of `bytes` can have: the header, then as many
// samples as the input holds or as its header declares (a short file is
// padded to its declared length), whichever is more, and one lone sample.
function outputBound(bytes) {
  if (bytes.length < 44) return 0;
  const declared = (bytes[40] | (bytes[41] << 8) | (bytes[42] << 16) | (bytes[43] << 24)) >>> 0;
  return 44 + Math.max(bytes.length - 44, declared) + 2;
}

/** The default pulse period: one pulse every 128 frames. */
export const DEFAULT_PULSE_PERIOD = 128;

/** A streaming engine over float blocks. See quorbel.d.ts. */
export class QuorbelStream {
  #exports;
  #stream;
  #block = 0;
  #blockFrames;
  #view = null;
  #pulsePeriod = DEFAULT_PULSE_PERIOD;

  constructor(quorbel, { pulsePeriod = DEFAULT_PULSE_PERIOD } = {}) {
    checkPulsePeriod(pulsePeriod);
    this.#exports = quorbel.exports;
    this.#stream = this.#exports.QuorbelStreamNew();
    if (this.#stream === 0) throw fail('ERR_NO_MEMORY');
    this.#block = this.#exports.QuorbelStreamBlock(this.#stream);
    this.#blockFrames = this.#exports.QuorbelStreamBlockFrames();
    this.pulsePeriod = pulsePeriod;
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
    return this.#pulsePeriod;
  }

  set pulsePeriod(frames) {
    this.#live();
    checkPulsePeriod(frames);
    this.#exports.QuorbelStreamSetPulsePeriod(this.#stream, frames);
    this.#pulsePeriod = frames;
  }

  process(input, output) {
    this.#live();
    if (!(input instanceof Float32Array)) throw fail('ERR_INVALID_ARGUMENT', 'input must be a Float32Array');
    if (output === undefined) output = new Float32Array(input.length);
    if (!(output instanceof Float32Array) || output.length < input.length) {
      throw fail('ERR_INVALID_ARGUMENT', 'output must be a Float32Array at least as long as the input');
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

/** One instance of the module. See quorbel.d.ts. */
export class Quorbel {
  constructor(module, instance) {
    this.module = module;
    this.exports = instance.exports;
    this.exports._initialize();
  }

  processWave(input) {
    const bytes = asBytes(input, 'input');
    const e = this.exports;
    const outputBytes = outputBound(bytes);
    if (bytes.length + outputBytes > MEMORY_LIMIT) {
      throw fail('ERR_NO_MEMORY', `out of memory: ${bytes.length} bytes in and up to ${outputBytes} out do not fit in 2 GiB`);
    }
    const call = e.QuorbelWaveCallNew();
    const pointer = call === 0 ? 0 : e.QuorbelAlloc(bytes.length);
    if (pointer === 0) {
      e.QuorbelWaveCallFree(call);
      throw fail('ERR_NO_MEMORY');
    }
    try {
      new Uint8Array(e.memory.buffer, pointer, bytes.length).set(bytes);
      const result = e.QuorbelWaveCallRun(call, pointer, bytes.length);
      if (result !== QuorbelResult.OK) {
        const code = Object.keys(QuorbelResult).find((k) => QuorbelResult[k] === result);
        throw code ? fail(code) : new QuorbelError('ERR_UNKNOWN', `unknown result ${result}`, result);
      }
      const size = e.QuorbelWaveCallOutputSize(call);
      const wave = new Uint8Array(e.memory.buffer, e.QuorbelWaveCallOutput(call), size).slice();
      return {
        wave,
        inputReport: asciiAt(e.memory, e.QuorbelWaveCallInputReport(call)),
        outputReport: asciiAt(e.memory, e.QuorbelWaveCallOutputReport(call)),
      };
    } finally {
      e.QuorbelFree(pointer);
      e.QuorbelWaveCallFree(call);
    }
  }

  waveHeader({ channels, sampleRate, frames }) {
    const ok = (v, max) => Number.isInteger(v) && v >= 0 && v <= max;
    if (!ok(channels, 0xffff) || channels === 0 || !ok(sampleRate, 0x7fffffff) || !ok(frames, 0xffffffff)) {
      throw fail('ERR_INVALID_ARGUMENT', 'channels 1..65535, sampleRate and frames whole numbers of their WAVE fields');
    }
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
export async function createRobotNode(context, { quorbel, pulsePeriod = DEFAULT_PULSE_PERIOD, levels = false } = {}) {
  checkPulsePeriod(pulsePeriod);
  const q = quorbel ?? (await loadQuorbel());
  await context.audioWorklet.addModule(new URL('./worklet.js', import.meta.url));
  const node = new AudioWorkletNode(context, ROBOT_PROCESSOR_NAME, {
    numberOfInputs: 1,
    numberOfOutputs: 1,
    outputChannelCount: [1],
    channelCount: 1,
    channelCountMode: 'explicit',
    channelInterpretation: 'discrete', // the first channel, as the file rules take it
    processorOptions: { module: q.module, pulsePeriod, levels },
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
  node.setPulsePeriod = (frames) => node.port.postMessage({ type: 'pulsePeriod', frames: checkPulsePeriod(frames) });
  node.reset = () => node.port.postMessage({ type: 'reset' });
  return node;
}
