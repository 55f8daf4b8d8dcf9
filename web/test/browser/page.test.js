// SPDX-License-Identifier: MIT
// The page in headless Chromium: recordings uploaded through the file input,
// robot.wav taken from the download and compared with the native library,
// every request recorded, the layout photographed at desktop and phone sizes.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { loadQuorbel } from '../../lib/quorbel.js';
import { canonicalWave, ENCODED_SPEECH, encodeSpeech, haveNative, probeAudio, rootDir, runNative, runTool, scratchDir, speechAt, voiceSamples } from '../support.js';
import { foreignRequests, launch, openPage, outputDir, serve, siteDir } from './browser.js';

const quorbel = await loadQuorbel();
const work = scratchDir('page');
let server;
let chromium;
const allRequests = [];

// The library's output for a file: the native library where a native build
// is given, else this module (which the Node tests hold to the native bytes).
function libraryOutput(input) {
  if (haveNative) return runNative(input, work).wave;
  return Buffer.from(quorbel.processWave(input).wave);
}

// The quorbel tool's output for a file, or its refusal: { wave, message }
// (the package's processWellFormed where no native build is given; the Node
// tests hold it to the tool).
function toolOutput(input) {
  if (haveNative) return runTool(input, work);
  try {
    return { wave: Buffer.from(quorbel.processWellFormed(input).wave), message: '' };
  } catch (error) {
    return { wave: null, message: error.message };
  }
}

before(async () => {
  server = await serve();
  chromium = await launch();
});
after(async () => {
  await chromium?.close();
  await server?.close();
  rmSync(work, { recursive: true, force: true });
});

async function openTool(viewport) {
  const opened = await openPage(chromium.browser, `${server.origin}/`, viewport);
  allRequests.push(opened.requests);
  await opened.page.waitForFunction(() => document.body.dataset.state === 'ready', { timeout: 20000 });
  return opened;
}

// Uploads a file through the file input and waits for the page to finish.
async function upload(page, path) {
  await page.evaluate(() => {
    document.body.dataset.state = 'waiting';
  });
  await (await page.$('#file')).uploadFile(path);
  await page.waitForFunction(() => ['done', 'error'].includes(document.body.dataset.state), { timeout: 60000 });
  return page.evaluate(() => ({
    state: document.body.dataset.state,
    path: document.body.dataset.path,
    status: document.getElementById('file-status').textContent,
    note: document.getElementById('path-note').textContent,
  }));
}

// Clicks the download link and returns the file Chromium saved.
async function download(page, name) {
  const folder = join(work, `download-${name}`);
  mkdirSync(folder);
  const cdp = await chromium.browser.target().createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: folder, eventsEnabled: true });
  const finished = new Promise((resolve) => {
    cdp.on('Browser.downloadProgress', (event) => {
      if (event.state !== 'inProgress') resolve(event.state);
    });
  });
  await page.click('#download');
  assert.equal(await finished, 'completed');
  await cdp.detach();
  assert.deepEqual(readdirSync(folder), ['robot.wav']);
  return readFileSync(join(folder, 'robot.wav'));
}

function samplesOf(wave) {
  return new Int16Array(wave.buffer.slice(wave.byteOffset + 44, wave.byteOffset + wave.length));
}

// Robot voice of the streaming path against the library's: same header,
// each sample within one 16-bit step.
function assertWithinOneStep(got, expected, what, steps = 1) {
  assert.deepEqual(got.subarray(0, 44), expected.subarray(0, 44), `${what}: header`);
  const a = samplesOf(got);
  const b = samplesOf(expected);
  assert.equal(a.length, b.length, `${what}: samples`);
  let worst = 0, at = 0, many = 0;
  for (let i = 0; i < a.length; i++) {
    if (Math.abs(a[i] - b[i]) > steps) many++;
    if (Math.abs(a[i] - b[i]) > worst) [worst, at] = [Math.abs(a[i] - b[i]), i];
  }
  assert.ok(worst <= steps, `${what}: off by ${worst} at sample ${at} (${a[at]}, not ${b[at]}) of ${a.length}, ${many} samples`);
}

