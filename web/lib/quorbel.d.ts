// SPDX-License-Identifier: MIT
// Quorbel for JavaScript: the robot-voice effect as a WebAssembly module.
/// <reference lib="dom" />

/** The library's result values that can arise without files (quorbel.h). */
export declare const QuorbelResult: Readonly<{
  OK: 999;
  ERR_INPUT_FORMAT: 4;
  ERR_NO_MEMORY: 8;
}>;

export type QuorbelErrorCode =
  // processWave: input shorter than the 44-byte header, or 0 channels (result 4);
  // processWellFormed: whatever the quorbel tool refuses (result null)
  | 'ERR_INPUT_FORMAT'
  // the input and output do not fit together in the module's memory (waveBytesLimit; result 8)
  | 'ERR_NO_MEMORY'
  // an argument of the wrong type or out of range, an array in a detached
  // ArrayBuffer, or a view of the module's own memory
  | 'ERR_INVALID_ARGUMENT'
  | 'ERR_MODULE' // the WebAssembly module cannot be loaded or instantiated
  | 'ERR_DISPOSED' // the stream was disposed
  | 'ERR_UNKNOWN';

/** Every failure of the package is a QuorbelError. */
export declare class QuorbelError extends Error {
  readonly name: 'QuorbelError';
  readonly code: QuorbelErrorCode;
  /** The library's result value (4, 8) where the failure is one of the library's, else null. */
  readonly result: number | null;
}

/** One pulse every 128 frames: the library's pitch. */
export declare const DEFAULT_PULSE_PERIOD: 128;

/** The name under which worklet.js registers its AudioWorkletProcessor. */
export declare const ROBOT_PROCESSOR_NAME: 'quorbel-robot';

export type Bytes = Uint8Array | ArrayBuffer | ArrayBufferView;

/** The values of the `channel` option. */
export declare const CHANNELS: readonly ['first', 'second', 'mix'];
export type Channel = (typeof CHANNELS)[number];
/** The values of the level option. */
export declare const LEVELS: readonly ['exact', 'auto'];
export type Level = (typeof LEVELS)[number];

/**
 * The plugins' controls, with their ranges; a value outside one is refused
 * (ERR_INVALID_ARGUMENT, the message giving the range).  At most one of
 * pulsePeriod, pitch and pitchHz sets the pitch.
 */
export interface Controls {
  /** Semitones from the default pitch, -36..36: one pulse every round(128 x 2^(-pitch / 12)) frames. */
  pitch?: number;
  /**
   * The pitch in hertz, sampleRate / 1024..sampleRate / 16 at the input's rate
   * (a whole-file call's, a stream's sampleRate): one pulse every
   * round(sampleRate / pitchHz) frames.
   */
  pitchHz?: number;
  /** Frames from one pulse to the next, a whole number 16..1024 (default 128). */
  pulsePeriod?: number;
  /** The robot voice's share of the output, 0..1 (default 1); the rest is the input. */
  mix?: number;
  /** The output's gain in dB, -24..24 (default 0). */
  gain?: number;
  /**
   * 'exact' (the default): the effect's own level, held at full scale.
   * 'auto': the voice at the input's loudness (and the gain), its sample
   * peak at or below -1 dBFS and nothing held at full scale, through a
   * limiter that looks 31 frames ahead: the whole-file calls stay aligned
   * with their input; a stream's and the robot node's output is 31 frames
   * behind (QuorbelStream.latency).
   */
  level?: Level;
}

export interface WaveOptions extends Controls {
  /** Which channel of a two-channel input is voiced, the result in both (default 'first'; 'mix': their mean). */
  channel?: Channel;
}

/** Samples of an output held at full scale. */
export interface Clipping {
  /** How many. */
  samples: number;
  /** Their share of the output's samples, 0..1. */
  share: number;
  /** The gain in dB at which the loudest would have stayed below full scale. */
  gain: number;
}

export interface WaveResult {
  /** The output file: the canonical 44-byte 16-bit PCM header and the samples. */
  wave: Uint8Array;
  /** "Wave data is\nChannel       = 1 ch\n..." as the library prints it. */
  inputReport: string;
  /** "\nOutput WAVE data is\n..." as the library prints it. */
  outputReport: string;
  /** Samples held at full scale, or null when there were none. */
  clipping: Clipping | null;
  /** A two-channel input whose chosen channel was silent while the other was not; else null. */
  silentChannel: { silent: 'first' | 'second'; sound: 'first' | 'second' } | null;
  /** A channel other than the first was chosen for an input without two channels, which went through as one signal. */
  channelUnused: boolean;
  /** The above in words, as the quorbel tool warns of them. */
  warnings: string[];
}

export interface StreamOptions extends WaveOptions {
  /** The input's sample rate, for pitchHz. */
  sampleRate?: number;
  /**
   * Channels interleaved in each block, whole frames (default 1).  With two,
   * the voice of `channel` goes to both; with any other count, every sample
   * in turn, as one signal, as the whole-file calls take them.
   */
  channels?: number;
}

/**
 * The engine over float samples, for any block sizes: a 16-bit sample s is
 * the float s / 32768, and each output is y * 32767 / 32768 saturated to
 * [-1, 32767/32768] (NaN gives 0), rounded to float.  A NaN or infinite
 * input sample is taken as silence.  Splitting the input into blocks of any
 * sizes gives the same outputs.  With a mix or a gain, the output is the
 * plugins': mix x gain x the robot voice (before its saturation) plus
 * (1 - mix) x gain x the input, held at full scale (within [-1, 1]).
 */
