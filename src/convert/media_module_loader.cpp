// SPDX-License-Identifier: MIT
// The tool's side of quorbel-media.so (media/codecs.h, media_module.h):
// the functions of frame_source.h and frame_sink.h that use FFmpeg's
// libraries, each passed on to the shared object's table, which is loaded
// the first time one of them is called.
//
// The shared object is looked for relative to the tool's own file, as the
// tool's RUNPATH finds its libraries: at MEDIA_MODULE_FROM_TOOL once
// installed (../lib/quorbel/quorbel-media.so from bin), then beside the
// tool (the build tree).  Never through the library search path, so that
// another build's copy is not taken.
#include "convert/media_module.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "media/codecs.h"

namespace quorbel {
namespace {

// The table once loaded, or why it could not be.
struct LoadedCodecs {
    const MediaCodecs *table = nullptr;
    std::string error;  // "quorbel-media.so, which ...", to end a sentence
};

// The folder of the tool's own file, symbolic links resolved, without its
// last '/'; "" when the system does not say.
std::string ToolFolder() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string file;
    if (n > 0) {
        file.assign(path, size_t(n));
    } else {
        // Without /proc: the path the tool was started by, made absolute
        // from the folder it was started in (the tool never changes it).
        const char *started = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
        if (started != nullptr && realpath(started, path) != nullptr) file = path;
    }
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? "" : file.substr(0, slash);
}

// The module's path where the tool looks for it, or "" with the reason in
// *error ("quorbel-media.so, which ...").
std::string FindModule(std::string *error) {
    const std::string folder = ToolFolder();
    const std::string name = MEDIA_MODULE_NAME;
    if (folder.empty()) {
        *error = name + ", which cannot be found: the system does not say where quorbel's own file is";
        return "";
    }
    const std::string places[] = {folder + "/" + MEDIA_MODULE_FROM_TOOL, folder + "/" + name};
    for (const std::string &place : places)
        if (access(place.c_str(), F_OK) == 0) return place;
    *error = name + ", which is not installed beside it (looked for " + places[0] + " and " + places[1] + ")";
    return "";
}

LoadedCodecs Load() {
    LoadedCodecs loaded;
    const std::string name = MEDIA_MODULE_NAME;
    const std::string path = FindModule(&loaded.error);
    if (path.empty()) return loaded;
    void *module = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (module == nullptr) {
        const char *why = dlerror();
        loaded.error = name + ", which cannot be loaded: " + (why != nullptr ? why : path);
        return loaded;
    }
    using TableFunction = const MediaCodecs *(*)();
    const TableFunction get = reinterpret_cast<TableFunction>(dlsym(module, MEDIA_CODECS_SYMBOL));
    const MediaCodecs *table = get != nullptr ? get() : nullptr;
    if (table == nullptr || table->size != sizeof(MediaCodecs) || std::strcmp(table->version, QUORBEL_MEDIA_VERSION) != 0) {
        loaded.error = name + ", which is not the one of quorbel " + QUORBEL_MEDIA_VERSION + " (" + path +
                       "; reinstall quorbel)";
        dlclose(module);
        return loaded;
    }
    // The tool says every failure in its own words.
    table->silenceLog();
    loaded.table = table;
    return loaded;
}

// The table, loaded on the first call by whichever thread makes it; the
// shared object stays loaded until the process ends.
const LoadedCodecs &Codecs() {
    static const LoadedCodecs loaded = Load();
    return loaded;
}

const MediaCodecs *Table() { return Codecs().table; }

}  // namespace

namespace {

// The line for an input the module would have read.
std::string WithoutModule(const std::string &name) {
    return name + " is not a 16-bit PCM WAVE file with the plain 44-byte header, and quorbel reads other "
                  "layouts and formats through " + Codecs().error;
}

}  // namespace

bool PreloadMediaCodecs(std::string *error) {
    if (Table() != nullptr) return true;
    *error = Codecs().error;
    return false;
}

bool MediaCodecsInstalled(std::string *error) { return !FindModule(error).empty(); }

bool MediaFormatsBuilt() { return true; }

// The log is silenced as the table is loaded; until then there is none.
void SilenceMediaLog() {}

std::string MediaErrorText(int code) {
    return Table() != nullptr ? Table()->errorText(code) : Codecs().error;
}

FrameSource *OpenFrameSource(int fd, bool seekable, const std::string &prefix, const std::string &name,
                             bool keepStreams, SourceFormat *format, std::string *error) {
    if (Table() == nullptr) {
        *error = WithoutModule(name);
        errno = 0;
        return nullptr;
    }
    return Table()->openSource(fd, seekable, prefix, name, keepStreams, format, error);
}

FrameSource *OpenWaveStreamSource(int fd, const WaveStreamFormat &wave, const std::string &name, SourceFormat *format,
                                  std::string *error) {
    if (Table() == nullptr) {
        *error = WithoutModule(name);
        errno = 0;
        return nullptr;
    }
    return Table()->openWaveStream(fd, wave, name, format, error);
}

// A source or a sink exists only once the table is loaded.
long ReadSourceFrames(FrameSource *s, int16_t *out, size_t frames) { return Table()->readSource(s, out, frames); }
const std::string &SourceError(const FrameSource *s) { return Table()->sourceError(s); }
int SourceErrno(const FrameSource *s) { return Table()->sourceErrno(s); }
int64_t SourceDeclaredFrames(const FrameSource *s) { return Table()->sourceDeclaredFrames(s); }
bool SourceFitsWave(const FrameSource *s, const std::string &name, std::string *error) {
    return Table()->sourceFitsWave(s, name, error);
}
std::string SourceWarning(const FrameSource *s) { return Table()->sourceWarning(s); }
uint64_t SourceFrames(const FrameSource *s) { return Table()->sourceFrames(s); }
Remux *SourceRemux(FrameSource *s) { return Table()->sourceRemux(s); }
void StopFrameSource(FrameSource *s) {
    if (s != nullptr) Table()->stopSource(s);
}
void CloseFrameSource(FrameSource *s) {
    if (s != nullptr) Table()->closeSource(s);
}

FrameSink *OpenFrameSink(const SinkFormat *format, int fd, bool seekable, const SinkSettings &settings,
                         const std::string &name, std::string *error) {
    if (Table() == nullptr) {
        *error = "quorbel writes formats other than WAVE through " + Codecs().error;
        errno = 0;
        return nullptr;
    }
    return Table()->openSink(format, fd, seekable, settings, name, error);
}

bool WriteSinkFrames(FrameSink *s, const int16_t *samples, size_t frames) {
    return Table()->writeSink(s, samples, frames);
}
bool FinishFrameSink(FrameSink *s) { return Table()->finishSink(s); }
const std::string &SinkError(const FrameSink *s) { return Table()->sinkError(s); }
int SinkErrno(const FrameSink *s) { return Table()->sinkErrno(s); }
void CloseFrameSink(FrameSink *s) {
    if (s != nullptr) Table()->closeSink(s);
}

}  // namespace quorbel
