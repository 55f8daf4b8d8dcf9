// SPDX-License-Identifier: MIT
// The effect through the built shared object, loaded with dlopen and looked
// up by name as a host does: real files, the header and the reports, the
// sample loop's end-of-input rules, every failure with nothing left behind,
// file modes, in-place processing, non-ASCII paths and concurrent calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace {

using namespace testing_support;

// One call of the effect as the tests see it. The output is read back from the output path once
// the call is over, so it shows what that path holds then, whatever the result says.
struct Outcome {
    int result = -1;
    int error = 0;       // errno right after the call
    std::string report;  // standard output of the call
    Bytes output;
};

Outcome CallCapturing(const std::string &in, const std::string &out) {
    Outcome outcome;
    // The call runs inside CaptureStdout because the library prints its reports there. errno is
    // cleared first, so that a value left by earlier work is not taken for the call's, and copied
    // straight after, before the end of the capture or the reading of the file can change it.
    outcome.report = CaptureStdout([&] {
        errno = 0;
        outcome.result = Call(in, out);
        outcome.error = errno;
    });
    outcome.output = ReadBytes(out);
    return outcome;
}

// Processes `input` through files in `dir`.
Outcome Process(const ScratchDir &dir, const Bytes &input) {
    // The same two names are used for each run, so one folder serves many calls. A later run
    // overwrites in.wav and out.wav, and an earlier result lives on only in the Outcome that was
    // returned.
    WriteBytes(dir / "in.wav", input);
    return CallCapturing(dir / "in.wav", dir / "out.wav");
}

// The output words of a file (after its 44-byte header).
std::vector<int16_t> WordsOf(const Bytes &file) {
    std::vector<int16_t> words;
    // The test i + 1 < size drops an odd last byte and gives no words for a file of 44 bytes or
    // fewer. With 47 bytes, i = 44 is read as one word and i = 46 stops the loop.
    for (size_t i = 44; i + 1 < file.size(); i += 2) words.push_back(static_cast<int16_t>(Le16(file, i)));
    return words;
}

// What the engine makes of `samples` as the frames of a complete mono file.
std::vector<int16_t> MonoResult(const ScratchDir &dir, const std::vector<int16_t> &samples) {
    // The expected words come from the library itself, so the tests built on this compare one run
    // with another and hold no fixed sample values. The check is an EXPECT because an ASSERT
    // cannot be used in a function that returns a value.
    const Outcome o = Process(dir, WaveOf(1, 16000, samples));
    EXPECT_EQ(o.result, QUORBEL_OK);
    return WordsOf(o.output);
}

// Turns {a, b} into {a, a, b, b}: what a stereo output looks like when both channels carry the
// result for the left one.
std::vector<int16_t> Twice(const std::vector<int16_t> &mono) {
    std::vector<int16_t> out;
    for (int16_t s : mono) {
        out.push_back(s);
        out.push_back(s);
    }
    return out;
}

