/* SPDX-License-Identifier: MIT */
// The canonical 44-byte WAVE header: what the effect reads of its input,
// what it writes for its output, and the two console reports.
//
// The input is never walked chunk by chunk: three fields are taken from
// fixed offsets of the canonical layout (a 16-byte "fmt " chunk directly
// followed by "data"), and the samples are taken to start at byte 44.
#ifndef QUORBEL_WAVE_WAV_HEADER_H
#define QUORBEL_WAVE_WAV_HEADER_H

#include <cstdint>
#include <cstdio>

namespace quorbel {

constexpr int WAV_HEADER_SIZE = 44;       // samples start here
constexpr int WAV_CHANNELS_OFFSET = 22;   // 2 bytes
constexpr int WAV_RATE_OFFSET = 24;       // 4 bytes
constexpr int WAV_DATA_SIZE_OFFSET = 40;  // 4 bytes

// The most silence, in bytes, that pads a short input of single-word
// frames to its declared size (the sample loop's padding, the tool's
// rewritten copies): a header that declares more than this past what the
// input holds (48 bytes declaring 2.47 GB) gets what the input holds and no
// padding, rather than gigabytes of zeros.
constexpr uint64_t PAD_BYTES_MAX = uint64_t(1) << 30;

struct WavInfo {
    uint16_t channels;    // offset 22
    int32_t sampleRate;   // offset 24
    uint32_t dataSize;    // offset 40, in bytes
    uint32_t frameCount;  // N = (dataSize / 2) / channels, rounded down
};

// header: [0..43] the first 44 bytes of the input.  Fills *info; returns
// false (and leaves frameCount 0) when the channel count is 0.
bool ParseWavInfo(const uint8_t header[WAV_HEADER_SIZE], WavInfo *info);

// out: [0..43] the canonical 16-bit PCM header for `info`.  The sizes are
// 32-bit unsigned products that wrap, as the RIFF fields do.
void BuildWavHeader(const WavInfo &info, uint8_t out[WAV_HEADER_SIZE]);

// Reads the first 44 bytes of `input` and parses them.  Returns false when
// they cannot be read or the channel count is 0.  Prints nothing; the input
// report is PrintInputReport.
bool ReadWavInfo(FILE *input, WavInfo *info);

// Writes the 44-byte output header for `info`; returns false if the write
// fails.  Prints nothing; the output report is PrintOutputReport.
bool WriteWavHeader(FILE *output, const WavInfo &info);

// Room for either report text with its terminator (the longest, an output
// report with 65535 channels, a rate of -2^31 and 10 digits of samples, is
// 105 bytes).
constexpr int WAV_REPORT_CAPACITY = 128;

// out: [0..WAV_REPORT_CAPACITY-1] the input or output report text,
// zero-terminated.  Returns its length in bytes.
int FormatInputReport(const WavInfo &info, char out[WAV_REPORT_CAPACITY]);
int FormatOutputReport(const WavInfo &info, char out[WAV_REPORT_CAPACITY]);
// The input or output report of a stream of unknown length, whose header
// holds no true frame count: its last line says so in place of a count.
int FormatStreamReport(const WavInfo &info, bool outputReport, char out[WAV_REPORT_CAPACITY]);

// The console reports, each written with one stdio call so that it stays
// whole when several calls print at once.
void PrintInputReport(const WavInfo &info);
void PrintOutputReport(const WavInfo &info);

}  // namespace quorbel

#endif  // QUORBEL_WAVE_WAV_HEADER_H
