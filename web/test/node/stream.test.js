// SPDX-License-Identifier: MIT
// The streaming engine: float blocks of any sizes, the file rules' numbers,
// the pulse period, reset and dispose.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createRobotNode, DEFAULT_PULSE_PERIOD, loadQuorbel, QuorbelError } from '../../lib/quorbel.js';
import { canonicalWave, seeded, voiceSamples } from '../support.js';

const quorbel = await loadQuorbel();
const speech = voiceSamples(20000, 7, 26000);
const speechFloats = Float32Array.from(speech, (s) => s / 32768);

const bits = (floats) => new Uint32Array(floats.buffer, floats.byteOffset, floats.length);

function inBlocks(stream, input, sizes) {
  const out = new Float32Array(input.length);
  for (let at = 0, i = 0; at < input.length; i++) {
    const n = Math.min(sizes(i), input.length - at);
    out.set(stream.process(input.subarray(at, at + n)), at);
    at += n;
  }
  return out;
}

test('any block sizes give the same outputs, in place or not', () => {
  const whole = quorbel.createStream().process(speechFloats);
  const r = seeded(11);
  const splits = [() => 1, () => 128, () => 4096, () => 4097, () => 9000, (i) => [0, 1, 511, 513, 127][i % 5], () => r.below(3000)];
  for (const sizes of splits) assert.deepEqual(bits(inBlocks(quorbel.createStream(), speechFloats, sizes)), bits(whole));
  const inPlace = speechFloats.slice();
  quorbel.createStream().process(inPlace, inPlace);
  assert.deepEqual(bits(inPlace), bits(whole));
});

test('16-bit samples as s/32768 come out within one 16-bit step of the file', () => {
  const file = quorbel.processWave(canonicalWave({ samples: speech })).wave;
  const fileSamples = new Int16Array(file.buffer.slice(44));
  const floats = quorbel.createStream().process(speechFloats);
  let same = 0;
  for (let i = 0; i < floats.length; i++) {
    assert.ok(Math.abs(floats[i] * 32768 - fileSamples[i]) <= 1, `frame ${i}: ${floats[i] * 32768} vs ${fileSamples[i]}`);
    if (Math.trunc(floats[i] * 32768) === fileSamples[i]) same++;
  }
  assert.ok(same > 0.99 * floats.length, `truncated floats equal the file's samples in ${same} of ${floats.length} frames`);
});

test('outputs stay within [-1, 32767/32768] for any finite input', () => {
  const loud = Float32Array.from(speechFloats, (x) => x * 50);
  loud[3000] = 3.4e38;
  loud[9000] = -3.4e38;
  for (const y of quorbel.createStream().process(loud)) assert.ok(y >= -1 && y <= 32767 / 32768, String(y));
});

test('a NaN or infinite input sample is taken as silence; the stream goes on', () => {
  const silenced = speechFloats.slice();
  const hostile = speechFloats.slice();
  [[2999, Number.NaN], [3000, Number.POSITIVE_INFINITY], [9000, Number.NEGATIVE_INFINITY], [15000, Number.NaN]].forEach(([at, value]) => {
    silenced[at] = 0;
    hostile[at] = value;
  });
  const expected = quorbel.createStream().process(silenced);
  assert.ok(Math.max(...expected.subarray(16000).map(Math.abs)) > 0.05, 'the robot voice goes on after the last one');
  assert.deepEqual(bits(quorbel.createStream().process(hostile)), bits(expected));
});

test('the pulse period: 128 by default, settable between blocks, checked', () => {
  const byDefault = quorbel.createStream();
  assert.equal(byDefault.pulsePeriod, DEFAULT_PULSE_PERIOD);
  const reference = byDefault.process(speechFloats);
  assert.deepEqual(bits(quorbel.createStream({ pulsePeriod: 128 }).process(speechFloats)), bits(reference));

  const lower = quorbel.createStream({ pulsePeriod: 200 }).process(speechFloats);
  assert.notDeepEqual(bits(lower), bits(reference));
  // Changed after the first 1000 frames: those match the default, the rest the other period from then on.
  const switched = quorbel.createStream();
  const head = switched.process(speechFloats.subarray(0, 1000));
  switched.pulsePeriod = 200;
  const tail = switched.process(speechFloats.subarray(1000));
  assert.deepEqual(bits(head), bits(reference.subarray(0, 1000)));
  assert.notDeepEqual(bits(tail), bits(reference.subarray(1000)));

  for (const bad of [0, -1, 1.5, Number.NaN, '128', 2 ** 31, undefined]) {
    assert.throws(() => {
      switched.pulsePeriod = bad;
    }, (e) => e instanceof QuorbelError && e.code === 'ERR_INVALID_ARGUMENT');
    if (bad !== undefined) assert.throws(() => quorbel.createStream({ pulsePeriod: bad }), { code: 'ERR_INVALID_ARGUMENT' });
  }
  assert.equal(switched.pulsePeriod, 200);
});

