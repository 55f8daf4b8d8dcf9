// SPDX-License-Identifier: MIT
// quorbel: the robot-voice effect on the command line.
//
//   quorbel [-q] [CONTROLS] INPUT OUTPUT
//   quorbel [-q] [-v] [-j N] [CONTROLS] -o DIR INPUT...
//
// CONTROLS are the plugins' (live/robot_voice.h): --pitch, --mix, --gain, --level,
// --pitch-hz, and --channel for stereo input.
//
// Exit status: 0 success, 1 a file could not be processed, 2 usage error.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "batch.h"
#include "live/robot_voice.h"
#include "convert/media_module.h"
#include "convert/sink_formats.h"
#include "names.h"

namespace {

using quorbel_tool::NamesStandardInput;
using quorbel_tool::NamesStandardOutput;
using quorbel_tool::Quoted;

// Returned here only when the output folder cannot be made. Other processing failures reach the
// shell through the status that RunJobs hands back to main.
constexpr int EXIT_PROCESSING = 1;
constexpr int EXIT_USAGE = 2;

// Shared by the help, which prints it to standard output, and by UsageError, which prints it to
// standard error after the message, so both show the same synopsis.
const char USAGE[] =
    "usage: quorbel [-q] [--format EXT] [CONTROLS] [--] INPUT OUTPUT\n"
    "       quorbel [-q] [-v] [-j N] [--resume] [--input-root ROOT] [--format EXT]\n"
    "               [CONTROLS] -o DIR [--] INPUT...\n";

// Prints the synopsis, a fixed introduction, one of three paragraphs on formats, then the option
// list. Ranges, defaults and block sizes are written out as plain text here, so a change to a
// control's limits must be carried over by hand; the error messages in main build theirs from the
// constants.
void PrintHelp() {
    std::fputs(USAGE, stdout);
    std::fputs("\n"
               "Turns the speech in each INPUT into a monotone robot voice, with the same\n"
               "channels and sample rate, and writes it in the format OUTPUT's extension\n"
               "names.  OUTPUT is replaced only when the whole file has been written; it\n"
               "may be INPUT itself.  The effect's report of each file goes to standard\n"
               "output.\n"
               "\n"
               "INPUT - (or /dev/stdin) reads standard input; OUTPUT - (or /dev/stdout)\n"
               "writes a WAVE stream to standard output, and the reports then go to\n"
               "standard error.  Audio is never read from or written to a terminal (-,\n"
               "/dev/tty, the name tty prints).  A reader that stops early (| head) ends\n"
               "the tool quietly, as SIGPIPE does.\n"
               "\n"
               "From a pipe to a pipe, the input is processed as it arrives, the output at\n"
               "most 512 frames behind; a plain 16-bit WAVE stream keeps its header (a\n"
               "stream of unknown length stays one), any other (WAVE with other chunks\n"
               "before its data among them) gets that of a stream of unknown length:\n"
               "  arecord -f S16_LE -r 16000 -t wav | quorbel - - | aplay\n"
               "\n"
               "A .wav output is a well-formed 16-bit PCM WAVE file: only the data chunk is\n"
               "audio, a stream's header of unknown length (0xFFFFFFFF, 0x7FFFF000) ends\n"
               "where the samples end, a short file is padded with silence to its declared\n"
               "length in whole frames (with one warning first; past 1 GiB of silence it\n"
               "holds only the frames it has), and a header the format cannot\n"
               "hold (0 Hz, 32768 channels, an output of 4 GiB or more) is refused before\n"
               "anything is written.\n"
               "\n",
               stdout);
    // Filled by MediaCodecsInstalled and quoted in the first paragraph below. That call is made
    // only when media support was built in, because the && stops at a false left side.
    std::string missing;
    if (quorbel::MediaFormatsBuilt() && !quorbel::MediaCodecsInstalled(&missing)) {
        // The string joined here is a temporary that lives until the end of the whole fputs call,
        // so its c_str() stays valid while it is printed.
        std::fputs(("This quorbel reads and writes 16-bit PCM WAVE files with the plain 44-byte\n"
                    "header only: it reads and writes other layouts and formats through\n" +
                    missing + ";\nreinstall quorbel.\n")
                       .c_str(),
                   stdout);
    } else if (quorbel::MediaFormatsBuilt()) {
        std::fputs("INPUT may be any audio FFmpeg's libraries read (WAVE in any layout, FLAC,\n"
                   "MP3, AAC/M4A, Ogg Vorbis and Opus, ALAC, AIFF, CAF, WavPack, ...), or the\n"
                   "first audio stream of a video (MP4, MOV, MKV, WebM, AVI).  OUTPUT may end\n"
                   "in ",
                   stdout);
        // The list of extensions comes from the same function that the --format error uses, so
        // help and error name the same formats.
        std::fputs(quorbel::KnownOutputFormats().c_str(), stdout);
        std::fputs(";\n"
                   "a video container keeps every other stream of the input, its tags,\n"
                   "chapters and side data (rotation), or refuses a stream it cannot hold.\n",
                   stdout);
    } else {
        std::fputs("This build reads and writes 16-bit PCM WAVE files with the plain 44-byte\n"
                   "header only; for other layouts and formats install FFmpeg's libraries\n"
                   "(apt-get install libavformat-dev libavcodec-dev libswresample-dev\n"
                   "libavutil-dev) and rebuild.\n",
                   stdout);
    }
    // From here on the text is the same whichever of the three paragraphs was printed.
    std::fputs("\n"
               "  -o, --output-dir=DIR  write each INPUT to DIR/NAME.wav (NAME: INPUT's file\n"
               "                        name without its extension); DIR is created if missing\n"
               "      --format=EXT      with -o, write DIR/NAME.EXT (wav, flac, mp3, ...), or\n"
               "                        with 'same' each INPUT's own name and format; with\n"
               "                        OUTPUT -, the format of standard output (wav, flac,\n"
               "                        mp3, ogg, opus, mka, mkv, webm stream to a pipe)\n"
               "      --input-root=ROOT with -o, write each INPUT under the folder ROOT to\n"
               "                        DIR/ and its folder below ROOT (ROOT/a/b/x.flac to\n"
               "                        DIR/a/b/x.wav; folders made as needed), so that\n"
               "                        names need be unique within a folder only\n"
               "  -j, --jobs=N          with -o, process N files at a time (default: one per\n"
               "                        processor; for WAVE files, 8 per processor with\n"
               "                        AVX2, else 4)\n"
               "      --resume          with -o, keep each output that DIR's journal shows\n"
               "                        made from its input as it is now, with these\n"
               "                        settings, and unchanged since; write the others\n"
               "  -q, --quiet           print no reports (the audio still goes where OUTPUT\n"
               "                        says); with -o, no warnings but the line that counts\n"
               "                        the outputs held at full scale\n"
               "  -v, --verbose         with -o, a warning for each file held at full scale\n"
               "                        too, not only the line that counts them\n"
               "\n"
               "CONTROLS, the LV2 and LADSPA plugins' own, for every file:\n"
               "      --pitch=SEMITONES the robot's pitch from the default, -36 to +36 (0):\n"
               "                        one pulse every round(128 x 2^(-SEMITONES/12)) frames\n"
               "      --pitch-hz=HZ     the pitch in hertz at each file's own rate, from rate /\n"
               "                        1024 to rate / 16 Hz (46.875 to 3000 Hz at 48 kHz):\n"
               "                        one pulse every round(rate / HZ) frames (the default,\n"
               "                        128 frames, is 125 Hz at 16 kHz, 344.5 Hz at 44.1 kHz,\n"
               "                        375 Hz at 48 kHz)\n"
               "      --mix=SHARE       the robot voice's share of the output, 0 to 1 (1); the\n"
               "                        rest is the input\n"
               "      --gain=DB         the output's gain, -24 to +24 dB (0)\n"
               "      --level=LEVEL     exact (the default): the effect's own level, held at\n"
               "                        full scale; auto: the voice at the input's loudness\n"
               "                        (and --gain), its peaks kept below -1 dBFS by a\n"
               "                        limiter that looks 31 frames ahead (the output stays\n"
               "                        aligned with the input)\n"
               "      --channel=WHICH   the channel of a stereo input the voice is made from,\n"
               "                        written to both: first (the default), second, or mix\n"
               "                        (their mean)\n"
               "A warning names each file whose output was held at full scale (clipped),\n"
               "with the --gain that would have kept it below or --level auto, and each\n"
               "stereo file whose chosen channel is silent while the other is not.\n"
               "  -h, --help            show this help and exit\n"
               "      --version         show the version and exit\n"
               "      --                end of options\n"
               "\n"
               "With -o, a progress line is shown on standard error when it is a terminal,\n"
               "and at the end one line per failed file is printed there.  SIGINT (Ctrl-C), SIGTERM or\n"
               "SIGHUP stops cleanly: files done stay, no temporary file is left, and one\n"
               "line counts the files written, failed, stopped and not started.  Each output\n"
               "of -o is recorded in DIR/.quorbel-journal (its input, size and time, the\n"
               "settings, the output's SHA-256), which --resume reads.\n"
               "\n"
               "Exit status: 0 success, 1 a file could not be processed, 2 usage error,\n"
               "128 + N stopped by signal N.\n",
               stdout);
}

// Returns the exit status rather than calling exit, so that main can write `return
// UsageError(...)` and its locals are destroyed as usual. The message is passed as an argument to
// %s and not as the format, so a percent sign in a file name prints as it stands.
int UsageError(const std::string &message) {
    std::fprintf(stderr, "quorbel: %s\n%s", message.c_str(), USAGE);
    return EXIT_USAGE;
}

// A control's value: a finite number within [lo, hi].
bool ParseControl(const char *text, double lo, double hi, double *value) {
    // Set by strtod to the first character it did not use. The result goes to *value only after
    // every check has passed, so a refused text leaves the caller's number as it was.
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // otherwise look like a failure of this call.
    errno = 0;
    const double v = std::strtod(text, &end);
    // end == text catches an empty or wordless value, and *end catches leftovers such as the "dB"
    // of "3dB". The finite test is needed besides the range: with hi = HUGE_VAL, as --pitch-hz
    // passes, "inf" would satisfy v <= hi. The limits themselves are accepted, so with -24 to +24
    // the text "24" passes and "24.1" does not.
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || !(v >= lo && v <= hi)) return false;
    *value = v;
    return true;
}

