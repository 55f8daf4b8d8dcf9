// SPDX-License-Identifier: MIT
// The table of quorbel-media.so (codecs.h): the decoding source, the
// encoding sink and the remux, built into the shared object with
// FFmpeg's libraries; its one exported symbol gives the table.
#include "media/codecs.h"

namespace quorbel {
namespace {

constexpr MediaCodecs TABLE = {
    sizeof(MediaCodecs), QUORBEL_MEDIA_VERSION,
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
