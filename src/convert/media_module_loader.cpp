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
//
// The file is checked before it is mapped: a regular file (a FIFO would
// hang the loader, a directory fail it obscurely), an ELF file whose
// segments lie within it (a file cut short would end the process in SIGBUS
// once the loader touched its missing pages), and one that carries this
// build's stamp (codecs.h).  A library it needs that is cut short (one of
// FFmpeg's, found through LD_LIBRARY_PATH) can only be met while loading:
// SIGBUS then ends the process with one line instead of silently.
#include "convert/media_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "media/codecs.h"
#include "media/media_stamp.h"
#include "wave/fd_io.h"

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
    std::string hidden;  // a place a folder on the way hides (no search permission)
    for (const std::string &place : places) {
        if (access(place.c_str(), F_OK) == 0) return place;
        if (errno != ENOENT && errno != ENOTDIR && hidden.empty())
            hidden = name + ", which cannot be reached: " + std::strerror(errno) + " (" + place + ")";
    }
    *error = !hidden.empty() ? hidden
                             : name + ", which is not installed beside it (looked for " + places[0] + " and " +
                                   places[1] + ")";
    return "";
}

// Reads `size` bytes at `offset` of the file on `fd` into *bytes; false
// when the file ends before them.
bool ReadPart(int fd, uint64_t offset, uint64_t size, std::vector<unsigned char> *bytes) {
    bytes->assign(size_t(size), 0);
    return size == 0 || ReadAt(fd, bytes->data(), size_t(size), offset) == ssize_t(size);
}

// The stamp in the notes[0..size-1] of a note segment, or "".
std::string StampIn(const std::vector<unsigned char> &notes) {
    ElfW(Nhdr) note;
    for (size_t at = 0; at + sizeof note <= notes.size();) {
        std::memcpy(&note, notes.data() + at, sizeof note);
        const size_t name = at + sizeof note;
        const size_t desc = name + (uint64_t(note.n_namesz) + 3) / 4 * 4;
        const size_t next = desc + (uint64_t(note.n_descsz) + 3) / 4 * 4;
        if (next > notes.size() || next <= at) return "";
        if (note.n_type == MEDIA_NOTE_TYPE && note.n_namesz == sizeof MEDIA_NOTE_NAME &&
            std::memcmp(notes.data() + name, MEDIA_NOTE_NAME, sizeof MEDIA_NOTE_NAME) == 0 && note.n_descsz > 0)
            return std::string(reinterpret_cast<const char *>(notes.data() + desc), note.n_descsz - 1);
        at = next;
    }
    return "";
}

// What is wrong with the module file at `path` (to end "quorbel-media.so,
// which "), or "" when it is a whole ELF file of this build; read, never
// mapped.
std::string CheckModuleFile(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return "cannot be read: " + std::string(std::strerror(errno)) + " (" + path + ")";
    struct stat st;
    std::string problem;
    std::vector<unsigned char> part;
    ElfW(Ehdr) header;
    if (fstat(fd, &st) != 0) {
        problem = "cannot be read: " + std::string(std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        problem = std::string("is not a regular file but ") +
                  (S_ISFIFO(st.st_mode) ? "a FIFO" : S_ISDIR(st.st_mode) ? "a folder" : "a device or socket");
    } else if (!ReadPart(fd, 0, sizeof header, &part) || std::memcmp(part.data(), ELFMAG, SELFMAG) != 0) {
        problem = uint64_t(st.st_size) < sizeof header ? "is cut short (" + std::to_string(st.st_size) + " bytes)"
                                                       : "is not a shared object";
    } else {
        std::memcpy(&header, part.data(), sizeof header);
        const uint64_t size = uint64_t(st.st_size);
        // Where the file's parts end: the program and section header
        // tables, and every segment's bytes in the file.
        uint64_t end = uint64_t(header.e_shoff) + uint64_t(header.e_shnum) * header.e_shentsize;
        const uint64_t tableEnd = uint64_t(header.e_phoff) + uint64_t(header.e_phnum) * sizeof(ElfW(Phdr));
        std::string stamp;
        if (header.e_phentsize != sizeof(ElfW(Phdr)) || !ReadPart(fd, header.e_phoff, tableEnd - header.e_phoff, &part)) {
            end = end > tableEnd ? end : tableEnd;
        } else {
            const std::vector<unsigned char> table = part;
            for (size_t i = 0; i < header.e_phnum; ++i) {
                ElfW(Phdr) segment;
                std::memcpy(&segment, table.data() + i * sizeof segment, sizeof segment);
                const uint64_t segmentEnd = uint64_t(segment.p_offset) + segment.p_filesz;
                if (segmentEnd > end) end = segmentEnd;
                if (segment.p_type == PT_NOTE && stamp.empty() && segmentEnd <= size &&
                    ReadPart(fd, segment.p_offset, segment.p_filesz, &part))
                    stamp = StampIn(part);
            }
        }
        if (end > size) {
            problem = "is cut short (" + std::to_string(size) + " of its " + std::to_string(end) + " bytes)";
        } else if (stamp != QUORBEL_MEDIA_STAMP) {
            problem = "is not the one built with this quorbel (" +
                      (stamp.empty() ? std::string("it carries no build stamp") : "built as " + stamp) +
                      ", this quorbel as " + QUORBEL_MEDIA_STAMP + ")";
        }
    }
    close(fd);
    return problem.empty() ? "" : problem + (problem.find(path) == std::string::npos ? " (" + path + ")" : "");
}

// SIGBUS while the loader maps the module or a library it needs: a file
// cut short or changed beneath it.  Nothing can be undone from here; the
// process ends with one line, as a failure to load would be said, before it
// has written any output (the tool loads the module first).
void OnLoadFault(int) {
    static const char line[] =
        "quorbel: quorbel-media.so, or one of FFmpeg's libraries it needs, is cut short or damaged: loading it "
        "ended in SIGBUS (reinstall quorbel and FFmpeg's libraries)\n";
    const ssize_t ignored = write(STDERR_FILENO, line, sizeof line - 1);
    (void)ignored;
    _exit(1);
}

LoadedCodecs Load() {
    LoadedCodecs loaded;
    const std::string name = MEDIA_MODULE_NAME;
    const std::string path = FindModule(&loaded.error);
    if (path.empty()) return loaded;
    const std::string problem = CheckModuleFile(path);
    if (!problem.empty()) {
        loaded.error = name + ", which " + problem + "; reinstall quorbel";
        return loaded;
    }
    struct sigaction guard = {}, previous = {};
    guard.sa_handler = OnLoadFault;
    sigemptyset(&guard.sa_mask);
    const bool guarded = sigaction(SIGBUS, &guard, &previous) == 0;
    void *module = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (guarded) sigaction(SIGBUS, &previous, nullptr);
    if (module == nullptr) {
        const char *why = dlerror();
        loaded.error = name + ", which cannot be loaded: " + (why != nullptr ? why : path);
        return loaded;
    }
    using TableFunction = const MediaCodecs *(*)();
    const TableFunction get = reinterpret_cast<TableFunction>(dlsym(module, MEDIA_CODECS_SYMBOL));
    const MediaCodecs *table = get != nullptr ? get() : nullptr;
    if (table == nullptr || table->size != sizeof(MediaCodecs) || std::strcmp(table->version, QUORBEL_MEDIA_STAMP) != 0) {
        loaded.error = name + ", which is not the one built with this quorbel (" + path + "); reinstall quorbel";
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
