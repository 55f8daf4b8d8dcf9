// SPDX-License-Identifier: MIT
// The AudioWorklet processor in Chromium: rendered offline against the
// streaming engine in Node, and live on Chromium's fake microphone.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { loadQuorbel } from '../../lib/quorbel.js';
import { rootDir, scratchDir, voiceSamples } from '../support.js';
import { foreignRequests, launch, openPage, serve } from './browser.js';

const quorbel = await loadQuorbel();
const work = scratchDir('worklet');
let server;
after(async () => {
  await server?.close();
  rmSync(work, { recursive: true, force: true });
});
before(async () => {
  server = await serve();
});

async function fixture(browser) {
  const opened = await openPage(browser, `${server.origin}/test/worklet.html`);
  await opened.page.waitForFunction(() => document.body.dataset.ready === 'yes', { timeout: 20000 });
  return opened;
}

test('rendered offline, the robot node gives the streaming engine\'s samples', async () => {
  const chromium = await launch();
  try {
    const { page, requests, errors } = await fixture(chromium.browser);
    const first = Float32Array.from(voiceSamples(24000, 31, 25000), (s) => s / 32768);
    const second = Float32Array.from(voiceSamples(24000, 32, 9000), (s) => s / 32768);
    for (const [sampleRate, pulsePeriod, channels] of [[48000, 128, [first]], [44100, 200, [first]], [22050, 128, [first, second]]]) {
      const rendered = await page.evaluate((c, r, p) => window.renderOffline(c, r, p), channels.map((c) => Array.from(c)), sampleRate, pulsePeriod);
      const expected = quorbel.createStream({ pulsePeriod }).process(first);
      assert.equal(rendered.length, expected.length);
      // The same engine on the same floats: not within a step, but equal.
      const differ = expected.filter((y, i) => y !== rendered[i]).length;
      assert.equal(differ, 0, `${sampleRate} Hz, period ${pulsePeriod}, ${channels.length} channels: ${differ} samples differ`);
      assert.ok(Math.max(...expected.map(Math.abs)) > 0.05, 'the robot voice is not silence');
    }
    // The plugins' controls, as the stream takes them; the pitch in hertz at the context's rate.
    for (const controls of [{ pitch: 12, mix: 0.5 }, { pitch: -7, gain: -6 }, { pitchHz: 150, mix: 0, gain: 6 }, { level: 'auto', gain: -3 }]) {
      const rendered = await page.evaluate((c, o) => window.renderOffline(c, 44100, o), [Array.from(first)], controls);
      const expected = quorbel.createStream({ ...controls, sampleRate: 44100 }).process(first);
      assert.equal(expected.filter((y, i) => y !== rendered[i]).length, 0, JSON.stringify(controls));
    }
    // NaN and infinite samples: taken as silence, as the stream takes them (stream.test.js).
    const hostile = [[3001, 'NaN'], [7000, 'Infinity'], [7001, '-Infinity'], [12000, 'NaN']];
    const rendered = await page.evaluate((c, h) => window.renderOffline(c, 48000, 128, h), [Array.from(first)], hostile);
    const silenced = first.slice();
    for (const [index] of hostile) silenced[index] = 0;
    const expected = quorbel.createStream().process(silenced);
    assert.equal(expected.filter((y, i) => y !== rendered[i]).length, 0, 'hostile samples: the stream\'s outputs');
    assert.ok(Math.max(...expected.subarray(13000).map(Math.abs)) > 0.05, 'the robot voice goes on after them');
    assert.deepEqual(errors, []);
    assert.deepEqual(foreignRequests(requests, server.origin), []);
  } finally {
    await chromium.close();
  }
});

test('on the fake microphone, the robot voice comes out at the pulse period set', async () => {
  const speech = join(rootDir, 'samples/speech.wav');
  const chromium = await launch([
    '--use-fake-device-for-media-stream',
    '--use-fake-ui-for-media-stream',
    `--use-file-for-fake-audio-capture=${speech}`,
    '--autoplay-policy=no-user-gesture-required',
  ]);
  try {
    const { page, requests, errors } = await fixture(chromium.browser);
    // Set when the node is made, and changed while it runs.
    for (const [pulsePeriod, changeTo, expected] of [[128, undefined, 128], [200, undefined, 200], [128, 90, 90]]) {
      const heard = await page.evaluate((p, c) => window.micRobot(2, p, c ?? undefined), pulsePeriod, changeTo ?? null);
      assert.ok(heard.energy > 0, 'the robot voice is not silence');
      assert.equal(heard.lag, expected, `repeats every ${heard.lag} frames at ${heard.sampleRate} Hz`);
    }

    // The page's live mode on the same microphone, from the keyboard: Tab to
    // the button, Enter starts it and Enter again stops it, the focus staying
    // on the button throughout; both meters move.
    const tool = await openPage(chromium.browser, `${server.origin}/`);
    await tool.page.waitForFunction(() => document.body.dataset.state === 'ready', { timeout: 20000 });
    const focused = () => tool.page.evaluate(() => document.activeElement.id);
    for (const id of ['file', 'pitch', 'mix', 'gain', 'level', 'channel', 'live-toggle']) {
      await tool.page.keyboard.press('Tab');
      assert.equal(await focused(), id);
    }
    await tool.page.keyboard.press('Enter');
    assert.equal(await focused(), 'live-toggle', 'while the microphone is asked for');
    await tool.page.keyboard.press('Enter'); // ignored while it starts
    await tool.page.waitForFunction(() => document.body.dataset.live === 'on', { timeout: 20000 });
    assert.equal(await focused(), 'live-toggle');
    assert.equal(await tool.page.$eval('#live-toggle', (e) => e.textContent), 'Stop the microphone');
    await tool.page.waitForFunction(() => document.getElementById('robot-level').value > 0.3 && document.getElementById('input-level').value > 0.3, { timeout: 10000 });
    const rate = Number(/Listening at (\d+) Hz/.exec(await tool.page.$eval('#live-status', (e) => e.textContent))[1]);
    assert.equal(await tool.page.$eval('#pitch-value', (e) => e.textContent), `library pitch · ${Math.round(rate / 128)} Hz`);
    await tool.page.keyboard.press('Enter');
    await tool.page.waitForFunction(() => document.body.dataset.live === 'off', { timeout: 5000 });
    assert.equal(await focused(), 'live-toggle');
    await tool.page.keyboard.press('Enter');
    await tool.page.waitForFunction(() => document.body.dataset.live === 'on', { timeout: 20000 });
    await tool.page.keyboard.press('Enter');
    await tool.page.waitForFunction(() => document.body.dataset.live === 'off', { timeout: 5000 });
    assert.deepEqual([...errors, ...tool.errors], []);
    assert.deepEqual(foreignRequests([...requests, ...tool.requests], server.origin), []);
  } finally {
    await chromium.close();
  }
});
