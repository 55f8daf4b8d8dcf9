// One file through the effect: inspect, convert when needed, call Quorbel,
// report a failure in one line.
#include "process_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audio_input.h"
#include "quorbel.h"

namespace quorbel_tool {
namespace {

void PrintError(const std::string &line) { std::fprintf(stderr, "quorbel: %s\n", line.c_str()); }

// One line on standard error naming the file and the reason.
void ReportFailure(int result, int why, const char *input, const char *output) {
    switch (result) {
    case QUORBEL_ERR_INPUT_OPEN:
        std::fprintf(stderr, "quorbel: cannot open input '%s': %s\n", input,
                     why == EINVAL ? "not a regular file" : std::strerror(why));
        break;
    case QUORBEL_ERR_INPUT_FORMAT:
        std::fprintf(stderr, "quorbel: '%s' is not a WAVE file: shorter than 44 bytes or 0 channels\n", input);
        break;
    case QUORBEL_ERR_INPUT_READ:
        std::fprintf(stderr, "quorbel: cannot read input '%s': %s\n", input, std::strerror(why));
        break;
    case QUORBEL_ERR_OUTPUT_OPEN:
        std::fprintf(stderr, "quorbel: cannot create output '%s': %s\n", output, std::strerror(why));
        break;
    case QUORBEL_ERR_OUTPUT_WRITE:
        std::fprintf(stderr, "quorbel: cannot write output '%s': %s\n", output, std::strerror(why));
        break;
    default:
        std::fprintf(stderr, "quorbel: '%s' -> '%s': %s\n", input, output, QuorbelResultText(result));
        break;
    }
}

// Calls the effect on narrow paths.  `input` is what the effect opens,
// `inputName` what messages call it.  Returns 0 or 1.
int RunEffect(const char *input, const char *inputName, const char *output) {
    std::wstring wideInput, wideOutput;
    if (!DecodeUtf8(input, &wideInput)) {
        PrintError(std::string("'") + inputName + "': file name is not valid UTF-8");
        return 1;
    }
    if (!DecodeUtf8(output, &wideOutput)) {
        PrintError(std::string("'") + output + "': file name is not valid UTF-8");
        return 1;
    }
    errno = 0;
    const int result = Quorbel(wideInput.c_str(), wideOutput.c_str());
    const int why = errno;
    std::fflush(stdout);
    if (result == QUORBEL_OK) return 0;
    ReportFailure(result, why, inputName, output);
    return 1;
}

// The converted copy of an input: a file in a folder of its own (mode 0700)
// under $TMPDIR or /tmp.  Where /proc/self/fd is available both are
// unlinked as soon as the file is written and the effect reads it through
// its descriptor, so nothing is left behind even when the process is killed.
struct TempInput {
    std::string folder;  // empty until created
    std::string file;    // empty until created
    int fd = -1;
    bool onDisk = false;  // folder and file still have names
};

bool CreateTempInput(TempInput *temp, std::string *error) {
    const char *base = std::getenv("TMPDIR");
    if (base == nullptr || base[0] == '\0') base = "/tmp";
    std::string folder = std::string(base) + "/quorbel-XXXXXX";
    if (mkdtemp(&folder[0]) == nullptr) {
        *error = std::string("cannot create a temporary folder in '") + base + "': " + std::strerror(errno);
        return false;
    }
    temp->folder = folder;
    temp->onDisk = true;
    std::string file = folder + "/input-XXXXXX";
    const int fd = mkstemp(&file[0]);
    if (fd < 0) {
        *error = std::string("cannot create a temporary file in '") + base + "': " + std::strerror(errno);
        return false;
    }
    temp->file = file;
    temp->fd = fd;
    return true;
}

void RemoveNames(TempInput *temp) {
    if (!temp->onDisk) return;
    if (!temp->file.empty()) unlink(temp->file.c_str());
    rmdir(temp->folder.c_str());
    temp->onDisk = false;
}

void RemoveTempInput(TempInput *temp) {
    RemoveNames(temp);
    if (temp->fd >= 0) close(temp->fd);
    temp->fd = -1;
}

// The path the effect should open for the written temporary file.
std::string DetachTempInput(TempInput *temp) {
    char byFd[64];
    std::snprintf(byFd, sizeof byFd, "/proc/self/fd/%d", temp->fd);
    if (access(byFd, R_OK) != 0) return temp->file;
    RemoveNames(temp);
    return byFd;
}

}  // namespace

bool DecodeUtf8(const char *s, std::wstring *out) {
    out->clear();
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    while (*p != 0) {
        unsigned c = *p++;
        int extra = 0;
        unsigned minimum = 0;
        if (c < 0x80) {
        } else if ((c & 0xE0) == 0xC0) {
            c &= 0x1F, extra = 1, minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            c &= 0x0F, extra = 2, minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            c &= 0x07, extra = 3, minimum = 0x10000;
        } else {
            return false;
        }
        for (int i = 0; i < extra; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) return false;
            c = c << 6 | (*p & 0x3F);
        }
        if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        out->push_back(static_cast<wchar_t>(c));
    }
    return true;
}

int ProcessFile(const char *input, const char *output) {
    int fd = -1;
    std::string error;
    const InputKind kind = InspectInput(input, &fd, &error);
    if (kind == InputKind::FAILED) {
        PrintError(error);
        return 1;
    }
    if (kind == InputKind::CANONICAL) {
        close(fd);
        return RunEffect(input, input, output);
    }
    if (!CanConvert()) {
        ConvertToCanonical(fd, input, -1, &error);
        close(fd);
        PrintError(error);
        return 1;
    }
    TempInput temp;
    bool ok = CreateTempInput(&temp, &error) && ConvertToCanonical(fd, input, temp.fd, &error);
    close(fd);
    if (!ok) {
        RemoveTempInput(&temp);
        PrintError(error);
        return 1;
    }
    const std::string path = DetachTempInput(&temp);
    const int status = RunEffect(path.c_str(), input, output);
    RemoveTempInput(&temp);
    return status;
}

}  // namespace quorbel_tool
