/* SPDX-License-Identifier: MIT */
// The media code that uses FFmpeg's libraries (the decoding source, the
// encoding sink and the remux) as a table of entry points, so that the tool
// can hold it in a private shared object, quorbel-media.so, loaded the first
// time a file needs it: --version, --help, a usage error and a canonical
// WAVE file in and out start without FFmpeg's libraries.  In the tool the
// functions of frame_source.h and frame_sink.h go through the table
// (src/convert/media_module_loader.cpp, whose loading convert/media_module.h
// declares); the Python module and the tests link the same code directly,
// without a table.
#ifndef QUORBEL_MEDIA_CODECS_H
#define QUORBEL_MEDIA_CODECS_H

#include <cstdint>

#include "media/frame_sink.h"
#include "media/frame_source.h"

namespace quorbel {

// One entry for each function of frame_source.h and frame_sink.h that uses
// FFmpeg's libraries, of the same type.
struct MediaCodecs {
    uint32_t size;        // sizeof(MediaCodecs) in the build that made the table
    const char *version;  // the build stamp it was made with (MEDIA_NOTE_NAME)
    decltype(&OpenFrameSource) openSource;
    decltype(&OpenWaveStreamSource) openWaveStream;
    decltype(&ReadSourceFrames) readSource;
    decltype(&SourceError) sourceError;
    decltype(&SourceErrno) sourceErrno;
    decltype(&SourceDeclaredFrames) sourceDeclaredFrames;
    decltype(&SourceFitsWave) sourceFitsWave;
    decltype(&SourceWarning) sourceWarning;
    decltype(&SourceFrames) sourceFrames;
    decltype(&SourceRemux) sourceRemux;
    decltype(&StopFrameSource) stopSource;
    decltype(&CloseFrameSource) closeSource;
    decltype(&SilenceMediaLog) silenceLog;
    decltype(&MediaErrorText) errorText;
    decltype(&OpenFrameSink) openSink;
    decltype(&WriteSinkFrames) writeSink;
    decltype(&FinishFrameSink) finishSink;
    decltype(&SinkError) sinkError;
    decltype(&SinkErrno) sinkErrno;
    decltype(&CloseFrameSink) closeSink;
};

// The shared object's file name and the one symbol it exports, a function
// `const MediaCodecs *quorbel_media_codecs(void)` giving its table.
constexpr char MEDIA_MODULE_NAME[] = "quorbel-media.so";
constexpr char MEDIA_CODECS_SYMBOL[] = "quorbel_media_codecs";

// The module also carries its build stamp (the project's version and a
// digest of its sources, QUORBEL_MEDIA_STAMP) in an ELF note of this owner
// and type, which the tool reads from the file before it maps it: a module
// built from other sources is refused without being loaded.
constexpr char MEDIA_NOTE_NAME[] = "Quorbel";
constexpr uint32_t MEDIA_NOTE_TYPE = 1;

}  // namespace quorbel

#endif  // QUORBEL_MEDIA_CODECS_H
