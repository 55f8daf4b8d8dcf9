// SPDX-License-Identifier: MIT
// What a recording's container says about its first audio stream: the
// sample rate and channel count it is stored at (what ffprobe reports for
// it), so that the browser decodes it at that rate rather than resampling
// it, and the format and codec, to name them.  Plain functions over bytes;
// each reads only the structure of its own container (MP4's boxes,
// Matroska's elements, Ogg's first page, WAVE's chunks), never a sync word
// found somewhere in the data of another.
//
//   storedAudio(bytes) -> { format, codec, sampleRate, channels } or null
//
// sampleRate and channels are null where the container does not say them.

const text = (bytes, at, length) => String.fromCharCode(...bytes.subarray(at, at + length));
const le16 = (b, at) => b[at] | (b[at + 1] << 8);
const le32 = (b, at) => (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;
const be16 = (b, at) => (b[at] << 8) | b[at + 1];
const be32 = (b, at) => ((b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]) >>> 0;

const found = (format, codec, sampleRate, channels) => ({
  format,
  codec,
  sampleRate: sampleRate > 0 ? sampleRate : null,
  channels: channels > 0 ? channels : null,
});

// --- WAVE -----------------------------------------------------------------------

const WAVE_CODECS = { 1: 'PCM', 2: 'MS ADPCM', 3: 'float', 6: 'A-law', 7: 'µ-law', 0x11: 'IMA ADPCM', 0x55: 'MP3', 0xfffe: 'extensible' };

function wave(bytes) {
  for (let at = 12; at + 8 <= bytes.length; ) {
    const size = le32(bytes, at + 4);
    // "fmt ": format tag (2), channels (2), sample rate (4), ...
    if (text(bytes, at, 4) === 'fmt ' && at + 16 <= bytes.length) {
      const tag = le16(bytes, at + 8);
      return found('WAVE', WAVE_CODECS[tag] ?? `format 0x${tag.toString(16)}`, le32(bytes, at + 12), le16(bytes, at + 10));
    }
    at += 8 + size + (size & 1);
  }
  return found('WAVE', null, 0, 0);
}

// --- FLAC, and Ogg's first page -----------------------------------------------------

// STREAMINFO at `at`: min and max block size (2 + 2), min and max frame
// size (3 + 3), then 20 bits of sample rate and 3 bits of channels - 1.
function streamInfo(bytes, at, format) {
  const p = at + 10;
  if (p + 3 > bytes.length) return found(format, 'FLAC', 0, 0);
  return found(format, 'FLAC', (bytes[p] << 12) | (bytes[p + 1] << 4) | (bytes[p + 2] >> 4), ((bytes[p + 2] >> 1) & 7) + 1);
}

function ogg(bytes) {
  // The first page holds the identification header of the first stream:
  // 27 bytes of page header, the segment table, then the packet.
  if (bytes.length < 28) return found('Ogg', null, 0, 0);
  const packet = 27 + bytes[26];
  if (text(bytes, packet, 7) === '\x01vorbis') return found('Ogg', 'Vorbis', le32(bytes, packet + 12), bytes[packet + 11]);
  if (text(bytes, packet, 8) === 'OpusHead') return found('Ogg', 'Opus', 48000, bytes[packet + 9]); // Opus always decodes at 48 kHz
  if (text(bytes, packet, 5) === '\x7fFLAC' && text(bytes, packet + 9, 4) === 'fLaC') return streamInfo(bytes, packet + 17, 'Ogg');
  return found('Ogg', null, 0, 0);
}

// --- MP3 and ADTS: frames from the first byte (after an ID3v2 tag) -----------------

const MPEG_RATES = { 3: [44100, 48000, 32000], 2: [22050, 24000, 16000], 0: [11025, 12000, 8000] };
const ADTS_RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350];
// Kilobits a second of layer III, by [MPEG-1][index].
const LAYER3_KBPS = [
  [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160],
  [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320],
];

function afterId3(bytes) {
  // ID3v2: a 10-byte header and a 28-bit "synchsafe" size.
  if (bytes.length >= 10 && text(bytes, 0, 3) === 'ID3') return 10 + ((bytes[6] << 21) | (bytes[7] << 14) | (bytes[8] << 7) | bytes[9]);
  return 0;
}

