// SPDX-License-Identifier: MIT
// The page: a recording in, the recording and its robot voice side by side,
// robot.wav out; and the live robot voice from the microphone.
//
// A canonical WAVE file goes through the quorbel tool's rules and the
// library's whole-file call (processWellFormed), so robot.wav holds exactly
// the bytes `quorbel in.wav robot.wav` writes (with the controls, `quorbel
// --pitch P --mix M --gain G --level L --channel C in.wav robot.wav`), and what the
// tool refuses is refused.  Anything else is decoded by the browser at the sample rate its
// container stores (decode.js) and goes through the streaming engine.  Nothing is sent anywhere: the page fetches only its own
// files (its Content-Security-Policy allows nothing else).
import { createRobotNode, loadQuorbel } from './lib/quorbel.js';
import { decodeRecording, engineInput, firstChannel, UndecodableError } from './decode.js';
import { canonicalChannel, takenAsWave, waveFromFloats } from './formats.js';
import { drawSpectrogram, runLiveSpectrogram } from './spectrogram.js';

const $ = (id) => document.getElementById(id);
const fileStatus = $('file-status');
const liveStatus = $('live-status');
const liveButton = $('live-toggle');
const pitch = $('pitch');
const mix = $('mix');
const gain = $('gain');
const channel = $('channel');
const level = $('level');

let quorbel = null;
let live = null;
let shown = null; // the recording on screen: { file, bytes }
let redo = false; // the controls changed while a recording was worked on
const blobUrls = [];

// The controls as the package takes them.
const controls = () => ({ pitch: Number(pitch.value), mix: Number(mix.value), gain: Number(gain.value), level: level.value });


function say(element, message, isError = false) {
  element.textContent = message;
  element.classList.toggle('error', isError);
}

function setState(state) {
  document.body.dataset.state = state;
}

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));

function describeError(error) {
  if (error instanceof UndecodableError) return error.message;
  if (error.code === 'ERR_INPUT_FORMAT') return `Refused, as the quorbel tool refuses it: ${error.message}.`;
  if (error.code === 'ERR_NO_MEMORY') return `This recording is too large for the page (${error.message}).`;
  return `Something went wrong: ${error.message}`;
}

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

// --- a recording ------------------------------------------------------------

function processCanonical(bytes) {
  const { wave, inputReport, outputReport, warnings } = quorbel.processWellFormed(bytes, { ...controls(), channel: channel.value });
  const channels = bytes[22] | (bytes[23] << 8);
  return {
    wave,
    original: canonicalChannel(bytes, channels),
    robot: canonicalChannel(wave, channels),
    sampleRate: new DataView(bytes.buffer, bytes.byteOffset).getInt32(24, true),
    note: "A 16-bit PCM WAVE file with the canonical header: processed as the quorbel tool processes it, so robot.wav holds the tool's bytes exactly.",
    reports: inputReport + outputReport,
    warnings,
  };
}

async function processDecoded(bytes, name) {
  const { audio, note } = await decodeRecording(bytes, name);
  const input = engineInput(audio, channel.value);
  const stream = quorbel.createStream({ ...controls(), channels: input.channels, channel: channel.value });
  // The stream's output is `latency` frames behind (level auto): those are
  // dropped and the last ones flushed, so that the voice lines up with the
  // recording and is as long as it, as a whole-file call's.
  const processed = stream.process(input.samples);
  const tail = stream.flush();
  const skip = stream.latency * input.channels;
  const whole = new Float32Array(processed.length + tail.length);
  whole.set(processed);
  whole.set(tail, processed.length);
  const robot = whole.slice(skip, skip + processed.length);
  const { warnings } = stream;
  stream.dispose();
  const header = quorbel.waveHeader({ channels: input.channels, sampleRate: audio.sampleRate, frames: audio.length });
  return {
    wave: waveFromFloats(header, robot, 1),
    original: audio.getChannelData(0),
    robot: firstChannel(robot, input),
    sampleRate: audio.sampleRate,
    note: `${note}, then processed as a stream${input.how}.`,
    reports: '',
    warnings,
  };
}

function objectUrl(blob) {
  const url = URL.createObjectURL(blob);
  blobUrls.push(url);
  return url;
}

