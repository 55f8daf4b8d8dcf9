// SPDX-License-Identifier: MIT
// The canonical WAVE output frame by frame (wave_writer.h).
#include "wave/wave_writer.h"

#include <cerrno>
#include <cstring>

#include "wave/fd_io.h"
#include "wave/le_bytes.h"
#include "wave/wav_header.h"

namespace quorbel {
namespace {

// Sends samples to a descriptor behind a provisional header and counts the frames, so that the
// true sizes can be filled in afterwards. StartWaveWriter must come first, since the other calls
// use the descriptor and channel count it stores. The header is rewritten with a positional write,
// which leaves the descriptor's offset after the last sample.
constexpr uint64_t MAX_WAVE_DATA = 0xFFFFFFFFu - 36;  // the RIFF size, data + 36, has 32 bits

bool WriteFailed(std::string *error) {
    *error = std::strerror(errno);
    return false;
}

WavInfo WaveInfo(const WaveWriter *w, uint64_t dataBytes) {
    WavInfo info;
    info.channels = uint16_t(w->channels);
    info.sampleRate = int32_t(w->rate);
    info.dataSize = uint32_t(dataBytes);
    // Needs a nonzero channel count. BuildWavHeader sizes the data from this rounded count, so
    // 0xFFFFFFFF bytes in 2 channels become 0xFFFFFFFC in the header.
    info.frameCount = uint32_t(dataBytes / 2 / w->channels);
    return info;
}

}  // namespace

bool StartWaveWriter(WaveWriter *w, int fd, bool seekable, int64_t start, uint32_t channels, uint32_t rate,
                     std::string *error) {
    w->fd = fd;
    w->seekable = seekable;
    w->start = start;
    w->channels = channels;
    w->rate = rate;
    // The header of a stream of unknown length; a file's is rewritten at
    // the end with the true sizes.
    uint8_t header[WAV_HEADER_SIZE];
    BuildWavHeader(WaveInfo(w, 0xFFFFFFFFu), header);
    return WriteAll(fd, header, sizeof header) || WriteFailed(error);
}

bool WriteWaveFrames(WaveWriter *w, const int16_t *samples, size_t frames, std::string *error) {
    // Includes this call's frames and is checked before any write, so a refusal leaves the output
    // and the count as they were.
    const uint64_t total = (w->frames + frames) * 2 * w->channels;
    if (total > MAX_WAVE_DATA) {
        *error = "it would hold " + std::to_string(total) + " or more bytes of samples; a WAVE file holds less than 4 GiB (" +
                 std::to_string(MAX_WAVE_DATA) + " bytes)";
        // Cleared last, as building the message could change errno.
        errno = 0;
        return false;
    }
    const size_t count = frames * w->channels;
    w->bytes.resize(2 * count);
    for (size_t i = 0; i < count; ++i) PutLe16(&w->bytes[2 * i], uint16_t(samples[i]));
    if (!WriteAll(w->fd, w->bytes.data(), w->bytes.size())) return WriteFailed(error);
    // Counted only once all the bytes are written, as the final header is sized from this total.
    w->frames += frames;
    return true;
}

bool FinishWaveWriter(WaveWriter *w, std::string *error) {
    if (!w->seekable) return true;
    uint8_t header[WAV_HEADER_SIZE];
    BuildWavHeader(WaveInfo(w, w->frames * 2 * w->channels), header);
    if (!WriteAllAt(w->fd, header, sizeof header, uint64_t(w->start))) return WriteFailed(error);
    return true;
}

}  // namespace quorbel