// An ADTS header at `at`: 12 sync bits, the MPEG version, layer 0; then the
// profile (2 bits), the rate's index (4), a private bit, the channel
// configuration (3), and 13 bits of frame length.
function adtsFrame(bytes, at) {
  if (at + 7 > bytes.length || bytes[at] !== 0xff || (bytes[at + 1] & 0xf6) !== 0xf0) return null;
  const index = (bytes[at + 2] >> 2) & 15;
  const length = ((bytes[at + 3] & 3) << 11) | (bytes[at + 4] << 3) | (bytes[at + 5] >> 5);
  if (index >= ADTS_RATES.length || length < 7) return null;
  return { rate: ADTS_RATES[index], channels: ((bytes[at + 2] & 1) << 2) | (bytes[at + 3] >> 6), length };
}

// An MPEG audio frame header at `at`: 11 sync bits, the version (2 bits),
// the layer (2), a protection bit, the bit rate's index (4), the rate's
// index (2), padding, a private bit, the channel mode (2: 3 is mono).
function mpegFrame(bytes, at) {
  if (at + 4 > bytes.length || bytes[at] !== 0xff || (bytes[at + 1] & 0xe0) !== 0xe0) return null;
  const version = (bytes[at + 1] >> 3) & 3;
  const layer = (bytes[at + 1] >> 1) & 3;
  const bitrate = bytes[at + 2] >> 4;
  const index = (bytes[at + 2] >> 2) & 3;
  if (version === 1 || layer === 0 || index === 3 || bitrate === 15) return null;
  const rate = MPEG_RATES[version][index];
  let length = 0; // unknown: a free bit rate, or another layer
  if (layer === 1 && bitrate > 0) {
    const mpeg1 = version === 3;
    length = Math.floor(((mpeg1 ? 144 : 72) * 1000 * LAYER3_KBPS[mpeg1 ? 1 : 0][bitrate]) / rate) + ((bytes[at + 2] >> 1) & 1);
  }
  return { rate, channels: bytes[at + 3] >> 6 === 3 ? 1 : 2, length };
}

// A frame whose successor, where the bytes reach it, starts with a frame too.
function confirmed(bytes, at, read) {
  const frame = read(bytes, at);
  if (frame === null) return null;
  if (frame.length > 0 && at + frame.length + 4 <= bytes.length && read(bytes, at + frame.length) === null) return null;
  return frame;
}

function adts(bytes) {
  const frame = confirmed(bytes, afterId3(bytes), adtsFrame);
  return frame && found('ADTS', 'AAC', frame.rate, frame.channels);
}

function mp3(bytes) {
  // The first frame within 64 KiB of the start (some files have junk first).
  const start = afterId3(bytes);
  for (let at = start, end = Math.min(bytes.length - 3, start + 65536); at < end; at++) {
    const frame = confirmed(bytes, at, mpegFrame);
    if (frame) return found('MP3', 'MP3', frame.rate, frame.channels);
  }
  return null;
}

// --- MP4, M4A, MOV: the boxes of the first sound track ---------------------------

// The boxes within [from, to): { type, start, end } each, `start` at the
// payload.  A size of 1 is a 64-bit size; 0 runs to `to`.
function boxes(bytes, from, to) {
  const list = [];
  for (let at = from; at + 8 <= to; ) {
    let size = be32(bytes, at);
    let header = 8;
    if (size === 1) {
      if (at + 16 > to) break;
      size = be32(bytes, at + 8) * 2 ** 32 + be32(bytes, at + 12);
      header = 16;
    } else if (size === 0) {
      size = to - at;
    }
    if (size < header) break;
    list.push({ type: text(bytes, at + 4, 4), start: at + header, end: Math.min(at + size, to) });
    at += size;
  }
  return list;
}

const child = (bytes, box, type) => (box ? boxes(bytes, box.start, box.end).find((b) => b.type === type) : undefined);
const path = (bytes, box, ...types) => types.reduce((b, type) => child(bytes, b, type), box);

const MP4_TOP = new Set(['ftyp', 'moov', 'mdat', 'free', 'skip', 'wide', 'pnot', 'uuid', 'styp']);