// The first vector is taken by value and extended, so the caller's own stays as it was.
std::vector<int16_t> Concat(std::vector<int16_t> a, const std::vector<int16_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// --- header and reports -----------------------------------------------------------

TEST(EndToEnd, HeaderAndReports) {
    ScratchDir dir;
    const Outcome o = Process(dir, WaveOf(1, 16000, Voice(3000, 1)));
    ASSERT_EQ(o.result, QUORBEL_OK);
    ASSERT_EQ(o.output.size(), 44u + 6000u);
    const Bytes header(o.output.begin(), o.output.begin() + 44);
    // Wave with a declared size of 6000 and no words gives a bare 44-byte header, so the whole
    // header is compared at once. 3000 mono samples of 2 bytes make the 6000.
    EXPECT_EQ(header, Wave(1, 16000, 6000, {}));
    EXPECT_EQ(o.report,
              "Wave data is\n"
              "Channel       = 1 ch\n"
              "Sample rate   = 16000 Hz \n"
              "Sample number = 3000\n"
              "\n"
              "Output WAVE data is\n"
              "Channel       = 1 ch\n"
              "Sample rate   = 16000 Hz \n"
              "Sample number = 3000\n");

    // A stereo input declaring 8-bit samples and a size of no whole frames:
    // 16-bit PCM out, rounded down to whole frames.
    Bytes stereo = Wave(2, 8000, 4002, Words(Voice(2001, 2)));
    // Byte 34 of a canonical WAV header is the low byte of the bits per sample. The declared 4002
    // bytes are 1000 stereo frames of 4 bytes with 2 bytes over, so the output must declare 4000
    // and the report must say 1000.
    stereo[34] = 8;
    const Outcome s = Process(dir, stereo);
    ASSERT_EQ(s.result, QUORBEL_OK);
    EXPECT_EQ(Bytes(s.output.begin(), s.output.begin() + 44), Wave(2, 8000, 4000, {}));
    EXPECT_EQ(s.report,
              "Wave data is\nChannel       = 2 ch\nSample rate   = 8000 Hz \nSample number = 1000\n"
              "\nOutput WAVE data is\nChannel       = 2 ch\nSample rate   = 8000 Hz \nSample number = 1000\n");
}

// --- the end of the input ---------------------------------------------------------

TEST(EndToEnd, EndOfInputRules) {
    ScratchDir dir;
    const std::vector<int16_t> left = Voice(3000, 3), right = Voice(3000, 4);
    std::vector<int16_t> frames;  // complete stereo frames
    for (size_t i = 0; i < left.size(); ++i) {
        frames.push_back(left[i]);
        frames.push_back(right[i]);
    }
    // A frame here is two words, left then right, so n frames are the first 2 * n words. n must
    // not exceed 3000, the number of frames built above.
    auto firstFrames = [&frames](size_t n) { return std::vector<int16_t>(frames.begin(), frames.begin() + 2 * n); };
    auto firstLeft = [&left](size_t n) { return std::vector<int16_t>(left.begin(), left.begin() + n); };

    // The declared size and the words are held apart because they need not agree: the header
    // follows the size the input declares, while the words follow what the loop reads. With 5980
    // bytes declared and 6000 present, the header says 5980 and 3000 words come out.
    struct EndCase {
        std::string name;
        Bytes input;
        uint32_t headerDataSize;        // what the output header declares
        std::vector<int16_t> expected;  // the output words
    };
    Bytes oddMono = WaveOf(1, 16000, left);
    oddMono.push_back(0x7F);
    Bytes oddStereo = WaveOf(2, 16000, frames);
    oddStereo.push_back(0x7F);
    // The MonoResult calls run while this table is built, one after the other in the same folder,
    // and are finished before the loop below starts. For three channels, N is the declared size
    // over 6 bytes: 18000 gives 3000, so 2000 samples are padded with 1000 zeros, not up to the
    // 9000 samples of 3000 frames.
    const EndCase cases[] = {
        {"complete mono: N words", WaveOf(1, 16000, left), 6000, MonoResult(dir, left)},
        {"complete stereo: 2N words, the left channel's result twice", WaveOf(2, 16000, frames), 12000,
         Twice(MonoResult(dir, left))},
        {"short mono: padded with zeros up to N", Wave(1, 16000, 6000, Words(firstLeft(1800))), 6000,
         MonoResult(dir, Concat(firstLeft(1800), std::vector<int16_t>(1200, 0)))},
        {"short stereo: a zero frame written once ends it", Wave(2, 16000, 12000, Words(firstFrames(900))), 12000,
         [&] {
             // The input ends after 900 of its 3000 declared frames. The loop then handles one
             // frame of zeros, so the mono run gets the same 901 samples: 900 real ones and a
             // zero. The first 900 results appear twice and the last once, 1801 words in all,
             // though the header still declares 12000 bytes.
             const std::vector<int16_t> mono = MonoResult(dir, Concat(firstLeft(900), {0}));
             std::vector<int16_t> out = Twice(std::vector<int16_t>(mono.begin(), mono.begin() + 900));
             out.push_back(mono[900]);
             return out;
         }()},
        {"stereo ending on a lone first sample", Wave(2, 16000, 12000, Words(Concat(firstFrames(900), {left[900]}))),
         12000,
         [&] {
             // As above, but the 901st sample is a real one, left[900], whose right partner is
             // absent. It is processed and its result written once, which again makes 1801 words.
             const std::vector<int16_t> mono = MonoResult(dir, firstLeft(901));
             std::vector<int16_t> out = Twice(std::vector<int16_t>(mono.begin(), mono.begin() + 900));
             out.push_back(mono[900]);
             return out;
         }()},
        {"complete stereo with a lone sample after N frames", Wave(2, 16000, 4000, Words(Concat(firstFrames(1000), {left[1000]}))),
         4000,
         [&] {
             // Here the declared 4000 bytes are all present as 1000 frames, and one more sample
             // follows them. It is still processed, giving 2 * 1000 + 1 = 2001 words under a
             // header that declares 2000.
             const std::vector<int16_t> mono = MonoResult(dir, firstLeft(1001));
             std::vector<int16_t> out = Twice(std::vector<int16_t>(mono.begin(), mono.begin() + 1000));
             out.push_back(mono[1000]);
             return out;
         }()},
        {"20 bytes after the data: 10 more words", Wave(1, 16000, 5980, Words(left)), 5980, MonoResult(dir, left)},
        {"stereo frames after the data are processed too", Wave(2, 16000, 400, Words(frames)), 400,
         Twice(MonoResult(dir, left))},
        {"odd last byte of mono is ignored", oddMono, 6000, MonoResult(dir, left)},
        {"odd last byte of stereo is ignored", oddStereo, 12000, Twice(MonoResult(dir, left))},
        {"N = 0: the header only", Wave(1, 16000, 0, {}), 0, {}},
        {"N = 0 with words after the header: all processed", Wave(1, 16000, 0, Words(firstLeft(700))), 0,
         MonoResult(dir, firstLeft(700))},
        {"three channels: every sample a frame", Wave(3, 16000, 6000, Words(left)), 6000, MonoResult(dir, left)},
        {"three channels, short: zeros up to N samples, not N frames", Wave(3, 16000, 18000, Words(firstLeft(2000))), 18000,
         MonoResult(dir, Concat(firstLeft(2000), std::vector<int16_t>(1000, 0)))},
    };
    for (const EndCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = Process(dir, c.input);
        // A failed ASSERT ends the whole test, so the cases after it do not run. The size check
        // that follows must come before the header fields are read, since a shorter output has no
        // bytes at offsets 4 and 40.
        ASSERT_EQ(o.result, QUORBEL_OK);
        ASSERT_GE(o.output.size(), 44u);
        EXPECT_EQ(Le32(o.output, 40), c.headerDataSize);
        // The RIFF size at offset 4 counts what follows its own 8 bytes: the other 36 bytes of the
        // header and the data. For 6000 bytes of data it is 6036.
        EXPECT_EQ(Le32(o.output, 4), c.headerDataSize + 36u);
        EXPECT_EQ(o.output.size() % 2, 0u);
        EXPECT_TRUE(WordsOf(o.output) == c.expected)
            << "got " << WordsOf(o.output).size() << " words, expected " << c.expected.size();
    }
}

// --- failures -----------------------------------------------------------------------

// The paths of one attempt: by default a good input and an output path that
// holds an older file.
struct Attempt {
    // The library takes wchar_t paths, and wide strings can also hold values that no valid UTF-8
    // name could give, such as a lone surrogate.
    std::wstring input, output;
    // A string cannot stand for a null pointer, so these flags tell the call to pass nullptr in
    // place of the path.
    bool nullInput = false, nullOutput = false;
};

struct FailureCase {
    const char *name;
    int expected;
    int expectedErrno;  // 0: not checked
    // Runs after the good input and the older output are written and before the folder is listed,
    // so what it creates counts as having been there before the call.
    std::function<void(const ScratchDir &, Attempt *)> prepare;
    // When set, the call runs in a forked child after this has run there;
    // false from it means the case cannot be set up on this machine.
    std::function<bool()> inChild = nullptr;
};

// Runs the call in a forked child, which first runs `setup`; the result and
// errno come back through a pipe.  *ran is false when `setup` failed.
void CallInChild(const std::function<bool()> &setup, const std::function<int()> &call, int *result, int *error,
                 bool *ran) {
    Library();  // loaded before the fork
    *ran = false;
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    // Text still waiting in a stdio buffer at the fork would exist in both processes and could be
    // written twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(channel[0]);
        // The three values are the result, errno and whether the setup worked. They stay zero when
        // it fails, which the parent reads as a case that did not run.
        int report[3] = {0, 0, 0};
        if (setup()) {
            errno = 0;
            report[0] = call();
            report[1] = errno;
            report[2] = 1;
        }
        // _exit ends the child here without running the exit handlers it inherited and without
        // returning into the test runner, which would otherwise carry on in two processes.
        if (write(channel[1], report, sizeof report) != static_cast<ssize_t>(sizeof report)) _exit(2);
        _exit(0);
    }
    // The parent must give up its own copy of the writing end before it reads. Otherwise a child
    // that died without reporting would leave the read waiting for ever; now the read returns 0.
    close(channel[1]);
    int report[3] = {0, 0, 0};
    const ssize_t got = read(channel[0], report, sizeof report);
    close(channel[0]);
    int status = 0;
    // The child is collected before the check below, so a failed check leaves no zombie behind,
    // and the message can give the exit status. After such a failure *ran is still false, and the
    // caller makes no further checks.
    waitpid(child, &status, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof report)) << "the child did not report; status " << status;
    *result = report[0];
    *error = report[1];
    *ran = report[2] == 1;
}

