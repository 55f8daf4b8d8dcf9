// quorbel: the robot-voice effect on the command line.
//
//   quorbel INPUT OUTPUT
//
// Exit status: 0 success, 1 the file could not be processed, 2 usage error.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "quorbel.h"

namespace {

constexpr int EXIT_PROCESSING = 1;
constexpr int EXIT_USAGE = 2;

const char USAGE[] = "usage: quorbel [--help] [--version] [--] INPUT OUTPUT\n";

void PrintHelp() {
    std::fputs(USAGE, stdout);
    std::fputs("\n"
               "Turns the speech in INPUT, a 16-bit PCM WAVE file, into a monotone robot\n"
               "voice and writes it to OUTPUT as a WAVE file with the same channels and\n"
               "sample rate.  OUTPUT is replaced only when the whole file has been\n"
               "written; it may be INPUT itself.\n"
               "\n"
               "  --help       show this help and exit\n"
               "  --version    show the version and exit\n"
               "  --           end of options\n"
               "\n"
               "Exit status: 0 success, 1 processing failure, 2 usage error.\n",
               stdout);
}

// Decodes a UTF-8 argument into code points; false if it is not valid UTF-8.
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

}  // namespace

int main(int argc, char **argv) {
    const char *paths[2];
    int count = 0;
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (!optionsDone && arg[0] == '-' && arg[1] != '\0') {
            if (std::strcmp(arg, "--") == 0) {
                optionsDone = true;
            } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
                PrintHelp();
                return 0;
            } else if (std::strcmp(arg, "--version") == 0) {
                std::printf("quorbel %s\n", QUORBEL_VERSION_STRING);
                return 0;
            } else {
                std::fprintf(stderr, "quorbel: unknown option '%s'\n%s", arg, USAGE);
                return EXIT_USAGE;
            }
            continue;
        }
        if (count == 2) {
            std::fprintf(stderr, "quorbel: too many arguments\n%s", USAGE);
            return EXIT_USAGE;
        }
        paths[count++] = arg;
    }
    if (count != 2) {
        std::fprintf(stderr, "quorbel: expected INPUT and OUTPUT\n%s", USAGE);
        return EXIT_USAGE;
    }

    std::wstring wide[2];
    for (int i = 0; i < 2; ++i) {
        if (!DecodeUtf8(paths[i], &wide[i])) {
            std::fprintf(stderr, "quorbel: '%s': file name is not valid UTF-8\n", paths[i]);
            return EXIT_PROCESSING;
        }
    }
    errno = 0;
    const int result = Quorbel(wide[0].c_str(), wide[1].c_str());
    const int why = errno;
    std::fflush(stdout);
    if (result != QUORBEL_OK) {
        ReportFailure(result, why, paths[0], paths[1]);
        return EXIT_PROCESSING;
    }
    return 0;
}
