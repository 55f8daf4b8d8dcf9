// SPDX-License-Identifier: MIT
// The robot voice as an AudioWorkletProcessor (registered as
// "quorbel-robot"; createRobotNode in quorbel.js sets it up).
//
// An AudioWorklet can fetch nothing, so the compiled module arrives from the
// main thread in processorOptions.module.  Each render quantum's first input
// channel goes through one stream (which takes NaN and infinite samples as
// silence); the result fills every output channel.
//   processorOptions: { module, controls: { pulsePeriod, pitch, pitchHz, sampleRate, mix, gain, level }, levels = false }
//   port messages in:  { type: 'pulsePeriod', frames }, { type: 'controls', pitch, mix, gain, level },
//                      { type: 'reset' }, { type: 'stop' }
//   port messages out: { type: 'ready' }, { type: 'error', code, message },
//                      { type: 'levels', input, output } (RMS, about 10 a second, when levels is on)
import { loadQuorbelSync, ROBOT_PROCESSOR_NAME } from './quorbel.js';

const LEVEL_QUANTA = 32; // render quanta per level message

class QuorbelRobotProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const o = options.processorOptions ?? {};
    this.stream = null;
    this.running = true;
    this.silence = new Float32Array(128);
    this.levels = o.levels === true;
    this.quanta = 0;
    this.inputSum = 0;
    this.outputSum = 0;
    this.frames = 0;
    try {
      // The controls given, as createStream takes them (undefined: the default).
      const given = Object.fromEntries(Object.entries(o.controls ?? {}).filter(([, v]) => v !== undefined));
      this.stream = loadQuorbelSync(o.module).createStream(given);
      this.port.postMessage({ type: 'ready' });
    } catch (error) {
      this.port.postMessage({ type: 'error', code: error.code ?? 'ERR_MODULE', message: String(error.message) });
    }
    this.port.onmessage = (event) => this.message(event.data);
  }

  message(data) {
    try {
      if (data.type === 'pulsePeriod') this.stream.pulsePeriod = data.frames;
      else if (data.type === 'controls') {
        if (data.pitch !== undefined) this.stream.pitch = data.pitch;
        if (data.mix !== undefined) this.stream.mix = data.mix;
        if (data.gain !== undefined) this.stream.gain = data.gain;
        if (data.level !== undefined) this.stream.level = data.level;
      }
      else if (data.type === 'reset') this.stream.reset();
      else if (data.type === 'stop') this.running = false;
    } catch (error) {
      this.port.postMessage({ type: 'error', code: error.code, message: String(error.message) });
    }
  }

  process(inputs, outputs) {
    const output = outputs[0];
    if (this.stream === null || output.length === 0) return this.running;
    const first = output[0];
    let input = inputs[0]?.[0];
    if (input === undefined) {
      // Nothing connected: the stream runs on silence, so its clock keeps time.
      if (this.silence.length !== first.length) this.silence = new Float32Array(first.length);
      input = this.silence;
    }
    this.stream.process(input, first);
    for (let c = 1; c < output.length; c++) output[c].set(first);
    if (this.levels) this.measure(input, first);
    if (!this.running) {
      this.stream.dispose();
      this.stream = null;
    }
    return this.running;
  }

  measure(input, output) {
    for (let i = 0; i < input.length; i++) {
      this.inputSum += input[i] * input[i];
      this.outputSum += output[i] * output[i];
    }
    this.frames += input.length;
    if (++this.quanta < LEVEL_QUANTA) return;
    this.port.postMessage({
      type: 'levels',
      input: Math.sqrt(this.inputSum / this.frames),
      output: Math.sqrt(this.outputSum / this.frames),
    });
    this.quanta = 0;
    this.inputSum = 0;
    this.outputSum = 0;
    this.frames = 0;
  }
}

registerProcessor(ROBOT_PROCESSOR_NAME, QuorbelRobotProcessor);
