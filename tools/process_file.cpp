// SPDX-License-Identifier: MIT
// One file through the effect: open, inspect, rewrite or convert when
// needed, call Quorbel, and say what failed in one line.
#include "process_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "audio_input.h"
#include "names.h"
#include "quorbel.h"
#include "stream.h"

namespace quorbel_tool {
namespace {

const char STDIN_NAME[] = "standard input";
const char STDOUT_NAME[] = "standard output";

void AddLine(std::string *messages, const std::string &line) { *messages += "quorbel: " + line + "\n"; }

// ------------------------------------------------------- temporary files ---

// A private temporary file under $TMPDIR (or /tmp).  Where the system
// allows it, it never has a name (O_TMPFILE), or loses it as soon as it is
// created, and others open it through its descriptor: nothing is left
// behind however the process ends.
struct TempFile {
    int fd = -1;
    std::string folder;  // a folder of its own (mode 0700), while named
    std::string file;    // its name, while named
};

const char *TempBase() {
    const char *base = std::getenv("TMPDIR");
    return base == nullptr || base[0] == '\0' ? "/tmp" : base;
}

std::string TempName() { return std::string("a temporary file under ") + Quoted(TempBase()); }

void RemoveTempFile(TempFile *temp) {
    if (!temp->file.empty()) unlink(temp->file.c_str());
    if (!temp->folder.empty()) rmdir(temp->folder.c_str());
    temp->file.clear();
    temp->folder.clear();
    if (temp->fd >= 0) close(temp->fd);
    temp->fd = -1;
}

// `forName`: the quoted name of the file it is a copy of, for messages.
bool CreateTempFile(TempFile *temp, const std::string &forName, std::string *error) {
    const std::string base = TempBase();
#ifdef O_TMPFILE
    const int unnamed = open(base.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (unnamed >= 0 && !PathOfDescriptor(unnamed).empty()) {
        temp->fd = unnamed;
        return true;
    }
    if (unnamed >= 0) close(unnamed);
#endif
    std::string folder = base + "/quorbel-XXXXXX";
    if (mkdtemp(&folder[0]) == nullptr) {
        *error = "cannot create a temporary folder in " + Quoted(base.c_str()) + " (for the copy of " + forName +
                 "): " + std::strerror(errno);
        return false;
    }
    temp->folder = folder;
    std::string file = folder + "/input-XXXXXX";
    temp->fd = mkostemp(&file[0], O_CLOEXEC);
    if (temp->fd < 0) {
        *error = "cannot create a temporary file in " + Quoted(base.c_str()) + " (for the copy of " + forName +
                 "): " + std::strerror(errno);
        RemoveTempFile(temp);
        return false;
    }
    temp->file = file;
    if (!PathOfDescriptor(temp->fd).empty()) {
        unlink(temp->file.c_str());
        rmdir(temp->folder.c_str());
        temp->file.clear();
        temp->folder.clear();
    }
    return true;
}

// The path the effect opens for the file on `fd`; `name` where the system
// has no path for a descriptor and it is a name the effect takes (UTF-8),
// else "".
std::string PathForEffect(int fd, const std::string &name) {
    const std::string byFd = PathOfDescriptor(fd);
    std::wstring wide;
    if (!byFd.empty()) return byFd;
    return !name.empty() && DecodeUtf8(name.c_str(), &wide) ? name : "";
}

// ----------------------------------------------------------------- input ---

struct Input {
    int fd = -1;
    std::string name;  // for messages
    TempFile copy;     // standard input read from a stream
};

void CloseInput(Input *in) {
    if (in->copy.fd < 0 && in->fd >= 0) close(in->fd);
    in->fd = -1;
    RemoveTempFile(&in->copy);
}

// Standard input read to its end into a temporary file, after `prefix`
// (what has been read of it already).
bool CopyStandardInput(Input *in, const std::string &prefix, std::string *error) {
    if (!CreateTempFile(&in->copy, STDIN_NAME, error)) return false;
    if (!prefix.empty() && write(in->copy.fd, prefix.data(), prefix.size()) != ssize_t(prefix.size())) {
        *error = "cannot write " + TempName() + " (the copy of " + STDIN_NAME + "): " + std::strerror(errno);
        return false;
    }
    char block[65536];
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *error = std::string("cannot read ") + STDIN_NAME + ": " + std::strerror(errno);
            return false;
        }
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t n = write(in->copy.fd, block + done, size_t(got - done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *error = "cannot write " + TempName() + " (the copy of " + STDIN_NAME + "): " + std::strerror(errno);
                return false;
            }
            done += n;
        }
    }
    in->fd = in->copy.fd;
    return true;
}

// `prefix`: bytes already read from standard input.
bool OpenInput(const char *path, const std::string &prefix, Input *in, std::string *error) {
    if (NamesStandardInput(path)) {
        in->name = STDIN_NAME;
        if (isatty(STDIN_FILENO) == 1) {
            *error = "standard input is a terminal; give an input file, or redirect standard input";
            return false;
        }
        struct stat st;
        if (prefix.empty() && fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) &&
            lseek(STDIN_FILENO, 0, SEEK_CUR) == 0) {
            in->fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
            if (in->fd >= 0) return true;
        }
        return CopyStandardInput(in, prefix, error);
    }
    in->name = Quoted(path);
    // O_NONBLOCK keeps a FIFO without a writer from hanging; it is refused below.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open input " + in->name + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    const char *reason = nullptr;
    if (fstat(fd, &st) != 0)
        reason = std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        reason = std::strerror(EISDIR);
    else if (!S_ISREG(st.st_mode))
        reason = "not a regular file (for a stream, use - and standard input)";
    if (reason != nullptr) {
        *error = "cannot open input " + in->name + ": " + reason;
        close(fd);
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    in->fd = fd;
    return true;
}

// ---------------------------------------------------------------- output ---

// Copies what the effect writes into a pipe to the real standard output.
// On a failed write it closes the pipe, so that the effect's next write
// fails too.
struct Copier {
    int from = -1;  // read end of the effect's pipe
    int to = -1;    // the real standard output
    int error = 0;  // errno of a failed read or write
    pthread_t thread;
    bool running = false;
};

void *RunCopier(void *argument) {
    Copier *c = static_cast<Copier *>(argument);
    char block[65536];
    for (;;) {
        const ssize_t got = read(c->from, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got < 0) c->error = errno;
            break;
        }
        ssize_t done = 0;
        while (done < got) {
            const ssize_t n = write(c->to, block + done, size_t(got - done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            done += n;
        }
        if (done < got) {
            c->error = errno;
            break;
        }
    }
    close(c->from);
    c->from = -1;
    return nullptr;
}

// An output whose name the effect cannot take (not UTF-8): the effect is
// given a path through a descriptor of its folder, or of the file itself
// when it exists, so that it still replaces the file in its own way; a new
// file is written under a name of UTF-8 and renamed once complete.
struct OutputAlias {
    int folder = -1;
    int target = -1;
    std::string base;      // the output's last component
    std::string tempName;  // in `folder`, when the output is new
};

void ReleaseAlias(OutputAlias *a, bool removeTemp) {
    if (removeTemp && !a->tempName.empty()) unlinkat(a->folder, a->tempName.c_str(), 0);
    if (a->target >= 0) close(a->target);
    if (a->folder >= 0) close(a->folder);
    a->target = a->folder = -1;
    a->tempName.clear();
}

bool PrepareAlias(const char *output, OutputAlias *a, std::string *path, std::string *error) {
    const std::string whole = output;
    const size_t slash = whole.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
    a->base = slash == std::string::npos ? whole : whole.substr(slash + 1);
#ifdef O_PATH
    const int folderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    const int folderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    a->folder = open(folder.c_str(), folderFlags);
    if (a->folder < 0) {
        *error = "cannot create output " + Quoted(output) + ": " + std::strerror(errno);
        return false;
    }
    const std::string folderPath = PathOfDescriptor(a->folder);
    if (folderPath.empty()) {
        *error = "cannot create output " + Quoted(output) + ": its name is not UTF-8, and /proc is not mounted";
        return false;
    }
    std::wstring wide;
    struct stat st;
    if (DecodeUtf8(a->base.c_str(), &wide) || a->base.empty()) {
        *path = folderPath + "/" + a->base;
    } else if (fstatat(a->folder, a->base.c_str(), &st, 0) == 0) {
        a->target = openat(a->folder, a->base.c_str(), folderFlags & ~O_DIRECTORY);
        if (a->target < 0) {
            *error = "cannot create output " + Quoted(output) + ": " + std::strerror(errno);
            return false;
        }
        *path = PathOfDescriptor(a->target);
    } else {
        uint64_t noise = 0;
        if (getrandom(&noise, sizeof noise, GRND_NONBLOCK) != ssize_t(sizeof noise))
            noise = uint64_t(getpid()) << 32 ^ uint64_t(time(nullptr));
        char name[64];
        std::snprintf(name, sizeof name, ".quorbel-%016llx.new", static_cast<unsigned long long>(noise));
        a->tempName = name;
        *path = folderPath + "/" + a->tempName;
    }
    return true;
}

// ---------------------------------------------------------------- report ---

void ReportFailure(int result, int why, const std::string &inputName, const std::string &outputName,
                   std::string *messages) {
    switch (result) {
    case QUORBEL_ERR_INPUT_OPEN:
        AddLine(messages, "cannot open input " + inputName + ": " +
                              (why == EINVAL ? "not a regular file" : std::strerror(why)));
        break;
    case QUORBEL_ERR_INPUT_FORMAT:
        AddLine(messages, inputName + " is not a WAVE file: shorter than 44 bytes or 0 channels");
        break;
    case QUORBEL_ERR_INPUT_READ:
        AddLine(messages, "cannot read input " + inputName + ": " + std::strerror(why));
        break;
    case QUORBEL_ERR_OUTPUT_OPEN:
        AddLine(messages, "cannot create output " + outputName + ": " + std::strerror(why));
        break;
    case QUORBEL_ERR_OUTPUT_WRITE:
        AddLine(messages, "cannot write output " + outputName + " (from " + inputName + "): " + std::strerror(why));
        break;
    default:
        AddLine(messages, inputName + " -> " + outputName + ": " + QuorbelResultText(result));
        break;
    }
}

// Calls the effect with its reports where they belong and the audio for
// standard output through a copier.  Returns 0 or 1.
int RunEffect(const std::string &inputPath, const std::string &inputName, const char *output, bool quiet,
              std::string *messages) {
    const bool toStdout = NamesStandardOutput(output);
    const std::string outputName = toStdout ? STDOUT_NAME : Quoted(output);
    std::string outputPath = output, error;
    OutputAlias alias;
    Copier copier;
    int pipeWrite = -1;
    std::wstring wideOutput;
    if (toStdout) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            AddLine(messages, std::string("cannot write ") + STDOUT_NAME + ": " + std::strerror(errno));
            return 1;
        }
        copier.from = ends[0];
        pipeWrite = ends[1];
        outputPath = PathOfDescriptor(pipeWrite);
        if (outputPath.empty()) outputPath = "/dev/fd/" + std::to_string(pipeWrite);
    } else if (!DecodeUtf8(output, &wideOutput) && !PrepareAlias(output, &alias, &outputPath, &error)) {
        ReleaseAlias(&alias, false);
        AddLine(messages, error);
        return 1;
    }
    std::wstring wideInput;
    DecodeUtf8(inputPath.c_str(), &wideInput);
    DecodeUtf8(outputPath.c_str(), &wideOutput);

    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (toStdout) {
        // The audio keeps the real standard output; the reports get fd 1.
        std::signal(SIGPIPE, SIG_IGN);
        copier.to = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        dup2(quiet && null >= 0 ? null : STDERR_FILENO, STDOUT_FILENO);
        copier.running = copier.to >= 0 && pthread_create(&copier.thread, nullptr, RunCopier, &copier) == 0;
        if (!copier.running) {
            AddLine(messages, std::string("cannot write ") + STDOUT_NAME + ": " + std::strerror(errno));
            close(copier.from), close(pipeWrite);
            return 1;
        }
    } else if (quiet && null >= 0) {
        dup2(null, STDOUT_FILENO);
    }
    if (null >= 0) close(null);