// Gives up root's right to read every file (nothing to do for other users).
bool AsOrdinaryUser() { return geteuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0); }

// Eight bytes that are no WAV file, so an output that was replaced, cut short or partly written
// differs from them.
const Bytes OLD_OUTPUT = {'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e'};

// Runs one case in a fresh folder: write a good input and an older output, let the case spoil
// something, list the folder, make the call, then compare. After the call the same names must be
// there and out.wav must hold its old bytes.
void ExpectFailureLeavesNothing(const FailureCase &c) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const Bytes input = WaveOf(1, 16000, Voice(5000, 5));
    WriteBytes(dir / "in.wav", input);
    WriteBytes(dir / "out.wav", OLD_OUTPUT);
    Attempt a;
    a.input = Widen(dir / "in.wav");
    a.output = Widen(dir / "out.wav");
    c.prepare(dir, &a);
    // Taken after prepare, because some cases add to the folder: the one with a folder as input
    // would otherwise look as if the call had created folder.wav.
    const std::vector<std::string> before = ListDir(dir.path());

    // The pointers are taken from the strings of `a` when the call is made, so what prepare
    // changed is used, and `a` outlives the call.
    auto call = [&a] {
        return Library()(a.nullInput ? nullptr : a.input.c_str(), a.nullOutput ? nullptr : a.output.c_str());
    };
    int result = 0, error = 0;
    // Giving up root or lowering a hard limit cannot simply be undone, so such a case spends a
    // child process on it and the cases after it run unchanged.
    if (c.inChild) {
        bool ran = false;
        CaptureStdout([&] { CallInChild(c.inChild, call, &result, &error, &ran); });
        if (!ran) {
            std::printf("skipped: cannot be set up here\n");
            return;
        }
    } else {
        CaptureStdout([&] {
            errno = 0;
            result = call();
            error = errno;
        });
    }
    EXPECT_EQ(result, c.expected);
    // The two null path cases have 0 here: their result is checked, their errno is not.
    if (c.expectedErrno != 0) {
        EXPECT_EQ(error, c.expectedErrno) << std::strerror(error);
    }
    EXPECT_EQ(ListDir(dir.path()), before) << "a file was left behind or removed";
    EXPECT_EQ(ReadBytes(dir / "out.wav"), OLD_OUTPUT) << "the older output was touched";
}