function withListChunk(canonical) {
  // The same samples, with a LIST chunk between "fmt " and "data".
  const list = new Uint8Array([...'LIST'].map((c) => c.charCodeAt(0)).concat([10, 0, 0, 0], [...'INFOab'].map((c) => c.charCodeAt(0)), [0, 0, 0, 0]));
  const out = new Uint8Array(canonical.length + list.length);
  out.set(canonical.subarray(0, 36));
  out.set(list, 36);
  out.set(canonical.subarray(36), 36 + list.length);
  new DataView(out.buffer).setUint32(4, out.length - 8, true);
  return out;
}

describe('the page', () => {
  test('a canonical WAVE file gives the library\'s robot.wav byte for byte', async () => {
    const { page, errors } = await openTool();
    const refused = await page.evaluate(async () => {
      let violation = '';
      document.addEventListener('securitypolicyviolation', (event) => {
        violation = event.violatedDirective;
      });
      await fetch('http://127.0.0.2:9/elsewhere').catch(() => {});
      await new Promise((resolve) => setTimeout(resolve, 200));
      return violation;
    });
    assert.equal(refused, 'connect-src', 'the page\'s policy refuses other hosts');
    errors.splice(0); // the console's account of that refusal
    const speech = join(rootDir, 'samples/speech.wav');
    const shown = await upload(page, speech);
    assert.equal(shown.state, 'done', shown.status);
    assert.equal(shown.path, 'file');
    const robot = await download(page, 'speech');
    assert.ok(robot.equals(libraryOutput(readFileSync(speech))), 'robot.wav equals the library output');
    assert.match(await page.$eval('#reports', (e) => e.textContent), /^Wave data is\nChannel {7}= 1 ch\nSample rate {3}= 22050 Hz \nSample number = 211316\n\nOutput WAVE data is\n/);

    await page.screenshot({ path: join(outputDir, 'page-desktop.png'), fullPage: true });
    assert.deepEqual(errors, []);
    await page.close();

    const phone = await openTool({ width: 390, height: 844, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
    assert.equal((await upload(phone.page, speech)).state, 'done');
    await phone.page.screenshot({ path: join(outputDir, 'page-phone.png'), fullPage: true });
    const overflow = await phone.page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 0, `no sideways scrolling on a phone (${overflow} px too wide)`);
    assert.deepEqual(phone.errors, []);
    await phone.page.close();
  });

  test('other layouts and other formats go through the stream at their own rate', async () => {
    const { page, errors } = await openTool();
    const mono = canonicalWave({ sampleRate: 22050, samples: voiceSamples(30000, 21, 20000) });
    const listPath = join(work, 'list.wav');
    writeFileSync(listPath, withListChunk(mono));
    let shown = await upload(page, listPath);
    assert.equal(shown.state, 'done', shown.status);
    assert.equal(shown.path, 'stream');
    assert.match(shown.note, /own rate of 22050 Hz/);
    assertWithinOneStep(await download(page, 'list'), libraryOutput(mono), 'WAVE with a LIST chunk');

    // Stereo FLAC at 16 kHz: the robot voice of the first channel in both.
    const left = voiceSamples(24000, 22, 18000);
    const right = voiceSamples(24000, 23, 5000);
    const stereo = canonicalWave({ channels: 2, sampleRate: 16000, samples: Int16Array.from({ length: 48000 }, (_, i) => (i % 2 ? right : left)[i >> 1]) });
    writeFileSync(join(work, 'stereo.wav'), stereo);
    execFileSync('sox', ['-D', join(work, 'stereo.wav'), join(work, 'stereo.flac')]);
    shown = await upload(page, join(work, 'stereo.flac'));
    assert.equal(shown.state, 'done', shown.status);
    assert.match(shown.note, /2 channels.*own rate of 16000 Hz/);
    assertWithinOneStep(await download(page, 'flac'), libraryOutput(stereo), 'stereo FLAC');

    // Ogg Vorbis is lossy: its rate, layout and length are what can be checked.
    execFileSync('sox', ['-D', join(work, 'list.wav'), '-r', '32000', join(work, 'speech.ogg')]);
    shown = await upload(page, join(work, 'speech.ogg'));
    assert.equal(shown.state, 'done', shown.status);
    const ogg = await download(page, 'ogg');
    const header = new DataView(ogg.buffer, ogg.byteOffset, 44);
    assert.equal(header.getUint16(22, true), 1);
    assert.equal(header.getUint32(24, true), 32000);
    assert.ok(Math.abs(header.getUint32(40, true) / 2 - (30000 * 32000) / 22050) < 2000, 'about as long as the recording');

    writeFileSync(join(work, 'notes.txt'), 'not a recording\n');
    shown = await upload(page, join(work, 'notes.txt'));
    assert.equal(shown.state, 'error');
    assert.match(shown.status, /cannot read this file as audio/);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('M4A, MP4, MOV, ADTS, WebM and Matroska are decoded at the rate and channels ffprobe reports', async () => {
    const { page, errors } = await openTool();
    const seconds = 211316 / 22050;
    for (const encoding of ENCODED_SPEECH) {
      const path = encodeSpeech(work, encoding);
      const probed = probeAudio(path);
      const shown = await upload(page, path);
      if (encoding.name.includes('alac')) {
        // Not decoded by this browser: said so, with the tool named.
        assert.equal(shown.state, 'error', shown.status);
        assert.match(shown.status, /cannot decode this file \(ALAC in MP4\)\. The quorbel command-line tool reads it/);
        continue;
      }
      assert.equal(shown.state, 'done', `${encoding.name}: ${shown.status}`);
      assert.equal(shown.path, 'stream');
      assert.match(shown.note, new RegExp(`own rate of ${probed.sampleRate} Hz`), encoding.name);
      const robot = await download(page, encoding.name);
      const header = new DataView(robot.buffer, robot.byteOffset, 44);
      assert.equal(header.getUint16(22, true), probed.channels, `${encoding.name}: channels`);
      assert.equal(header.getUint32(24, true), probed.sampleRate, `${encoding.name}: rate`);
      const frames = header.getUint32(40, true) / 2 / probed.channels;
      assert.ok(Math.abs(frames / probed.sampleRate - seconds) < 0.1, `${encoding.name}: ${frames} frames`);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the picker offers videos too', async () => {
    const { page } = await openTool();
    const accept = (await page.$eval('#file', (e) => e.accept)).split(',');
    for (const wanted of ['audio/*', 'video/*', '.m4a', '.mp4', '.mov', '.webm', '.mkv', '.aac']) assert.ok(accept.includes(wanted), wanted);
    await page.close();
  });

  test('a canonical header gives the quorbel tool\'s robot.wav, or its refusal', async () => {
    const { page, errors } = await openTool();
    const samples = voiceSamples(8000, 25, 15000);
    const cases = [
      ['stereo-cut.wav', canonicalWave({ channels: 2, sampleRate: 16000, samples: samples.subarray(0, 5001), declared: 16000 })],
      ['list-after-data.wav', canonicalWave({ sampleRate: 8000, samples, tail: Uint8Array.from('LIST\x04\x00\x00\x00INFO', (c) => c.charCodeAt(0)) })],
      ['unknown-length.wav', canonicalWave({ channels: 2, samples: samples.subarray(0, 7999), declared: 0xffffffff })],
      ['rate-0.wav', canonicalWave({ sampleRate: 0, samples })],
      ['rate-2-31.wav', canonicalWave({ sampleRate: 2 ** 31, samples })],
      ['32768-channels.wav', canonicalWave({ channels: 32768, samples })],
      ['4-gib.wav', canonicalWave({ samples, declared: 0xfffffffe })],
      ['cut-header.wav', canonicalWave({ samples }).subarray(0, 20)],
    ];
    for (const [name, input] of cases) {
      writeFileSync(join(work, name), input);
      const expected = toolOutput(input);
      const shown = await upload(page, join(work, name));
      if (expected.wave !== null) {
        assert.equal(shown.state, 'done', `${name}: ${shown.status}`);
        assert.equal(shown.path, 'file');
        assert.ok((await download(page, name)).equals(expected.wave), `${name}: robot.wav is the tool's`);
      } else {
        assert.equal(shown.state, 'error', name);
        assert.equal(shown.status, `${name}: Refused, as the quorbel tool refuses it: ${expected.message}.`);
      }
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('after an error no earlier result is on screen', async () => {
    const { page, errors } = await openTool();
    const good = join(work, 'good.wav');
    writeFileSync(good, canonicalWave({ sampleRate: 16000, samples: voiceSamples(6000, 26) }));
    writeFileSync(join(work, 'notes.txt'), 'not a recording\n');
    writeFileSync(join(work, 'refused.wav'), canonicalWave({ sampleRate: 0, samples: voiceSamples(600, 27) }));
    const onScreen = () => page.evaluate(() => ({
      result: !document.getElementById('result').hidden,
      download: document.getElementById('download').hasAttribute('href'),
      players: ['original-audio', 'robot-audio'].filter((id) => document.getElementById(id).hasAttribute('src')).length,
    }));
    for (const bad of [join(work, 'notes.txt'), join(work, 'refused.wav')]) {
      assert.equal((await upload(page, good)).state, 'done');
      assert.deepEqual(await onScreen(), { result: true, download: true, players: 2 });
      const shown = await upload(page, bad);
      assert.equal(shown.state, 'error');
      assert.ok(shown.status.startsWith(bad.split('/').pop()), shown.status);
      assert.deepEqual(await onScreen(), { result: false, download: false, players: 0 }, `after ${shown.status}`);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a recording dropped on the page is taken', async () => {
    const { page, errors } = await openTool();
    const input = canonicalWave({ sampleRate: 11025, samples: voiceSamples(5000, 61) });
    await page.evaluate((bytes) => {
      document.body.dataset.state = 'waiting';
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array(bytes)], 'dropped.wav', { type: 'audio/wav' }));
      document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true }));
    }, Array.from(input));
    await page.waitForFunction(() => ['done', 'error'].includes(document.body.dataset.state), { timeout: 20000 });
    assert.equal(await page.evaluate(() => document.body.dataset.path), 'file');
    assert.ok((await download(page, 'dropped')).equals(libraryOutput(input)));
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('every control is reached with the Tab key, in reading order', async () => {
    const { page } = await openTool();
    const order = [];
    for (let i = 0; i < 10; i++) {
      await page.keyboard.press('Tab');
      const id = await page.evaluate(() => document.activeElement.id);
      if (id === '') break;
      order.push(id);
    }
    assert.deepEqual(order, ['file', 'pitch', 'mix', 'gain', 'level', 'channel', 'live-toggle']);
    // The pitch moves with the arrow keys; the reset button then joins the order.
    await page.focus('#pitch');
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.$eval('#pitch-value', (e) => e.textContent), '+1 semitone');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pitch-reset');
    await page.keyboard.press('Enter');
    assert.equal(await page.$eval('#pitch-value', (e) => e.textContent), 'library pitch');
    await page.close();
  });

  test('the controls apply to recordings: values shown, robot.wav made with them, notes of clipping and a silent channel', async () => {
    const { page, errors } = await openTool();
    // Sets a control as a user does: the value moves (input), then is let go (change).
    const set = async (id, value) => {
      await page.$eval(`#${id}`, (e, v) => {
        e.value = v;
        e.dispatchEvent(new Event('input'));
      }, String(value));
    };
    const letGo = async (id) => {
      await page.evaluate(() => {
        document.body.dataset.state = 'waiting';
      });
      await page.$eval(`#${id}`, (e) => e.dispatchEvent(new Event('change')));
      await page.waitForFunction(() => ['done', 'error'].includes(document.body.dataset.state), { timeout: 60000 });
    };
    const text = (id) => page.$eval(`#${id}`, (e) => e.textContent);
    const note = () => page.$eval('#file-note', (e) => (e.hidden ? '' : e.textContent));

    const left = voiceSamples(30000, 31, 9000);
    const right = voiceSamples(30000, 32, 6000);
    const stereo = canonicalWave({ channels: 2, sampleRate: 16000, samples: Int16Array.from({ length: 60000 }, (_, i) => (i % 2 ? right : left)[i >> 1]) });
    writeFileSync(join(work, 'controls.wav'), stereo);
    await set('pitch', 5);
    await set('mix', 0.5);
    await set('gain', -6);
    assert.deepEqual([await text('pitch-value'), await text('mix-value'), await text('gain-value')], ['+5 semitones', '50 % robot, 50 % original', '−6 dB']);
    assert.equal((await upload(page, join(work, 'controls.wav'))).state, 'done');
    const options = { pitch: 5, mix: 0.5, gain: -6 };
    assert.ok((await download(page, 'controls')).equals(Buffer.from(quorbel.processWellFormed(stereo, options).wave)), 'robot.wav made with the controls');
    assert.equal(await note(), '');
    // Changed with the recording on screen: made again.
    await set('channel', 'second');
    await letGo('channel');
    assert.ok((await download(page, 'controls-second')).equals(Buffer.from(quorbel.processWellFormed(stereo, { ...options, channel: 'second' }).wave)));

    // A decoded recording (FLAC) takes the same controls through the stream.
    execFileSync('sox', ['-D', join(work, 'controls.wav'), join(work, 'controls.flac')]);
    assert.equal((await upload(page, join(work, 'controls.flac'))).state, 'done');
    assertWithinOneStep(await download(page, 'controls-flac'), Buffer.from(quorbel.processWellFormed(stereo, { ...options, channel: 'second' }).wave), 'FLAC with controls');
    for (const [id, value] of [['pitch', 0], ['mix', 1], ['gain', 0], ['channel', 'first']]) await set(id, value);

    // Loud speech at 48 kHz is held at full scale: the note gives the gain that avoids it.
    const loud = canonicalWave({ sampleRate: 48000, samples: speechAt(48000) });
    writeFileSync(join(work, 'loud.wav'), loud);
    assert.equal((await upload(page, join(work, 'loud.wav'))).state, 'done');
    const expected = quorbel.processWellFormed(loud);
    assert.ok(expected.clipping !== null, 'the fixture clips');
    assert.match(await note(), new RegExp(`^${expected.clipping.samples} of \\d+ samples .* were held at full scale; gain ${expected.clipping.gain.toFixed(1)} or level 'auto' would have`));
    await set('gain', expected.clipping.gain);
    await letGo('gain');
    assert.equal(await note(), '');
    // Level auto: nothing held, the whole-file call's bytes, and a decoded
    // recording through the stream aligned with them.
    await set('gain', 0);
    await set('level', 'auto');
    await letGo('level');
    assert.equal(await text('level-value'), 'the recording\'s loudness, peaks below −1 dBFS');
    assert.equal(await note(), '');
    assert.ok((await download(page, 'loud-auto')).equals(Buffer.from(quorbel.processWellFormed(loud, { level: 'auto' }).wave)), 'robot.wav at level auto');
    execFileSync('sox', ['-D', join(work, 'loud.wav'), join(work, 'loud.flac')]);
    assert.equal((await upload(page, join(work, 'loud.flac'))).state, 'done');
    // The browser's decoder and the page's rounding: within two steps here
    // (30 samples of 460007 in the run this was written on; the rest within one).
    assertWithinOneStep(await download(page, 'loud-auto-flac'), Buffer.from(quorbel.processWellFormed(loud, { level: 'auto' }).wave), 'FLAC at level auto', 2);
    await set('level', 'exact');

    // The voice on the second channel only.
    await set('gain', 0);
    const interview = canonicalWave({ channels: 2, sampleRate: 16000, samples: Int16Array.from({ length: 60000 }, (_, i) => (i % 2 ? right[i >> 1] : 0)) });
    writeFileSync(join(work, 'interview.wav'), interview);
    assert.equal((await upload(page, join(work, 'interview.wav'))).state, 'done');
    assert.equal(await note(), "The first channel is silent and the second is not; channel 'second' takes the voice from the second.");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('served as the README says, by python3 -m http.server, the page works alike', async () => {
    const python = spawn('python3', ['-u', '-m', 'http.server', '0', '--bind', '127.0.0.1', '--directory', siteDir], { stdio: ['ignore', 'pipe', 'ignore'] });
    try {
      const port = await new Promise((resolve, reject) => {
        python.stdout.on('data', (d) => {
          const m = /port (\d+)/.exec(String(d));
          if (m) resolve(m[1]);
        });
        python.on('exit', (code) => reject(new Error(`http.server exited ${code}`)));
      });
      const origin = `http://127.0.0.1:${port}`;
      const { page, requests, errors } = await openPage(chromium.browser, `${origin}/`);
      await page.waitForFunction(() => document.body.dataset.state === 'ready', { timeout: 20000 });
      const input = canonicalWave({ channels: 2, sampleRate: 8000, samples: voiceSamples(6000, 41) });
      writeFileSync(join(work, 'python.wav'), input);
      assert.equal((await upload(page, join(work, 'python.wav'))).path, 'file');
      assert.ok((await download(page, 'python')).equals(libraryOutput(input)));
      assert.deepEqual(errors, []);
      assert.deepEqual(foreignRequests(requests, origin), []);
      await page.close();
    } finally {
      python.kill();
    }
  });

  test('nothing but the page\'s own files is requested', () => {
    const requests = allRequests.flat();
    assert.ok(requests.some((url) => url.endsWith('/lib/quorbel.wasm')), 'the module was loaded');
    assert.deepEqual(foreignRequests(requests, server.origin), []);
  });
});
