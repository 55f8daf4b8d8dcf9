// SPDX-License-Identifier: MIT
#include "wave/wav_header.h"

#include "wave/le_bytes.h"

namespace quorbel {

// Converts between the fixed 44-byte header and a WavInfo, and words the console reports. The
// conversions work on plain byte arrays; the FILE functions add one read or write around them, and
// the Print functions send the Format functions' text to stdout. Parsing takes three fields and
// derives the frame count, while building goes the other way and derives its sizes from the frame
// count.
static void PutTag(uint8_t *p, const char *tag, int length) {
    for (int i = 0; i < length; ++i) p[i] = uint8_t(tag[i]);
}

bool ParseWavInfo(const uint8_t header[WAV_HEADER_SIZE], WavInfo *info) {
    info->channels = uint16_t(GetLe16(header + WAV_CHANNELS_OFFSET));
    info->sampleRate = int32_t(GetLe32(header + WAV_RATE_OFFSET));
    info->dataSize = GetLe32(header + WAV_DATA_SIZE_OFFSET);
    // Set before the channel check, so a header with 0 channels leaves a defined count and never
    // reaches the division.
    info->frameCount = 0;
    if (info->channels == 0) return false;
    // Both divisions round down: 11 bytes in 2 channels are 5 words, then 2 frames.
    info->frameCount = (info->dataSize / 2u) / info->channels;
    return true;
}

void BuildWavHeader(const WavInfo &info, uint8_t out[WAV_HEADER_SIZE]) {
    // All products in 32-bit unsigned arithmetic; they wrap like the fields.
    const uint32_t channels = info.channels;
    // Taken from frameCount, not from info.dataSize, so the header declares whole frames whatever
    // dataSize holds.
    const uint32_t dataBytes = channels * info.frameCount * 2u;
    PutTag(out + 0, "RIFF", 4);
    PutLe32(out + 4, dataBytes + 36u);  // "WAVE" + fmt chunk (8 + 16) + data chunk header (8)
    PutTag(out + 8, "WAVEfmt ", 8);
    PutLe32(out + 16, 16u);            // size of the fmt chunk
    PutLe16(out + 20, 1u);             // PCM
    PutLe16(out + 22, channels);
    PutLe32(out + 24, uint32_t(info.sampleRate));
    PutLe32(out + 28, channels * uint32_t(info.sampleRate) * 2u);  // byte rate
    PutLe16(out + 32, channels * 2u);  // block alignment, kept to 16 bits
    PutLe16(out + 34, 16u);            // bits per sample
    PutTag(out + 36, "data", 4);
    PutLe32(out + 40, dataBytes);
}

bool ReadWavInfo(FILE *input, WavInfo *info) {
    uint8_t header[WAV_HEADER_SIZE];
    // Makes the result independent of the current position and leaves the stream at the first
    // sample after the read. An input that cannot seek fails here.
    if (std::fseek(input, 0, SEEK_SET) != 0) return false;
    if (std::fread(header, 1, sizeof header, input) != sizeof header) return false;
    return ParseWavInfo(header, info);
}

bool WriteWavHeader(FILE *output, const WavInfo &info) {
    uint8_t header[WAV_HEADER_SIZE];
    BuildWavHeader(info, header);
    // Written at the current position without a seek, so the caller must be at the output's start.
    return std::fwrite(header, 1, sizeof header, output) == sizeof header;
}

int FormatInputReport(const WavInfo &info, char out[WAV_REPORT_CAPACITY]) {
    return std::snprintf(out, WAV_REPORT_CAPACITY,
                         "Wave data is\n"
                         "Channel       = %d ch\n"
                         "Sample rate   = %d Hz \n"
                         "Sample number = %u\n",
                         int(info.channels), int(info.sampleRate), unsigned(info.frameCount));
}

int FormatOutputReport(const WavInfo &info, char out[WAV_REPORT_CAPACITY]) {
    const uint32_t channels = info.channels;
    // Goes through the same wrapping product as BuildWavHeader, so the report agrees with the
    // header's data size: 2 channels and 0x40000001 frames wrap to 4 bytes, reported as 1 sample.
    // The channel count must not be 0, as it divides below.
    const uint32_t dataBytes = channels * info.frameCount * 2u;
    return std::snprintf(out, WAV_REPORT_CAPACITY,
                         "\nOutput WAVE data is\n"
                         "Channel       = %d ch\n"
                         "Sample rate   = %d Hz \n"
                         "Sample number = %u\n",
                         int(info.channels), int(info.sampleRate), unsigned(dataBytes / channels / 2u));
}

int FormatStreamReport(const WavInfo &info, bool outputReport, char out[WAV_REPORT_CAPACITY]) {
    // Leaves frameCount unread, so the caller need not set it to a meaningful value.
    return std::snprintf(out, WAV_REPORT_CAPACITY,
                         "%s"
                         "Channel       = %d ch\n"
                         "Sample rate   = %d Hz \n"
                         "Sample number = unknown (a stream)\n",
                         outputReport ? "\nOutput WAVE data is\n" : "Wave data is\n", int(info.channels),
                         int(info.sampleRate));
}

void PrintInputReport(const WavInfo &info) {
    char text[WAV_REPORT_CAPACITY];
    FormatInputReport(info, text);
    std::fputs(text, stdout);
}

void PrintOutputReport(const WavInfo &info) {
    char text[WAV_REPORT_CAPACITY];
    FormatOutputReport(info, text);
    std::fputs(text, stdout);
}

}  // namespace quorbel
