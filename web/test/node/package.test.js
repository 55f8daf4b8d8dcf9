// SPDX-License-Identifier: MIT
// The npm package as users get it: packed, installed into a new project
// without the network, imported by name, and type-checked against its .d.ts.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, test } from 'node:test';

import { loadQuorbel } from '../../lib/quorbel.js';
import { canonicalWave, scratchDir, voiceSamples, webDir } from '../support.js';

const work = scratchDir('package');
after(() => rmSync(work, { recursive: true, force: true }));
const npm = (args, cwd) => execFileSync('npm', [...args, '--no-audit', '--no-fund', '--loglevel=error'], { cwd, encoding: 'utf8' });

test('npm pack gives a tarball that a new project installs offline and uses', async () => {
  const [packed] = JSON.parse(npm(['pack', '--json', '--pack-destination', work], webDir));
  const files = packed.files.map((f) => f.path).sort();
  assert.deepEqual(files, ['LICENSE', 'README.md', 'lib/quorbel.d.ts', 'lib/quorbel.js', 'lib/quorbel.wasm', 'lib/worklet.js', 'package.json']);

  const project = join(work, 'project');
  mkdirSync(project);
  writeFileSync(join(project, 'package.json'), JSON.stringify({ name: 'scratch', private: true, type: 'module' }));
  npm(['install', '--offline', join(work, packed.filename)], project);

  const input = canonicalWave({ channels: 2, sampleRate: 44100, samples: voiceSamples(8000, 9) });
  writeFileSync(join(project, 'in.wav'), input);
  writeFileSync(join(project, 'use.mjs'), `
import { readFileSync, writeFileSync } from 'node:fs';
import { loadQuorbel, QuorbelError } from 'quorbel';
const quorbel = await loadQuorbel();
const { wave, inputReport } = quorbel.processWave(readFileSync('in.wav'));
writeFileSync('out.wav', wave);
const stream = quorbel.createStream({ pulsePeriod: 100 });
const block = stream.process(new Float32Array(256).fill(0.25));
try { quorbel.processWave(new Uint8Array(10)); } catch (e) { if (!(e instanceof QuorbelError)) throw e; console.log(e.code); }
console.log(inputReport.split('\\n')[1], block.length);
`);
  const printed = execFileSync('node', ['use.mjs'], { cwd: project, encoding: 'utf8' });
  assert.equal(printed, 'ERR_INPUT_FORMAT\nChannel       = 2 ch 256\n');
  const expected = (await loadQuorbel()).processWave(input).wave;
  assert.deepEqual(new Uint8Array(execFileSync('cat', ['out.wav'], { cwd: project })), expected);

  // The typings: correct uses compile, wrong ones are refused.
  writeFileSync(join(project, 'check.ts'), `
import { loadQuorbel, createRobotNode, QuorbelError, type QuorbelStream, type WaveResult } from 'quorbel';
const quorbel = await loadQuorbel();
const result: WaveResult = quorbel.processWave(new Uint8Array(44));
const report: string = result.inputReport + result.outputReport;
const asTheTool: WaveResult = quorbel.processWellFormed(new Uint8Array(44));
const limit: number = quorbel.waveBytesLimit;
const stream: QuorbelStream = quorbel.createStream({ pulsePeriod: 64 });
stream.pulsePeriod = 128;
const out: Float32Array = stream.process(new Float32Array(128));
declare const context: AudioContext;
const node = await createRobotNode(context, { quorbel, levels: true });
node.setPulsePeriod(100);
node.onlevels = (l) => console.log(l.input, l.output);
try { stream.reset(); } catch (e) { if (e instanceof QuorbelError) console.log(e.code, e.result); }
// @ts-expect-error bytes, not text
quorbel.processWave('in.wav');
// @ts-expect-error a number of frames
quorbel.createStream({ pulsePeriod: '128' });
console.log(report, out, node, asTheTool, limit);
`);
  try {
    execFileSync(join(webDir, 'node_modules/.bin/tsc'), [
      '--noEmit', '--strict', '--target', 'es2022', '--module', 'nodenext', '--moduleResolution', 'nodenext',
      '--lib', 'es2022,dom', '--skipLibCheck', 'false', 'check.ts',
    ], { cwd: project, encoding: 'utf8' });
  } catch (error) {
    assert.fail(`tsc: ${error.stdout}${error.stderr}`);
  }
});

test('the module passes the build check, which refuses a fused instruction', () => {
  const check = (module) => execFileSync('cmake', [
    '-DOBJDUMP=wasm-objdump', `-DMODULE=${module}`, `-DCHECKED=${join(work, 'checked.wasm')}`,
    '-P', join(webDir, 'cmake/CheckFloatOps.cmake'),
  ], { encoding: 'utf8', stdio: 'pipe' });
  assert.match(check(join(webDir, 'lib/quorbel.wasm')), /none fused or relaxed/);
  const wat = join(work, 'fused.wat');
  writeFileSync(wat, '(module (func (export "f") (param v128 v128 v128) (result v128) local.get 0 local.get 1 local.get 2 f64x2.relaxed_madd))');
  execFileSync('wat2wasm', ['--enable-relaxed-simd', wat, '-o', join(work, 'fused.wasm')]);
  assert.throws(() => check(join(work, 'fused.wasm')), (e) => /relaxed_madd/.test(e.stderr));
});