TEST(EndToEnd, EveryFailureLeavesNothingBehind) {
    const FailureCase cases[] = {
        {"null input path", QUORBEL_ERR_NULL_PATH, 0, [](const ScratchDir &, Attempt *a) { a->nullInput = true; }},
        {"null output path", QUORBEL_ERR_NULL_PATH, 0, [](const ScratchDir &, Attempt *a) { a->nullOutput = true; }},
        {"input path with a lone surrogate U+D800", QUORBEL_ERR_PATH_ENCODING, EILSEQ,
         [](const ScratchDir &d, Attempt *a) { a->input = Widen(d / "in") + L'\xD800' + L".wav"; }},
        {"output path with a lone surrogate U+DFFF", QUORBEL_ERR_PATH_ENCODING, EILSEQ,
         [](const ScratchDir &d, Attempt *a) { a->output = Widen(d / "out") + L'\xDFFF' + L".wav"; }},
        {"output path with code point 0x110000", QUORBEL_ERR_PATH_ENCODING, EILSEQ,
         [](const ScratchDir &d, Attempt *a) {
             // One past U+10FFFF, the last code point. wchar_t has 32 bits on Linux, so the value
             // fits into a single element.
             a->output = Widen(d / "out") + static_cast<wchar_t>(0x110000) + L".wav";
         }},
        {"input path with a negative wchar_t", QUORBEL_ERR_PATH_ENCODING, EILSEQ,
         [](const ScratchDir &d, Attempt *a) { a->input = Widen(d / "") + static_cast<wchar_t>(-1); }},
        {"missing input", QUORBEL_ERR_INPUT_OPEN, ENOENT,
         [](const ScratchDir &d, Attempt *a) { a->input = Widen(d / "missing.wav"); }},
        {"unreadable input", QUORBEL_ERR_INPUT_OPEN, EACCES,
         [](const ScratchDir &d, Attempt *) {
             // The folder is opened to other users, so that the EACCES comes from the input's own
             // mode of 0 and not from a folder the child may not enter.
             chmod(d.path().c_str(), 0755);
             chmod((d / "in.wav").c_str(), 0);
         },
         AsOrdinaryUser},
        {"a folder as input", QUORBEL_ERR_INPUT_OPEN, EISDIR,
         [](const ScratchDir &d, Attempt *a) {
             mkdir((d / "folder.wav").c_str(), 0755);
             a->input = Widen(d / "folder.wav");
         }},
        {"input of 43 bytes", QUORBEL_ERR_INPUT_FORMAT, EINVAL,
         [](const ScratchDir &d, Attempt *) {
             // An empty mono file is just its 44-byte header, so 43 bytes is the longest input
             // that is still too short.
             Bytes b = WaveOf(1, 16000, {});
             b.resize(43);
             WriteBytes(d / "in.wav", b);
         }},
        {"empty input", QUORBEL_ERR_INPUT_FORMAT, EINVAL,
         [](const ScratchDir &d, Attempt *) { WriteBytes(d / "in.wav", {}); }},
        {"channel count 0", QUORBEL_ERR_INPUT_FORMAT, EINVAL,
         [](const ScratchDir &d, Attempt *) { WriteBytes(d / "in.wav", Wave(0, 16000, 2000, Words(Voice(1000, 1)))); }},
        {"output in a missing folder", QUORBEL_ERR_OUTPUT_OPEN, ENOENT,
         [](const ScratchDir &d, Attempt *a) { a->output = Widen(d / "no such folder/out.wav"); }},
        {"output to a full device", QUORBEL_ERR_OUTPUT_WRITE, ENOSPC,
         [](const ScratchDir &, Attempt *a) { a->output = L"/dev/full"; }},
        {"output write failing part way (file size limit)", QUORBEL_ERR_OUTPUT_WRITE, EFBIG,
         [](const ScratchDir &, Attempt *) {},
         [] {
             // By default SIGXFSZ ends a process that writes past its file size limit. When the
             // signal is ignored, the write fails with EFBIG instead, which is the error this case
             // expects.
             std::signal(SIGXFSZ, SIG_IGN);
             // The input has 5000 samples, so a whole output would take 44 + 10000 = 10044 bytes.
             // A limit of 5000 lets the writing start and stops it about half way.
             const struct rlimit limit = {5000, 5000};
             return setrlimit(RLIMIT_FSIZE, &limit) == 0;
         }},
    };
    for (const FailureCase &c : cases) ExpectFailureLeavesNothing(c);
}