// "from -24 to +24" for a range.
std::string RangeText(double lo, double hi, bool sign) {
    // Large enough for any two numbers: %g prints six significant digits by default, so each takes
    // about a dozen characters at most.
    char text[64];
    // Only the upper limit gets a forced plus sign; a negative lower limit prints its own minus.
    // Without `sign`, 0 and 1 give "from 0 to 1".
    std::snprintf(text, sizeof text, sign ? "from %g to %+g" : "from %g to %g", lo, hi);
    return text;
}

// Reads the count for -j. Zero is refused because main keeps 0 for "not given" and then picks the
// number itself.
bool ParseJobs(const char *text, int *jobs) {
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    // The comparison with INT_MAX comes before the conversion to int: where long has 64 bits,
    // 4294967297 would otherwise be cut down to 1. A number too large even for long is caught
    // through errno.
    if (errno != 0 || end == text || *end != '\0' || n < 1 || n > INT_MAX) return false;
    *jobs = int(n);
    return true;
}

// Creates `folder` if it does not exist.  Returns false with a message.
bool EnsureFolder(const std::string &folder, std::string *error) {
    struct stat st;
    // stat follows symbolic links, so a link to a folder counts as a folder.
    if (stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        *error = "output folder " + Quoted(folder.c_str()) + " is not a folder";
        return false;
    }
    // Makes one level only: a missing parent makes mkdir fail, and the reason is reported. The
    // umask narrows the 0777. EEXIST counts as success because another process may create the
    // folder between the stat above and this call.
    if (mkdir(folder.c_str(), 0777) == 0 || errno == EEXIST) return true;
    *error = "cannot create output folder " + Quoted(folder.c_str()) + ": " + std::strerror(errno);
    return false;
}

}  // namespace