test('reset starts again from silence, with the pulse period kept', () => {
  const stream = quorbel.createStream({ pulsePeriod: 96 });
  const first = stream.process(speechFloats);
  stream.process(speechFloats.subarray(0, 777));
  stream.reset();
  assert.equal(stream.pulsePeriod, 96);
  assert.deepEqual(bits(stream.process(speechFloats)), bits(first));
});

test('after the module\'s memory grows, the stream goes on where it was', { timeout: 60000 }, async () => {
  const q = await loadQuorbel(quorbel.module);
  const stream = q.createStream();
  const head = stream.process(speechFloats.subarray(0, 5000));
  const before = q.exports.memory.buffer;
  // 64 MiB of padding in and out: the memory grows, and its old views are detached.
  q.processWave(canonicalWave({ samples: speech.subarray(0, 100), declared: 64 * 2 ** 20 }));
  assert.notEqual(q.exports.memory.buffer, before);
  const tail = stream.process(speechFloats.subarray(5000));
  const whole = quorbel.createStream().process(speechFloats);
  assert.deepEqual([...bits(head), ...bits(tail)], [...bits(whole)]);
});

test('no view of the module\'s own memory, and no detached array, is read or written', () => {
  const stream = quorbel.createStream();
  const reference = quorbel.createStream().process(speechFloats);
  const memory = quorbel.exports.memory.buffer;
  const inModule = [new Float32Array(memory, 0, 256), new Float32Array(memory, 1 << 20, 4096)];
  for (const view of inModule) {
    const saved = view.slice();
    assert.throws(() => stream.process(speechFloats.subarray(0, view.length), view), { name: 'QuorbelError', code: 'ERR_INVALID_ARGUMENT' });
    assert.throws(() => stream.process(view), { code: 'ERR_INVALID_ARGUMENT' });
    assert.deepEqual(bits(view), bits(saved));
  }
  const detached = speechFloats.slice();
  structuredClone(detached.buffer, { transfer: [detached.buffer] });
  assert.throws(() => stream.process(detached), { code: 'ERR_INVALID_ARGUMENT' });
  assert.throws(() => stream.process(speechFloats.subarray(0, 0), detached), { code: 'ERR_INVALID_ARGUMENT' });
  // Nothing was written over: the stream and the module work as before.
  assert.deepEqual(bits(stream.process(speechFloats)), bits(reference));
  assert.ok(quorbel.processWave(canonicalWave({ samples: speech.subarray(0, 3000) })).wave.length > 44);
});

test('wrong arguments and a disposed stream throw named errors', async () => {
  for (const options of [null, 128, 'fast']) {
    assert.throws(() => quorbel.createStream(options), (e) => e instanceof QuorbelError && e.code === 'ERR_INVALID_ARGUMENT');
  }
  const context = { audioWorklet: { addModule: async () => {} } };
  for (const [c, options] of [[null, {}], [{}, {}], [context, null], [context, { pulsePeriod: 0 }]]) {
    await assert.rejects(createRobotNode(c, options), (e) => e instanceof QuorbelError && e.code === 'ERR_INVALID_ARGUMENT');
  }
  // The node takes its input's first channel: a channel, even a valid one,
  // is refused before the worklet is touched.
  for (const channel of ['first', 'mix']) {
    await assert.rejects(createRobotNode(context, { channel }), {
      name: 'QuorbelError',
      code: 'ERR_INVALID_ARGUMENT',
      message: 'the robot node takes one channel: channel is an option of the whole-file calls and of streams',
    });
  }
  const stream = quorbel.createStream();
  assert.throws(() => stream.process([0, 0]), { code: 'ERR_INVALID_ARGUMENT' });
  assert.throws(() => stream.process(new Float64Array(4)), { code: 'ERR_INVALID_ARGUMENT' });
  assert.throws(() => stream.process(new Float32Array(4), new Float32Array(3)), { code: 'ERR_INVALID_ARGUMENT' });
  assert.equal(stream.process(new Float32Array(0)).length, 0);
  stream.dispose();
  stream.dispose();
  for (const use of [() => stream.process(new Float32Array(4)), () => stream.reset(), () => { stream.pulsePeriod = 64; }]) {
    assert.throws(use, { name: 'QuorbelError', code: 'ERR_DISPOSED' });
  }
});