// --- where the output goes ----------------------------------------------------------

TEST(EndToEnd, DevNullIsWrittenAndNotReplaced) {
    ScratchDir dir;
    WriteBytes(dir / "in.wav", WaveOf(1, 16000, Voice(3000, 6)));
    // A temporary file made beside the output would land in /dev, so that folder is listed before
    // and after the call.
    const std::vector<std::string> devBefore = ListDir("/dev");
    const Outcome o = CallCapturing(dir / "in.wav", "/dev/null");
    EXPECT_EQ(o.result, QUORBEL_OK);
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    // Had the output been renamed into place, as suits an ordinary file, /dev/null would now be a
    // regular file.
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(ListDir("/dev"), devBefore) << "a temporary file was left in /dev";
}

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. A file that
// cannot be examined gives 0, which matches none of the modes expected below.
mode_t ModeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(EndToEnd, NewFilesFollowTheUmaskReplacedFilesKeepTheirMode) {
    ScratchDir dir;
    WriteBytes(dir / "in.wav", WaveOf(1, 16000, Voice(2000, 7)));
    // The umask belongs to the whole process and umask() returns the old value only while setting
    // a new one, so it is saved here and put back at the end.
    const mode_t saved = umask(0);
    for (const mode_t mask : {mode_t(022), mode_t(027), mode_t(077), mode_t(0)}) {
        umask(mask);
        // A new name for each mask, because a file that is already there would keep its mode. The
        // number is printed in decimal: 022 gives new-18.wav.
        const std::string out = dir / ("new-" + std::to_string(mask) + ".wav");
        EXPECT_EQ(CallCapturing(dir / "in.wav", out).result, QUORBEL_OK);
        // With umask 027, 0666 & ~027 is 0640; with umask 0 all of 0666 is left.
        EXPECT_EQ(ModeOf(out), 0666 & ~mask) << "umask " << std::oct << mask;
    }
    // Under this umask a new file would get 0644, so the 0604 found at the end can only have come
    // from the older file. The changed content shows that the output was really written.
    umask(022);
    const std::string kept = dir / "kept.wav";
    WriteBytes(kept, OLD_OUTPUT);
    ASSERT_EQ(chmod(kept.c_str(), 0604), 0);
    const Outcome o = CallCapturing(dir / "in.wav", kept);
    EXPECT_EQ(o.result, QUORBEL_OK);
    EXPECT_NE(o.output, OLD_OUTPUT);
    EXPECT_EQ(ModeOf(kept), mode_t(0604));
    umask(saved);
}

