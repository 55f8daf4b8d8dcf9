// SPDX-License-Identifier: MIT
// The table of quorbel-media.so (codecs.h): the decoding source, the
// encoding sink and the remux, built into the shared object with
// FFmpeg's libraries; its one exported symbol gives the table.
#include "media/codecs.h"

#include "media/media_stamp.h"

namespace quorbel {
namespace {

// The build stamp as an ELF note (codecs.h), in a note segment of its own:
// name and description each padded to 4 bytes.
constexpr size_t Padded4(size_t n) { return (n + 3) / 4 * 4; }
struct StampNote {
    uint32_t nameSize, stampSize, type;
    char name[Padded4(sizeof MEDIA_NOTE_NAME)];
    char stamp[Padded4(sizeof QUORBEL_MEDIA_STAMP)];
};
__attribute__((section(".note.quorbel"), used, aligned(4))) const StampNote STAMP_NOTE = {
    sizeof MEDIA_NOTE_NAME, sizeof QUORBEL_MEDIA_STAMP, MEDIA_NOTE_TYPE, "Quorbel", QUORBEL_MEDIA_STAMP};

constexpr MediaCodecs TABLE = {
    sizeof(MediaCodecs), QUORBEL_MEDIA_STAMP,
    OpenFrameSource,     OpenWaveStreamSource,
    ReadSourceFrames,    SourceError,
    SourceErrno,         SourceDeclaredFrames,
    SourceFitsWave,      SourceWarning,
    SourceFrames,        SourceRemux,
    StopFrameSource,     CloseFrameSource,
    SilenceMediaLog,     MediaErrorText,
    OpenFrameSink,       WriteSinkFrames,
    FinishFrameSink,     SinkError,
    SinkErrno,           CloseFrameSink,
};

}  // namespace
}  // namespace quorbel

extern "C" __attribute__((visibility("default"))) const quorbel::MediaCodecs *quorbel_media_codecs(void) {
    return &quorbel::TABLE;
}
