/* SPDX-License-Identifier: MIT */
// The effect's canonical 16-bit PCM WAVE output written on a descriptor
// frame by frame, for a sink that is handed frames (the decoded input's
// .wav output): the header of a stream of unknown length first, the true
// sizes rewritten at the end where the output can be rewritten.
#ifndef QUORBEL_WAVE_WAVE_WRITER_H
#define QUORBEL_WAVE_WAVE_WRITER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorbel {

struct WaveWriter {
    int fd = -1;
    bool seekable = false;  // the header may be rewritten at `start`
    int64_t start = 0;      // the output's first byte in fd
    uint32_t channels = 0;
    uint32_t rate = 0;
    uint64_t frames = 0;         // taken so far
    std::vector<uint8_t> bytes;  // the little-endian words on their way out
};

// Each call returns false on a failure with its line in *error and errno
// the failed write's (0: a length a WAVE file cannot hold).

// Writes the header of a stream of unknown length for `channels` and
// `rate` on `fd`, from its current offset.
bool StartWaveWriter(WaveWriter *writer, int fd, bool seekable, int64_t start, uint32_t channels, uint32_t rate,
                     std::string *error);

// Writes `frames` interleaved 16-bit frames; 4 GiB of samples or more are
// refused.
bool WriteWaveFrames(WaveWriter *writer, const int16_t *samples, size_t frames, std::string *error);

// Rewrites the header with the true sizes where the output is seekable.
bool FinishWaveWriter(WaveWriter *writer, std::string *error);

}  // namespace quorbel

#endif  // QUORBEL_WAVE_WAVE_WRITER_H