TEST(EndToEnd, InPlaceEqualsProcessingACopy) {
    ScratchDir dir;
    const Bytes input = WaveOf(2, 22050, Voice(9000, 8));
    WriteBytes(dir / "copy.wav", input);
    const Outcome expected = CallCapturing(dir / "copy.wav", dir / "expected.wav");
    ASSERT_EQ(expected.result, QUORBEL_OK);

    WriteBytes(dir / "p.wav", input);
    // Input and output are the same path, so the output read back here is what replaced the input.
    // It must equal the run on a separate copy, which shows that no input was lost to the writing.
    const Outcome inPlace = CallCapturing(dir / "p.wav", dir / "p.wav");
    EXPECT_EQ(inPlace.result, QUORBEL_OK);
    EXPECT_EQ(inPlace.output, expected.output);
    EXPECT_EQ(inPlace.report, expected.report);
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"copy.wav", "expected.wav", "p.wav"}));
}

TEST(EndToEnd, NonAsciiPaths) {
    ScratchDir dir;
    const Bytes input = WaveOf(1, 16000, Voice(4000, 9));
    WriteBytes(dir / "plain.wav", input);
    const Outcome expected = CallCapturing(dir / "plain.wav", dir / "plain-out.wav");
    ASSERT_EQ(expected.result, QUORBEL_OK);

    const std::string folder = dir / "\xC3\xBCn\xC3\xAF \xE6\x97\xA5\xE6\x9C\xAC";  // "ünï 日本"
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string in = folder + "/s\xC3\xA4m ple.wav";     // "säm ple.wav"
    const std::string out = folder + "/\xF0\x9F\xA4\x96 out.wav";  // U+1F916, four bytes in UTF-8
    WriteBytes(in, input);
    const Outcome o = CallCapturing(in, out);
    EXPECT_EQ(o.result, QUORBEL_OK);
    EXPECT_EQ(o.output, expected.output);
    // The listing compares the raw bytes of the names. An output created under a different
    // encoding, or a temporary file left over, would show up as another entry.
    EXPECT_EQ(ListDir(folder), (std::vector<std::string>{"s\xC3\xA4m ple.wav", "\xF0\x9F\xA4\x96 out.wav"}));
}