// No result on screen: the players, the spectrograms and robot.wav of an
// earlier file go before another is taken.
function hideResult() {
  $('result').hidden = true;
  $('original-audio').removeAttribute('src');
  $('robot-audio').removeAttribute('src');
  $('download').removeAttribute('href');
  while (blobUrls.length > 0) URL.revokeObjectURL(blobUrls.pop());
}

function show(file, bytes, result) {
  hideResult();
  $('original-audio').src = objectUrl(new Blob([bytes], { type: file.type || 'audio/wav' }));
  const robotUrl = objectUrl(new Blob([result.wave], { type: 'audio/wav' }));
  $('robot-audio').src = robotUrl;
  $('download').href = robotUrl;
  $('path-note').textContent = result.note;
  $('file-note').textContent = result.warnings.map((w) => `${w[0].toUpperCase()}${w.slice(1)}.`).join('\n');
  $('file-note').hidden = result.warnings.length === 0;
  $('reports').textContent = result.reports;
  $('reports').hidden = result.reports === '';
  $('result').hidden = false;
  const kHz = (result.sampleRate / 2000).toLocaleString('en', { maximumFractionDigits: 1 });
  $('axis').textContent = `Spectrograms: time from left to right, frequency from 0 at the bottom to ${kHz} kHz at the top.`;
  drawSpectrogram($('original-spectrogram'), result.original);
  drawSpectrogram($('robot-spectrogram'), result.robot);
}

async function handleFile(file, bytesRead = null) {
  if (quorbel === null) return;
  if (document.body.dataset.state === 'working') {
    say(fileStatus, `Still working on the last recording; ${file.name} was not taken.`);
    return;
  }
  setState('working');
  hideResult();
  shown = null;
  say(fileStatus, `Working on ${file.name}…`);
  await nextFrame();
  try {
    const bytes = bytesRead ?? new Uint8Array(await file.arrayBuffer());
    const canonical = takenAsWave(bytes);
    const result = canonical ? processCanonical(bytes) : await processDecoded(bytes, file.name);
    show(file, bytes, result);
    shown = { file, bytes };
    document.body.dataset.path = canonical ? 'file' : 'stream';
    say(fileStatus, `${file.name}: done. Play both, or download robot.wav.`);
    setState('done');
  } catch (error) {
    say(fileStatus, `${file.name}: ${describeError(error)}`, true);
    setState('error');
  }
  if (redo) {
    redo = false;
    remake();
  }
}

// The recording on screen made again with the controls as they are now.
function remake() {
  if (shown === null) return;
  if (document.body.dataset.state === 'working') {
    redo = true;
    return;
  }
  handleFile(shown.file, shown.bytes);
}

function setUpFiles() {
  const input = $('file');
  const drop = $('drop');
  input.addEventListener('change', () => {
    if (input.files.length > 0) handleFile(input.files[0]);
    input.value = '';
  });
  // A file dropped anywhere is taken; the drop area shows where it goes.
  document.addEventListener('dragover', (event) => {
    event.preventDefault();
    drop.classList.add('over');
  });
  document.addEventListener('dragleave', (event) => {
    if (event.relatedTarget === null) drop.classList.remove('over');
  });
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    const file = event.dataTransfer?.files[0];
    if (file) handleFile(file);
  });
}

// --- live ---------------------------------------------------------------------

// --- the controls ---------------------------------------------------------------

const signed = (v, unit) => `${v > 0 ? '+' : v < 0 ? '−' : ''}${Math.abs(v)}${unit}`;

// Each control's value in words; the live node follows them at once, a
// recording once a control is let go (its change event).
function showControls() {
  const semitones = Number(pitch.value);
  const name = semitones === 0 ? 'library pitch' : `${semitones > 0 ? '+' : '−'}${plural(Math.abs(semitones), 'semitone', 'semitones')}`;
  const hz = live && quorbel ? ` · ${Math.round(live.context.sampleRate / quorbel.pitchPeriod(semitones))} Hz` : '';
  $('pitch-value').textContent = name + hz;
  $('pitch-reset').disabled = semitones === 0;
  const share = Math.round(Number(mix.value) * 100);
  $('mix-value').textContent = share === 100 ? 'robot only' : share === 0 ? 'original only' : `${share} % robot, ${100 - share} % original`;
  $('mix-reset').disabled = share === 100;
  $('gain-value').textContent = signed(Number(gain.value), ' dB');
  $('gain-reset').disabled = Number(gain.value) === 0;
  $('level-value').textContent =
    level.value === 'auto' ? 'the recording\'s loudness, peaks below −1 dBFS' : 'the effect\'s own level, held at full scale';
  $('channel-value').textContent =
    channel.value === 'mix' ? 'the mean of a stereo recording\'s two channels' : `the ${channel.value} channel of a stereo recording`;
  if (live) live.node.setControls(controls());
}