function isMp4(bytes) {
  return bytes.length >= 8 && MP4_TOP.has(text(bytes, 4, 4));
}

// An MPEG-4 descriptor's tag and length at `at` (the length in up to four
// bytes of 7 bits): { tag, start, end }.
function descriptor(bytes, at, to) {
  if (at >= to) return null;
  const tag = bytes[at++];
  let length = 0;
  for (let i = 0; i < 4 && at < to; i++) {
    const b = bytes[at++];
    length = (length << 7) | (b & 0x7f);
    if (!(b & 0x80)) break;
  }
  return { tag, start: at, end: Math.min(at + length, to) };
}

// The AudioSpecificConfig of an esds box: the output rate and channels of
// its AAC (with SBR, the extension's rate), or null.
function aacConfig(bytes, esds) {
  // esds: version and flags (4), then ES_Descriptor (tag 3): ES_ID (2) and
  // flags (1) that say what follows; DecoderConfigDescriptor (tag 4): 13
  // bytes; DecoderSpecificInfo (tag 5): the AudioSpecificConfig's bits.
  const es = descriptor(bytes, esds.start + 4, esds.end);
  if (!es || es.tag !== 3) return null;
  const flags = bytes[es.start + 2];
  let at = es.start + 3;
  if (flags & 0x80) at += 2; // the stream it depends on
  if (flags & 0x40) at += 1 + bytes[at]; // a URL
  if (flags & 0x20) at += 2; // the OCR stream
  const config = descriptor(bytes, at, es.end);
  if (!config || config.tag !== 4) return null;
  // The object type: 0x40 and 0x66..0x68 are AAC, 0x69 and 0x6b MP3.
  const objectType = bytes[config.start];
  if (objectType === 0x69 || objectType === 0x6b) return { codec: 'MP3', sampleRate: 0, channels: 0 };
  const info = descriptor(bytes, config.start + 13, config.end);
  if (!info || info.tag !== 5) return null;
  return { codec: 'AAC', ...audioSpecificConfig(bytes, info.start, info.end) };
}

function audioSpecificConfig(bytes, from, to) {
  let bit = from * 8;
  const read = (n) => {
    let v = 0;
    for (let i = 0; i < n; i++, bit++) v = v * 2 + (bit >> 3 < to ? (bytes[bit >> 3] >> (7 - (bit & 7))) & 1 : 0);
    return v;
  };
  const objectType = () => {
    const t = read(5);
    return t === 31 ? 32 + read(6) : t;
  };
  const rate = () => {
    const index = read(4);
    return index === 15 ? read(24) : (ADTS_RATES[index] ?? 0);
  };
  const type = objectType();
  let sampleRate = rate();
  let channels = read(4);
  if (type === 5 || type === 29) {
    // Explicit SBR (HE-AAC), and parametric stereo: the decoder's own rate.
    sampleRate = rate();
    if (type === 29 && channels === 1) channels = 2;
  }
  return { sampleRate, channels };
}