// Every length of UTF-8 at both of its ends, and the scalar values around
// the surrogates, as real file names: the input is found under the name the
// encoding gives, and the output is created under it.  (The values just
// past them - surrogates, 0x110000 - are refused; see the failures above.)
TEST(EndToEnd, PathEncodingAtItsBoundaries) {
    struct Boundary {
        uint32_t codePoint;
        const char *utf8;
    };
    // The pairs sit where the encoded length changes: 0x7FF is the last value in two bytes and
    // 0x800 the first in three. The bits of 0x800 split into 0000, 100000 and 000000, which gives
    // E0 A0 80.
    const Boundary boundaries[] = {
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD7FF, "\xED\x9F\xBF"},
        {0xE000, "\xEE\x80\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    ScratchDir dir;
    const Bytes input = WaveOf(1, 16000, Voice(2000, 10));
    WriteBytes(dir / "plain.wav", input);
    const Outcome expected = CallCapturing(dir / "plain.wav", dir / "plain-out.wav");
    ASSERT_EQ(expected.result, QUORBEL_OK);
    for (const Boundary &b : boundaries) {
        char name[16];
        std::snprintf(name, sizeof name, "U+%04X", unsigned(b.codePoint));
        SCOPED_TRACE(name);
        // A folder for each code point keeps the listing below down to the one input and the one
        // output.
        const std::string folder = dir / name;
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        WriteBytes(folder + "/in" + b.utf8 + ".wav", input);
        // The wide paths are built from the code point, not from the UTF-8.
        const std::wstring wideFolder = Widen(folder);
        // The wide name and the UTF-8 name of the input are made independently, so the file is
        // found only if the library's own conversion gives the bytes in the table.
        const std::wstring in = wideFolder + L"/in" + wchar_t(b.codePoint) + L".wav";
        const std::wstring out = wideFolder + L"/out" + wchar_t(b.codePoint) + L".wav";
        int result = 0;
        // The library is called directly, since these paths are wide already and should not pass
        // through a conversion of the test's own.
        CaptureStdout([&] { result = Library()(in.c_str(), out.c_str()); });
        EXPECT_EQ(result, QUORBEL_OK);
        const std::string outName = std::string("out") + b.utf8 + ".wav";
        EXPECT_EQ(ListDir(folder), (std::vector<std::string>{std::string("in") + b.utf8 + ".wav", outName}));
        EXPECT_EQ(ReadBytes(folder + "/" + outName), expected.output);
    }
}

// --- concurrency --------------------------------------------------------------------

TEST(EndToEnd, SixteenThreadsGiveTheBytesOfOneAtATime) {
    constexpr int CALLS = 16;
    ScratchDir dir;
    std::vector<Bytes> expected(CALLS);
    for (int i = 0; i < CALLS; ++i) {
        // Channel counts go round 1, 2, 3 and the lengths grow from 6000 to 16500 samples, so the
        // calls differ in layout and duration, and data mixed up between two of them would show in
        // the bytes.
        const uint16_t channels = static_cast<uint16_t>(1 + i % 3);
        WriteBytes(dir / ("in" + std::to_string(i) + ".wav"),
                   WaveOf(channels, 16000, Voice(6000 + 700 * static_cast<size_t>(i), 100 + i)));
        const Outcome o = CallCapturing(dir / ("in" + std::to_string(i) + ".wav"), dir / ("one" + std::to_string(i) + ".wav"));
        ASSERT_EQ(o.result, QUORBEL_OK);
        expected[i] = o.output;
    }

    std::vector<int> results(CALLS, -1);
    // A starting gate: the threads count themselves in and spin until all 16 are there, so that
    // the calls overlap instead of running one after another as the threads are created.
    std::atomic<int> ready{0};
    // Standard output is shared by the whole process, so a single capture surrounds all the
    // threads. That is why they use Call and not CallCapturing, which would start a capture in
    // each.
    CaptureStdout([&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < CALLS; ++i) {
            // i is copied because the loop goes on changing it. The rest is taken by reference and
            // stays alive, as the threads are joined inside this block.
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < CALLS) std::this_thread::yield();
                // Each thread writes only its own element of a vector whose size no longer
                // changes, so no lock is needed. The joins below make the results visible to the
                // checks.
                results[i] = Call(dir / ("in" + std::to_string(i) + ".wav"), dir / ("many" + std::to_string(i) + ".wav"));
            });
        }
        for (std::thread &t : threads) t.join();
    });
    for (int i = 0; i < CALLS; ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        EXPECT_EQ(results[i], QUORBEL_OK);
        EXPECT_EQ(ReadBytes(dir / ("many" + std::to_string(i) + ".wav")), expected[i]);
    }
}

}  // namespace