function setUpControls() {
  for (const control of [pitch, mix, gain, level, channel]) {
    control.addEventListener('input', showControls);
    control.addEventListener('change', remake);
  }
  for (const [control, value] of [[pitch, '0'], [mix, '1'], [gain, '0']]) {
    $(`${control.id}-reset`).addEventListener('click', () => {
      control.value = value;
      showControls();
      remake();
      control.focus();
    });
  }
  showControls();
}

// --- live ---------------------------------------------------------------------

// RMS to the meters' 0..1: -60 dB full scale to 0 dB.
const meterValue = (rms) => Math.max(0, Math.min(1, (20 * Math.log10(rms + 1e-9) + 60) / 60));

// While the microphone is asked for, the button stays enabled, so that it
// keeps the keyboard's focus; presses meanwhile are ignored.
let starting = false;

function setStarting(on) {
  starting = on;
  liveButton.setAttribute('aria-busy', String(on));
  liveButton.setAttribute('aria-disabled', String(on));
}

async function startLive() {
  setStarting(true);
  say(liveStatus, 'Asking for the microphone…');
  let media;
  try {
    media = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
    });
  } catch (error) {
    const why = error.name === 'NotAllowedError' ? 'permission was not given.' : error.name === 'NotFoundError' ? 'there is none.' : error.message;
    say(liveStatus, `No microphone: ${why}`, true);
    setStarting(false);
    return;
  }
  const context = new AudioContext();
  try {
    const node = await createRobotNode(context, { quorbel, ...controls(), levels: true });
    const analyser = new AnalyserNode(context, { fftSize: 1024, smoothingTimeConstant: 0 });
    context.createMediaStreamSource(media).connect(node);
    node.connect(analyser);
    node.connect(context.destination);
    node.onlevels = ({ input, output }) => {
      $('input-level').value = meterValue(input);
      $('robot-level').value = meterValue(output);
    };
    await context.resume();
    $('live-spectrogram').hidden = false;
    live = { context, media, node, stopDrawing: runLiveSpectrogram($('live-spectrogram'), analyser) };
  } catch (error) {
    media.getTracks().forEach((track) => track.stop());
    context.close();
    say(liveStatus, `The live robot could not start: ${error.message}`, true);
    setStarting(false);
    return;
  }
  liveButton.textContent = 'Stop the microphone';
  liveButton.setAttribute('aria-pressed', 'true');
  setStarting(false);
  document.body.dataset.live = 'on';
  say(liveStatus, `Listening at ${live.context.sampleRate} Hz.`);
  showControls();
}

function stopLive() {
  const { context, media, node, stopDrawing } = live;
  live = null;
  stopDrawing();
  node.port.postMessage({ type: 'stop' });
  media.getTracks().forEach((track) => track.stop());
  context.close();
  $('input-level').value = 0;
  $('robot-level').value = 0;
  liveButton.textContent = 'Start the microphone';
  liveButton.setAttribute('aria-pressed', 'false');
  document.body.dataset.live = 'off';
  say(liveStatus, 'Stopped.');
  showControls();
}

function setUpLive() {
  liveButton.addEventListener('click', () => {
    if (starting) return;
    if (live) stopLive();
    else startLive();
  });
}

// --- start --------------------------------------------------------------------

setUpFiles();
setUpControls();
setUpLive();
try {
  quorbel = await loadQuorbel();
  say(fileStatus, 'Ready: choose or drop a recording.');
  liveButton.disabled = false;
  setState('ready');
} catch (error) {
  say(fileStatus, `The robot could not be loaded: ${error.message}`, true);
  setState('error');
}