function mp4SampleEntry(bytes, entry, timescale, format) {
  // An audio sample entry: reserved (6), data reference (2), version (2),
  // revision (2), vendor (4), channels (2), sample size (2), compression
  // (2), packet size (2), rate as 16.16 (4); QuickTime's version 1 adds 16
  // bytes; version 2 is another layout: after the vendor, five fixed fields
  // (16 bytes), the rate as a float64, channels (4), and five more (20).
  const p = entry.start;
  const version = be16(bytes, p + 8);
  let channels = be16(bytes, p + 16);
  let sampleRate = be16(bytes, p + 24);
  let children = p + 28;
  if (version === 1) children += 16;
  if (version === 2) {
    sampleRate = Math.round(new DataView(bytes.buffer, bytes.byteOffset).getFloat64(p + 32));
    channels = be32(bytes, p + 40);
    children = p + 64;
  } else if (timescale > 65535) {
    sampleRate = timescale; // more than the 16.16 field holds
  }
  if (!(sampleRate > 0)) sampleRate = timescale;
  const codec = entry.type;
  // The codec's own configuration, where it says more (in QuickTime, it
  // may sit in a "wave" box).
  const inner = boxes(bytes, children, entry.end);
  const wave = inner.find((b) => b.type === 'wave');
  const all = wave ? inner.concat(boxes(bytes, wave.start, wave.end)) : inner;
  const box = (type) => all.find((b) => b.type === type);
  if (codec === 'mp4a' && box('esds')) {
    const aac = aacConfig(bytes, box('esds'));
    if (aac) return found(format, aac.codec, aac.sampleRate || sampleRate, aac.channels || channels);
  }
  if (codec === 'alac' && box('alac')) {
    // version and flags (4), then ALACSpecificConfig: frame length (4),
    // version, bit depth, pb, mb, kb, channels (1 each), max run (2), max
    // frame bytes (4), average bit rate (4), sample rate (4).
    const a = box('alac').start + 4;
    return found(format, 'ALAC', be32(bytes, a + 20), bytes[a + 9]);
  }
  if (codec === 'Opus') return found(format, 'Opus', 48000, box('dOps') ? bytes[box('dOps').start + 1] : channels);
  if (codec === 'fLaC' && box('dfLa')) return streamInfo(bytes, box('dfLa').start + 8, format);
  const names = { mp4a: 'AAC', 'ac-3': 'AC-3', 'ec-3': 'E-AC-3', '.mp3': 'MP3', sowt: 'PCM', twos: 'PCM', lpcm: 'PCM', ipcm: 'PCM', fpcm: 'PCM' };
  return found(format, names[codec] ?? codec.trim(), sampleRate, channels);
}

function mp4(bytes) {
  const top = boxes(bytes, 0, bytes.length);
  // ftyp: the major brand; QuickTime's is "qt  ".
  const ftyp = top.find((b) => b.type === 'ftyp');
  const format = ftyp && text(bytes, ftyp.start, 4) === 'qt  ' ? 'MOV' : 'MP4';
  const moov = top.find((b) => b.type === 'moov');
  for (const trak of moov ? boxes(bytes, moov.start, moov.end).filter((b) => b.type === 'trak') : []) {
    const mdia = child(bytes, trak, 'mdia');
    const hdlr = child(bytes, mdia, 'hdlr');
    // hdlr: version and flags (4), pre-defined (4), the handler type.
    if (!hdlr || text(bytes, hdlr.start + 8, 4) !== 'soun') continue;
    // mdhd: version and flags (4), two times of 4 bytes (8 in version 1), the timescale.
    const mdhd = child(bytes, mdia, 'mdhd');
    const timescale = mdhd ? be32(bytes, mdhd.start + (bytes[mdhd.start] === 1 ? 20 : 12)) : 0;
    // stsd: version and flags (4), entry count (4), the entries.
    const stsd = path(bytes, mdia, 'minf', 'stbl', 'stsd');
    const entry = stsd && boxes(bytes, stsd.start + 8, stsd.end)[0];
    return entry ? mp4SampleEntry(bytes, entry, timescale, format) : found(format, null, timescale, 0);
  }
  return found(format, null, 0, 0);
}

// --- Matroska and WebM: the first audio track's element --------------------------

const EBML = 0x1a45dfa3;
const SEGMENT = 0x18538067;
const TRACKS = 0x1654ae6b;
const TRACK_ENTRY = 0xae;
const TRACK_TYPE = 0x83;
const CODEC_ID = 0x86;
const AUDIO = 0xe1;
const SAMPLING_FREQUENCY = 0xb5;
const OUTPUT_SAMPLING_FREQUENCY = 0x78b5;
const CHANNELS = 0x9f;
const CLUSTER = 0x1f43b675;
const DOC_TYPE = 0x4282;

// A variable-length integer at `at`: its leading zeros say its length.
// { value, length }, value null for "unknown" (all ones) as a size.
function vint(bytes, at, keepMarker) {
  const first = bytes[at];
  if (first === undefined || first === 0) return null;
  let length = 1;
  while (!(first & (0x80 >> (length - 1)))) length++;
  if (at + length > bytes.length) return null;
  let value = keepMarker ? first : first & (0xff >> length);
  let allOnes = value === 0xff >> length;
  for (let i = 1; i < length; i++) {
    value = value * 256 + bytes[at + i];
    allOnes = allOnes && bytes[at + i] === 0xff;
  }
  return { value: !keepMarker && allOnes ? null : value, length };
}

