// SPDX-License-Identifier: MIT
// Spectrograms on a canvas: a whole recording at once, or a live one that
// scrolls.  Time runs left to right, frequency from 0 at the bottom to half
// the sample rate at the top, level from -100 dB to -20 dB full scale.

const FFT_SIZE = 512;
const FLOOR_DB = -100;
const RANGE_DB = 80;

// A calm ramp: the card's dark blue, through teal, to a pale yellow.
const STOPS = [
  [0.0, [16, 24, 39]],
  [0.35, [21, 72, 99]],
  [0.6, [17, 138, 128]],
  [0.82, [120, 198, 121]],
  [1.0, [246, 238, 170]],
];
const PALETTE = (() => {
  const lut = new Uint8ClampedArray(256 * 3);
  for (let i = 0; i < 256; i++) {
    const t = i / 255;
    let k = 1;
    while (STOPS[k][0] < t) k++;
    const [t0, a] = STOPS[k - 1];
    const [t1, b] = STOPS[k];
    const f = (t - t0) / (t1 - t0);
    for (let c = 0; c < 3; c++) lut[3 * i + c] = a[c] + (b[c] - a[c]) * f;
  }
  return lut;
})();

const HANN = Float32Array.from({ length: FFT_SIZE }, (_, i) => 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / FFT_SIZE));

// Twiddle factors of the FFT: e^(-2 pi i k / FFT_SIZE), k = 0 .. FFT_SIZE/2 - 1.
const COS = Float32Array.from({ length: FFT_SIZE / 2 }, (_, k) => Math.cos((-2 * Math.PI * k) / FFT_SIZE));
const SIN = Float32Array.from({ length: FFT_SIZE / 2 }, (_, k) => Math.sin((-2 * Math.PI * k) / FFT_SIZE));

// In-place radix-2 FFT of re/im, FFT_SIZE long.
function fft(re, im) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  for (let size = 2; size <= n; size <<= 1) {
    const stride = n / size;
    for (let start = 0; start < n; start += size) {
      for (let k = 0; k < size / 2; k++) {
        const wr = COS[k * stride];
        const wi = SIN[k * stride];
        const a = start + k;
        const b = a + size / 2;
        const xr = re[b] * wr - im[b] * wi;
        const xi = re[b] * wi + im[b] * wr;
        re[b] = re[a] - xr;
        im[b] = im[a] - xi;
        re[a] += xr;
        im[a] += xi;
      }
    }
  }
}

function level(db) {
  return Math.max(0, Math.min(255, Math.round(((db - FLOOR_DB) / RANGE_DB) * 255)));
}

function fitCanvas(canvas) {
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
  const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  return { width, height };
}

/** Draws the spectrogram of `samples` (floats, -1..1) over the whole canvas. */
export function drawSpectrogram(canvas, samples) {
  const { width, height } = fitCanvas(canvas);
  const g = canvas.getContext('2d');
  const image = g.createImageData(width, height);
  const re = new Float32Array(FFT_SIZE);
  const im = new Float32Array(FFT_SIZE);
  const bins = FFT_SIZE / 2;
  const column = new Uint8Array(bins);
  const scale = 2 / (FFT_SIZE * 0.5); // a full-scale sine reads 0 dB through the Hann window
  for (let x = 0; x < width; x++) {
    const centre = Math.floor(((x + 0.5) / width) * samples.length);
    for (let i = 0; i < FFT_SIZE; i++) {
      const at = centre - FFT_SIZE / 2 + i;
      re[i] = at >= 0 && at < samples.length ? samples[at] * HANN[i] : 0;
      im[i] = 0;
    }
    fft(re, im);
    for (let k = 0; k < bins; k++) column[k] = level(20 * Math.log10(Math.hypot(re[k], im[k]) * scale + 1e-12));
    for (let y = 0; y < height; y++) {
      const v = column[Math.min(bins - 1, Math.floor(((height - 1 - y) / height) * bins))];
      const p = 4 * (y * width + x);
      image.data[p] = PALETTE[3 * v];
      image.data[p + 1] = PALETTE[3 * v + 1];
      image.data[p + 2] = PALETTE[3 * v + 2];
      image.data[p + 3] = 255;
    }
  }
  g.putImageData(image, 0, 0);
}

/**
 * A live spectrogram of an AnalyserNode: one new column per animation frame
 * at the right edge.  Returns a function that stops it.
 */
export function runLiveSpectrogram(canvas, analyser) {
  const bins = new Float32Array(analyser.frequencyBinCount);
  let frame = 0;
  const step = () => {
    const { width, height } = fitCanvas(canvas);
    const g = canvas.getContext('2d');
    g.drawImage(canvas, -1, 0);
    analyser.getFloatFrequencyData(bins);
    const columnImage = g.createImageData(1, height);
    for (let y = 0; y < height; y++) {
      const v = level(bins[Math.min(bins.length - 1, Math.floor(((height - 1 - y) / height) * bins.length))]);
      columnImage.data.set([PALETTE[3 * v], PALETTE[3 * v + 1], PALETTE[3 * v + 2], 255], 4 * y);
    }
    g.putImageData(columnImage, width - 1, 0);
    frame = requestAnimationFrame(step);
  };
  frame = requestAnimationFrame(step);
  return () => cancelAnimationFrame(frame);
}
