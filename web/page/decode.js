// SPDX-License-Identifier: MIT
// A recording that is not a canonical WAVE file, decoded by the browser at
// the sample rate its container stores (an OfflineAudioContext at that
// rate decodes without resampling), and laid out for the engine by the
// file rules' channel rules, as the quorbel tool lays out what it decodes:
// one channel as it is; two channels, the chosen one (the first, by the
// tool's default) processed and its result written to both; any other
// count, the interleaved samples processed one after the other as a single
// signal and written back as they came.
import { storedAudio } from './containers.js';

// Rates an OfflineAudioContext accepts everywhere.
const MIN_RATE = 3000;
const MAX_RATE = 384000;
const FALLBACK_RATE = 48000;

/** A recording the browser cannot decode; `message` says so and names the tool. */
export class UndecodableError extends Error {}

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

function named(stored) {
  if (stored === null) return null;
  return stored.codec ? `${stored.codec} in ${stored.format}` : stored.format;
}

/**
 * Decodes `bytes` (a file named `name`) at the rate it stores:
 * { audio: AudioBuffer, stored, rate, note }, where `note` says what was
 * decoded and at which rate.  Throws UndecodableError.
 */
export async function decodeRecording(bytes, name) {
  const stored = storedAudio(bytes);
  const storedRate = stored?.sampleRate ?? null;
  const usable = storedRate !== null && storedRate >= MIN_RATE && storedRate <= MAX_RATE;
  const rate = usable ? storedRate : FALLBACK_RATE;
  let audio;
  try {
    audio = await new OfflineAudioContext(1, 1, rate).decodeAudioData(bytes.slice().buffer);
  } catch {
    const what = named(stored);
    throw new UndecodableError(
      what
        ? `This browser cannot decode this file (${what}). The quorbel command-line tool reads it: quorbel '${name}' robot.wav`
        : `This browser cannot read this file as audio. If it is a recording, the quorbel command-line tool reads many more formats than a browser: quorbel '${name}' robot.wav`,
    );
  }
  const what = named(stored) ?? 'a format the page does not know';
  const at =
    usable ? `the file's own rate of ${rate} Hz`
    : storedRate === null ? `${rate} Hz, as the file's own rate could not be read`
    : `${rate} Hz, as the browser cannot work at the file's own rate of ${storedRate} Hz`;
  const layout = `${plural(audio.numberOfChannels, 'channel', 'channels')}, ${plural(audio.length, 'frame', 'frames')}`;
  return { audio, stored, rate, note: `Decoded by the browser (${what}; ${layout}) at ${at}` };
}

/**
 * The engine's input for a decoded recording by the channel rules:
 * { samples, channels, how }; the robot voice of the interleaved `samples`,
 * from a stream of `channels` channels (which, for two, voices the channel
 * the page's control chose and writes it to both), is the output's data;
 * `how` says so in words.
 */
export function engineInput(audio, channel = 'first') {
  const channels = audio.numberOfChannels;
  if (channels === 1) return { samples: audio.getChannelData(0), channels, how: '' };
  const samples = new Float32Array(audio.length * channels);
  for (let c = 0; c < channels; c++) {
    const data = audio.getChannelData(c);
    for (let i = 0; i < data.length; i++) samples[i * channels + c] = data[i];
  }
  if (channels === 2) {
    const from = channel === 'mix' ? 'the mean of its two channels' : `its ${channel} channel`;
    return { samples, channels, how: ` from ${from}, the result in both` };
  }
  return { samples, channels, how: ', its channels interleaved as one signal, as the quorbel tool takes them' };
}

/** The first channel of the engine's input or output for `input` (engineInput's). */
export function firstChannel(samples, input) {
  if (input.channels === 1) return samples;
  const out = new Float32Array(Math.floor(samples.length / input.channels));
  for (let i = 0; i < out.length; i++) out[i] = samples[i * input.channels];
  return out;
}