// Works in two stages. The loop reads the options, checking each value as it comes; the checks
// that involve several options or the operands wait until all have been read, since options may
// come in any order. Then -o decides between a single job and a planned batch, and both end in
// RunJobs, whose result is the exit status. The output folder is made only after the last usage
// check, so a mistyped command does not leave an empty folder behind.
int main(int argc, char **argv) {
    // Options with no short form get numbers from 256 up, beyond any character, so they cannot
    // collide with 'o' or 'j'. The test of optopt in the default case relies on the same boundary.
    enum {
        OPT_VERSION = 256, OPT_FORMAT, OPT_PITCH, OPT_PITCH_HZ, OPT_MIX, OPT_GAIN, OPT_CHANNEL, OPT_LEVEL, OPT_RESUME,
        OPT_INPUT_ROOT
    };
    // With a null third field getopt_long returns the fourth, so a long option with a short form
    // lands in the same case as its letter. The row of zeros ends the table and must stay last.
    static const option longOptions[] = {
        {"output-dir", required_argument, nullptr, 'o'},
        {"jobs", required_argument, nullptr, 'j'},
        {"quiet", no_argument, nullptr, 'q'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPT_VERSION},
        {"format", required_argument, nullptr, OPT_FORMAT},
        {"pitch", required_argument, nullptr, OPT_PITCH},
        {"pitch-hz", required_argument, nullptr, OPT_PITCH_HZ},
        {"mix", required_argument, nullptr, OPT_MIX},
        {"gain", required_argument, nullptr, OPT_GAIN},
        {"channel", required_argument, nullptr, OPT_CHANNEL},
        {"level", required_argument, nullptr, OPT_LEVEL},
        {"resume", no_argument, nullptr, OPT_RESUME},
        {"input-root", required_argument, nullptr, OPT_INPUT_ROOT},
        {nullptr, 0, nullptr, 0},
    };
    // One set of controls for the whole run, copied into each job once the options have been read.
    quorbel::LiveControls controls;
    // Needed because --pitch=0 is a valid request that the number alone would not reveal.
    bool pitchGiven = false;
    double value = 0.0;
    // Null means that -o was not given, which selects the form with INPUT and OUTPUT.
    const char *folder = nullptr;
    const char *format = nullptr;
    // 0 stands for "no -j", which ParseJobs never yields.
    int jobs = 0;
    bool quiet = false, verbose = false;
    bool resume = false;
    const char *inputRoot = nullptr;
    // Keeps getopt_long from printing its own messages; the cases ':' and default below word them
    // instead.
    opterr = 0;
    for (;;) {
        // The leading colon makes a missing value come back as ':' rather than '?', so that it
        // gets its own message. A lone "-" is not an option to getopt, which is how the standard
        // streams can be given as operands.
        const int c = getopt_long(argc, argv, ":o:j:qvh", longOptions, nullptr);
        if (c == -1) break;
        switch (c) {
        case 'o':
            // optarg points into argv, so the pointer stays good until main returns. When an
            // option is repeated, the last one wins.
            folder = optarg;
            break;
        case 'j':
            if (!ParseJobs(optarg, &jobs)) return UsageError("-j needs a whole number of at least 1, not '" +
                                                             std::string(optarg) + "'");
            break;
        case 'q':
            quiet = true;
            break;
        case 'v':
            verbose = true;
            break;
        case 'h':
            // Acts at once: options before -h have already been checked, those after it are not
            // looked at. `--mix=7 -h` is a usage error, while `-h --mix=7` prints the help.
            PrintHelp();
            return 0;
        case OPT_FORMAT:
            format = optarg;
            // Checking here is what lets the later lookups of the same name use their result
            // without a test for null. "same" is let through separately, and must be dealt with
            // before each of those lookups.
            if (std::strcmp(format, "same") != 0 && quorbel::SinkFormatForExtension(format) == nullptr)
                return UsageError("--format " + Quoted(format) + " is no format quorbel writes; it writes " +
                                  quorbel::KnownOutputFormats() + ", or 'same'");
            break;
        case OPT_VERSION:
            std::printf("quorbel %s\n", QUORBEL_VERSION_STRING);
            return 0;
        case OPT_PITCH:
            // The range is checked in double, before the value is narrowed to the float that the
            // control holds.
            if (!ParseControl(optarg, quorbel::PITCH_MIN, quorbel::PITCH_MAX, &value))
                return UsageError("--pitch needs semitones " + RangeText(quorbel::PITCH_MIN, quorbel::PITCH_MAX, true) +
                                  ", not " + Quoted(optarg));
            controls.pitch = float(value);
            pitchGiven = true;
            break;
        case OPT_PITCH_HZ:
            // ParseControl accepts its lower limit, so zero has to be excluded here. The check
            // after the loop takes a pitchHz above 0 to mean that the option was given. The upper
            // limit is open, because the usable range depends on each file's sample rate, which is
            // not known yet.
            if (!ParseControl(optarg, 0.0, HUGE_VAL, &value) || !(value > 0.0))
                return UsageError("--pitch-hz needs a finite number of hertz above 0, not " + Quoted(optarg));
            controls.pitchHz = value;
            break;
        case OPT_MIX:
            if (!ParseControl(optarg, quorbel::MIX_MIN, quorbel::MIX_MAX, &value))
                return UsageError("--mix needs the robot voice's share " +
                                  RangeText(quorbel::MIX_MIN, quorbel::MIX_MAX, false) + ", not " + Quoted(optarg));
            controls.mix = float(value);
            break;
        case OPT_GAIN:
            if (!ParseControl(optarg, quorbel::GAIN_DB_MIN, quorbel::GAIN_DB_MAX, &value))
                return UsageError("--gain needs decibels " + RangeText(quorbel::GAIN_DB_MIN, quorbel::GAIN_DB_MAX, true) +
                                  ", not " + Quoted(optarg));
            controls.gain = float(value);
            break;
        case OPT_CHANNEL:
            // The words must match exactly, in lower case and unshortened.
            if (std::strcmp(optarg, "first") == 0) {
                controls.channel = quorbel::STEREO_FIRST;
            } else if (std::strcmp(optarg, "second") == 0) {
                controls.channel = quorbel::STEREO_SECOND;
            } else if (std::strcmp(optarg, "mix") == 0) {
                controls.channel = quorbel::STEREO_MIX;
            } else {
                return UsageError("--channel needs first, second or mix, not " + Quoted(optarg));
            }
            break;
        case OPT_LEVEL:
            if (std::strcmp(optarg, "exact") == 0) {
                controls.level = quorbel::LEVEL_EXACT;
            } else if (std::strcmp(optarg, "auto") == 0) {
                controls.level = quorbel::LEVEL_AUTO;
            } else {
                return UsageError("--level needs exact or auto, not " + Quoted(optarg));
            }
            break;
        case OPT_RESUME:
            resume = true;
            break;
        case OPT_INPUT_ROOT:
            // An empty name is refused because the call to PlanBatch below passes an empty string
            // to mean that there is no root.
            if (optarg[0] == '\0') return UsageError("--input-root needs a folder name");
            inputRoot = optarg;
            break;
        case ':':
            // After a missing value optind is already past the option, so the element before it is
            // the one to name.
            return UsageError(std::string("option '") + argv[optind - 1] + "' needs a value");
        default:
            // For an unknown short option optopt holds its letter. The letter is used because in a
            // cluster such as -qx the element before optind need not be the one at fault. An
            // unknown long option leaves optopt at 0 and is named by its whole text below.
            if (optopt != 0 && optopt < 256) return UsageError(std::string("unknown option '-") + char(optopt) + "'");
            return UsageError(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    // Has to wait for the end of the loop, since the two options may come in either order.
    if (pitchGiven && controls.pitchHz > 0.0) return UsageError("--pitch and --pitch-hz both set the pitch: give one");
    // getopt_long has by now moved the operands behind the options, so they run from optind to the
    // end. The vector holds pointers into argv and owns no text.
    std::vector<const char *> operands(argv + optind, argv + argc);
    // A write past a file-size limit (ulimit -f) fails with EFBIG and is
    // reported; the signal's default would kill the tool and leave its
    // temporary files behind.
    std::signal(SIGXFSZ, SIG_IGN);

    // The form with one INPUT and one OUTPUT. Options that make sense only for a batch are refused
    // here rather than ignored, starting with those that carry a "not given" value to test.
    if (folder == nullptr) {
        if (jobs != 0) return UsageError("-j works with -o DIR only");
        if (resume) return UsageError("--resume works with -o DIR only");
        if (inputRoot != nullptr) return UsageError("--input-root works with -o DIR only");
        if (operands.size() != 2) return UsageError(operands.size() < 2 ? "expected INPUT and OUTPUT" : "too many arguments (to process several files, use -o DIR)");
        // The second half lets through a name that stands for either stream, such as "-", which
        // means standard input in this position. Only a name for the output alone, such as
        // /dev/stdout, is refused. The next check is its mirror image for OUTPUT.
        if (NamesStandardOutput(operands[0]) && !NamesStandardInput(operands[0]))
            return UsageError(Quoted(operands[0]) + " is standard output, which cannot be read");
        if (NamesStandardInput(operands[1]) && !NamesStandardOutput(operands[1]))
            return UsageError(Quoted(operands[1]) + " is standard input, which cannot be written");
        if (format != nullptr && !NamesStandardOutput(operands[1]))
            return UsageError("--format names the format of standard output or of -o DIR's files; the name " +
                              Quoted(operands[1]) + " names its own by its extension");
        // Must come before the lookup below, which would be made with "same" as if it were an
        // extension.
        if (format != nullptr && std::strcmp(format, "same") == 0)
            return UsageError("--format same works with -o DIR only");
        quorbel_tool::BatchJob job{operands[0], operands[1], nullptr};
        // Takes the spelling from the format table rather than the user's own text.
        if (format != nullptr) job.streamFormat = quorbel::SinkFormatForExtension(format)->extension;
        job.controls = controls;
        // One job, one at a time. The arguments for resuming and verbosity are left at their
        // defaults.
        return quorbel_tool::RunJobs({job}, 1, quiet, false);
    }

    if (operands.empty()) return UsageError("expected at least one INPUT");
    // Catches `-o "$DIR"` with the variable unset, as a usage error rather than a failed mkdir
    // later.
    if (folder[0] == '\0') return UsageError("-o needs a folder name");
    if (NamesStandardOutput(folder)) return UsageError("-o needs a folder; standard output holds one file only");
    // Unlike the form above there is no exception for "-": outputs here are named after their
    // inputs, and a stream has no file name to take.
    for (const char *input : operands)
        if (NamesStandardInput(input) || NamesStandardOutput(input))
            return UsageError("standard input works with one file only: quorbel - OUTPUT (not with -o DIR)");
    std::vector<quorbel_tool::BatchJob> plan;
    std::string error;
    // Goes to PlanBatch as the extension for the outputs. The word "same" is passed on as it is,
    // and any other --format is replaced by its table entry's spelling.
    std::string extension = "wav";
    if (format != nullptr)
        extension = std::strcmp(format, "same") == 0 ? "same" : quorbel::SinkFormatForExtension(format)->extension;
    // Fills the plan with one batch's jobs or gives the reason it cannot. A failure counts as a
    // usage error, and at this point main has not yet created the folder.
    if (!quorbel_tool::PlanBatch(operands, folder, extension, &plan, &error, inputRoot != nullptr ? inputRoot : ""))
        return UsageError(error);
    // By reference, so that the controls land in the plan's own jobs and not in copies.
    for (quorbel_tool::BatchJob &job : plan) job.controls = controls;
    if (!EnsureFolder(folder, &error)) {
        std::fprintf(stderr, "quorbel: %s\n", error.c_str());
        // Status 1 and no synopsis, because the command line itself was in order.
        return EXIT_PROCESSING;
    }
    // Waits for the plan because the default depends on the files in it; the help gives WAVE files
    // a higher count than others.
    if (jobs == 0) jobs = quorbel_tool::DefaultFilesAtOnce(plan);
    return quorbel_tool::RunJobs(plan, jobs, quiet, true, resume, verbose);
}