export declare class QuorbelStream {
  /** Frames from one pulse to the next; a new value applies from the next frame. */
  pulsePeriod: number;
  /** Semitones from the default pitch (in place of a pulse period set), from the next frame. */
  pitch: number;
  /** The robot voice's share of the output, from the next frame. */
  mix: number;
  /** The output's gain in dB, from the next frame. */
  gain: number;
  /** 'exact' or 'auto', from the next frame. */
  level: Level;
  /** The frames the output is behind the input: 0, or 31 at level 'auto'. */
  readonly latency: number;
  /**
   * The output's last `latency` frames, as if silence followed (empty at
   * level 'exact'): the blocks' outputs without their first `latency`
   * frames, then these, are the whole-file output.
   */
  flush(): Float32Array;
  /** Channels interleaved in the blocks. */
  readonly channels: number;
  /** Samples at full scale since the start or the last reset (levels the 16-bit samples hold at their ends). */
  readonly clipping: Clipping | null;
  /** Two channels: the chosen one silent so far while the other is not; else null. */
  readonly silentChannel: { silent: 'first' | 'second'; sound: 'first' | 'second' } | null;
  /** A channel other than the first chosen for a stream without two channels. */
  readonly channelUnused: boolean;
  /** The above in words. */
  readonly warnings: string[];
  /**
   * Processes input.length frames into output (a new array if omitted; it may
   * be the input itself) and returns it.  Neither may be a view of the
   * module's own memory (ERR_INVALID_ARGUMENT).
   */
  process(input: Float32Array, output?: Float32Array): Float32Array;
  /** Back to the start (silence, frame 0); the pulse period stays as set. */
  reset(): void;
  /** Frees the stream's memory in the module; later calls throw ERR_DISPOSED. */
  dispose(): void;
}

/** One instance of the WebAssembly module. */
export declare class Quorbel {
  /** The compiled module, to hand to workers and AudioWorklets. */
  readonly module: WebAssembly.Module;
  /**
   * The most bytes of input and output one whole-file call holds together:
   * 2 GiB less the module's own data, stack and records.  Memory a call
   * grows stays with the instance; a new instance (loadQuorbel(module))
   * starts small again.
   */
  readonly waveBytesLimit: number;
  /**
   * The library's whole-file call: the bytes of a WAVE file in, the bytes of
   * the output file and the two reports out, exactly as the library writes
   * them.  Throws QuorbelError ERR_INPUT_FORMAT or ERR_NO_MEMORY (at once,
   * before any work, when input and output exceed waveBytesLimit).
   */
  processWave(input: Bytes, options?: WaveOptions): WaveResult;
  /**
   * What the quorbel tool writes for a canonical 16-bit PCM WAVE file: its
   * refusals (ERR_INPUT_FORMAT with the tool's reason: 0 or more than 32767
   * channels, a rate of 0 or 2^31 Hz and more, a byte rate beyond 32 bits,
   * 4 GiB of samples, any other layout), its rewriting of a file the library
   * would not write well-formed (only the data, whole frames, the length of
   * a stream, short files padded in whole frames), then the library's call.
   * With controls, the frames go through the plugins' arithmetic, each
   * output truncated toward zero and held within the 16-bit range.
   */
  processWellFormed(input: Bytes, options?: WaveOptions): WaveResult;
  /**
   * The canonical 44-byte header of a 16-bit PCM file of this layout; a
   * layout a WAVE header cannot hold is refused (ERR_INVALID_ARGUMENT).
   */
  waveHeader(layout: { channels: number; sampleRate: number; frames: number }): Uint8Array;
  /** A new streaming engine. */
  createStream(options?: StreamOptions): QuorbelStream;
  /** The pulse period in frames of a pitch in semitones (-36..36): round(128 x 2^(-pitch / 12)). */
  pitchPeriod(semitones: number): number;
  /** The controls' ranges, [least, greatest]: the pitch in semitones, the mix, the gain in dB, the pulse period in frames. */
  readonly controlLimits: { pitch: [number, number]; mix: [number, number]; gain: [number, number]; period: [number, number] };
}

/**
 * Loads the module: from quorbel.wasm beside quorbel.js (fetched in
 * browsers, read from disk in Node), or from the bytes or compiled module
 * given.  Throws QuorbelError ERR_MODULE.
 */
export declare function loadQuorbel(source?: Bytes | WebAssembly.Module): Promise<Quorbel>;

/** Synchronous loading, for AudioWorklets and workers. */
export declare function loadQuorbelSync(source: Bytes | WebAssembly.Module): Quorbel;

export interface RobotNodeOptions extends Controls {
  /** A loaded instance whose module the worklet uses (loaded if omitted). */
  quorbel?: Quorbel;
  /** Post input and output levels about ten times a second (onlevels). */
  levels?: boolean;
}

export interface RobotLevels {
  type: 'levels';
  /** RMS of the input since the last message. */
  input: number;
  /** RMS of the robot voice since the last message. */
  output: number;
}

export interface RobotNode extends AudioWorkletNode {
  /** Frames from one pulse to the next, from the next render quantum on. */
  setPulsePeriod(frames: number): void;
  /** The pitch (in place of a pulse period set), the mix and the gain given, from the next render quantum on. */
  setControls(controls: { pitch?: number; mix?: number; gain?: number; level?: Level }): void;
  /** Back to the start, the pulse period kept. */
  reset(): void;
  onlevels?: (levels: RobotLevels) => void;
}

/**
 * An AudioWorkletNode that runs the robot voice on the first channel of its
 * input and writes it to its one output channel.
 */
export declare function createRobotNode(context: BaseAudioContext, options?: RobotNodeOptions): Promise<RobotNode>;