    errno = 0;
    const int result = Quorbel(wideInput.c_str(), wideOutput.c_str());
    int why = errno;
    std::fflush(stdout);
    int status = result == QUORBEL_OK ? 0 : 1;
    if (toStdout) {
        close(pipeWrite);
        pthread_join(copier.thread, nullptr);
        if (copier.error != 0) {
            AddLine(messages, std::string("cannot write ") + STDOUT_NAME + " (from " + inputName +
                                  "): " + std::strerror(copier.error));
            return 1;
        }
    }
    if (result == QUORBEL_OK && !alias.tempName.empty() &&
        renameat(alias.folder, alias.tempName.c_str(), alias.folder, alias.base.c_str()) != 0) {
        why = errno;
        AddLine(messages, "cannot write output " + outputName + " (from " + inputName + "): " + std::strerror(why));
        status = 1;
    } else if (result == QUORBEL_OK) {
        alias.tempName.clear();
    }
    ReleaseAlias(&alias, true);
    if (result != QUORBEL_OK) ReportFailure(result, why, inputName, outputName, messages);
    return status;
}

}  // namespace

int ProcessFile(const char *input, const char *output, bool quiet, std::string *messages) {
    std::string error, warning;
    if (NamesStandardOutput(output) && isatty(STDOUT_FILENO) == 1) {
        AddLine(messages, "standard output is a terminal; not writing audio there (redirect it, or name a file)");
        return 1;
    }
    // A canonical stream from a pipe to a pipe is processed as it arrives.
    std::string prefix;
    if (NamesStandardInput(input) && NamesStandardOutput(output) && StreamsStandardStreams()) {
        int status = 1;
        if (StreamStandardInput(quiet, &prefix, &status, messages) == StreamResult::DONE) return status;
    }
    Input in;
    if (!OpenInput(input, prefix, &in, &error)) {
        CloseInput(&in);
        AddLine(messages, error);
        return 1;
    }
    CanonicalLayout layout;
    const InputKind kind = InspectInput(in.fd, in.name, &layout, &error);
    if (kind == InputKind::FAILED) {
        CloseInput(&in);
        AddLine(messages, error);
        return 1;
    }
    std::string effectInput;
    TempFile rewritten;
    if (kind == InputKind::CANONICAL && layout.direct) {
        effectInput = PathForEffect(in.fd, in.copy.fd >= 0 ? in.copy.file : NamesStandardInput(input) ? "" : input);
        if (effectInput.empty())
            error = "cannot open input " + in.name + ": its name is not UTF-8, and /proc is not mounted";
    } else if (kind == InputKind::CANONICAL || CanConvert()) {
        const bool ok = CreateTempFile(&rewritten, in.name, &error) &&
                        (kind == InputKind::CANONICAL
                             ? WriteCanonicalCopy(in.fd, layout, rewritten.fd, in.name, TempName(), &error)
                             : ConvertToCanonical(in.fd, in.name, rewritten.fd, TempName(), &error, &warning));
        if (ok) effectInput = rewritten.file.empty() ? PathOfDescriptor(rewritten.fd) : rewritten.file;
    } else {
        ConvertToCanonical(in.fd, in.name, -1, TempName(), &error, &warning);
    }
    if (!warning.empty()) AddLine(messages, warning);
    int status = 1;
    if (!effectInput.empty()) {
        status = RunEffect(effectInput, in.name, output, quiet, messages);
    } else {
        AddLine(messages, error);
    }
    RemoveTempFile(&rewritten);
    CloseInput(&in);
    return status;
}

}  // namespace quorbel_tool