// The elements within [from, to): { id, start, end } each; an element of
// unknown size runs to `to`.
function elements(bytes, from, to) {
  const list = [];
  for (let at = from; at < to; ) {
    const id = vint(bytes, at, true);
    const size = id && vint(bytes, at + id.length, false);
    if (!size) break;
    const start = at + id.length + size.length;
    const end = size.value === null ? to : Math.min(start + size.value, to);
    list.push({ id: id.value, start, end });
    if (size.value === null) break;
    at = end;
  }
  return list;
}

function uint(bytes, e) {
  let v = 0;
  for (let at = e.start; at < e.end; at++) v = v * 256 + bytes[at];
  return v;
}

function float(bytes, e) {
  const view = new DataView(bytes.buffer, bytes.byteOffset);
  if (e.end - e.start === 4) return view.getFloat32(e.start);
  if (e.end - e.start === 8) return view.getFloat64(e.start);
  return 0;
}

const MATROSKA_CODECS = { A_AAC: 'AAC', A_OPUS: 'Opus', A_VORBIS: 'Vorbis', A_FLAC: 'FLAC', A_MPEG: 'MP3', A_AC3: 'AC-3', A_PCM: 'PCM' };

function matroska(bytes) {
  const top = elements(bytes, 0, bytes.length);
  const header = top.find((e) => e.id === EBML);
  const docType = header && elements(bytes, header.start, header.end).find((e) => e.id === DOC_TYPE);
  const format = docType && text(bytes, docType.start, docType.end - docType.start) === 'webm' ? 'WebM' : 'Matroska';
  const segment = top.find((e) => e.id === SEGMENT);
  if (!segment) return found(format, null, 0, 0);
  // The segment's children up to its first cluster of unknown size (a live
  // stream's); known clusters are stepped over.
  for (const tracks of elements(bytes, segment.start, segment.end).filter((e) => e.id === TRACKS)) {
    for (const entry of elements(bytes, tracks.start, tracks.end).filter((e) => e.id === TRACK_ENTRY)) {
      const fields = elements(bytes, entry.start, entry.end);
      const type = fields.find((e) => e.id === TRACK_TYPE);
      if (!type || uint(bytes, type) !== 2) continue; // 2: audio
      const id = fields.find((e) => e.id === CODEC_ID);
      const codecId = id ? text(bytes, id.start, id.end - id.start).replace(/\0+$/, '') : '';
      const codec = MATROSKA_CODECS[codecId.split('/')[0]] ?? (codecId || null);
      const audio = fields.find((e) => e.id === AUDIO);
      const settings = audio ? elements(bytes, audio.start, audio.end) : [];
      const get = (wanted, read) => {
        const e = settings.find((s) => s.id === wanted);
        return e ? read(bytes, e) : 0;
      };
      const channels = get(CHANNELS, uint) || 1; // Matroska's default
      // Opus always decodes at 48 kHz; otherwise the output rate (SBR's)
      // where it is given, then the rate, whose default is 8000.
      const rate = codec === 'Opus' ? 48000 : get(OUTPUT_SAMPLING_FREQUENCY, float) || get(SAMPLING_FREQUENCY, float) || 8000;
      return found(format, codec, Math.round(rate), channels);
    }
  }
  return found(format, null, 0, 0);
}

// --- all of them --------------------------------------------------------------------

/** What the container says of its first audio stream, or null when the bytes are none of these formats. */
export function storedAudio(bytes) {
  if (bytes.length >= 12 && text(bytes, 0, 4) === 'RIFF' && text(bytes, 8, 4) === 'WAVE') return wave(bytes);
  if (text(bytes, 0, 4) === 'fLaC') return streamInfo(bytes, 8, 'FLAC');
  if (text(bytes, 0, 4) === 'OggS') return ogg(bytes);
  if (bytes.length >= 4 && be32(bytes, 0) === EBML) return matroska(bytes);
  if (isMp4(bytes)) return mp4(bytes);
  return adts(bytes) ?? mp3(bytes);
}

/** The sample rate the file stores, or null. */
export function storedSampleRate(bytes) {
  return storedAudio(bytes)?.sampleRate ?? null;
}
