// SPDX-License-Identifier: MIT
// The plugins in the programs people use them from: sox's ladspa effect,
// lilv's lv2apply, lv2ls and lv2info, the LV2 validator, the README's
// ffmpeg and GStreamer lines as they are written there; and both plugins
// from an installed tree.  These run the build's plugins inside other
// programs, so the build must not be sanitized (see CMakeLists.txt).
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recordings.h"
#include "test_support.h"

namespace {

using recordings::Quoted;
using recordings::Shell;

// The 16-bit samples of a WAVE file a program wrote.
std::vector<int16_t> Samples(const std::string &path) {
    return recordings::DataSamples(testing_support::ReadBytes(path));
}

std::string WithLadspaPath(const std::string &dir) {
    return "LADSPA_PATH=" + Quoted(dir) + " ";
}
std::string WithLv2Path(const std::string &dir) {
    return "LV2_PATH=" + Quoted(dir) + " ";
}

// sox -D ... ladspa quorbel.so quorbel gives the library's output at every
// rate (sox converts the plugin's floats to 16 bits, rounding).
void ExpectSoxMatchesLibrary(const std::string &ladspaDir) {
    testing_support::ScratchDir dir;
    for (int rate : {8000, 22050, 48000}) {
        const recordings::Recording &speech = recordings::Speech(rate);
        const std::string out = dir / ("sox-" + std::to_string(rate) + ".wav");
        const std::string command = WithLadspaPath(ladspaDir) + "sox -D " + Quoted(speech.file) + " " +
                                    Quoted(out) + " ladspa quorbel.so quorbel";
        ASSERT_EQ(Shell(command), 0) << command;
        recordings::ExpectSamplesAtLibraryLevel(Samples(out), speech.library, "sox at " + std::to_string(rate));
    }
}

// lv2apply (lilv's file host) gives the library's output.
void ExpectLv2applyMatchesLibrary(const std::string &lv2Dir) {
    testing_support::ScratchDir dir;
    for (int rate : {22050, 44100}) {
        const recordings::Recording &speech = recordings::Speech(rate);
        const std::string out = dir / "lv2apply.wav";
        const std::string command = WithLv2Path(lv2Dir) + "lv2apply -i " + Quoted(speech.file) + " -o " +
                                    Quoted(out) + " urn:quorbel:robot-voice";
        ASSERT_EQ(Shell(command), 0) << command;
        recordings::ExpectSamplesAtLibraryLevel(Samples(out), speech.library,
                                                "lv2apply at " + std::to_string(rate));
    }
}

TEST(SoxLadspa, GivesTheLibrarysOutput) {
    ExpectSoxMatchesLibrary(QUORBEL_LADSPA_DIR);
}

// Stereo files: the library processes the first channel and writes the
// result to both; in sox that is `remix 1` before the plugin and `channels 2`
// after it.
TEST(SoxLadspa, StereoAsTheLibraryTakesIt) {
    const recordings::Recording &speech = recordings::Speech(22050);
    std::vector<int16_t> stereo;
    for (size_t i = 0; i < speech.input.size(); ++i) {
        stereo.push_back(speech.input[i]);
        stereo.push_back(int16_t(-speech.input[speech.input.size() - 1 - i] / 2));  // ignored
    }
    testing_support::ScratchDir dir;
    const std::string in = dir / "stereo.wav", out = dir / "sox.wav", library = dir / "library.wav";
    testing_support::WriteBytes(in, testing_support::WaveOf(2, 22050, stereo));
    ASSERT_EQ(testing_support::Call(in, library), 999);
    const std::string command = WithLadspaPath(QUORBEL_LADSPA_DIR) + "sox -D " + Quoted(in) + " " +
                                Quoted(out) + " remix 1 ladspa quorbel.so quorbel channels 2";
    ASSERT_EQ(Shell(command), 0) << command;
    recordings::ExpectSamplesAtLibraryLevel(Samples(out), Samples(library), "stereo");
}

TEST(Lv2Bundle, PassesTheValidator) {
    const std::string bundle = std::string(QUORBEL_LV2_DIR) + "/quorbel.lv2/";
    testing_support::ScratchDir dir;
    const std::string log = Quoted(dir / "validate.log");
    const std::string command = "lv2_validate " + Quoted(bundle + "manifest.ttl") + " " +
                                Quoted(bundle + "quorbel.ttl") + " >" + log + " 2>&1 && ! grep -E '(error|warning):' " +
                                log;
    EXPECT_EQ(Shell(command), 0) << command;
}

TEST(Lv2Bundle, ListedAndDescribedByLilv) {
    const std::string env = WithLv2Path(QUORBEL_LV2_DIR);
    EXPECT_EQ(Shell(env + "lv2ls | grep -qx urn:quorbel:robot-voice"), 0);
    EXPECT_EQ(Shell(env + "lv2info urn:quorbel:robot-voice | grep -q 'Has latency: *yes, reported by port 5'"), 0);
}

TEST(Lv2Bundle, Lv2applyGivesTheLibrarysOutput) {
    ExpectLv2applyMatchesLibrary(QUORBEL_LV2_DIR);
}

// The README's Live section, as text.
std::string LiveSection() {
    std::ifstream file(QUORBEL_README_PATH);
    std::stringstream text;
    text << file.rdbuf();
    const std::string readme = text.str();
    const size_t begin = readme.find("\n## Live: ");
    if (begin == std::string::npos) return std::string();
    const size_t end = readme.find("\n## ", begin + 1);
    return readme.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The lines of the section's shell blocks that start with `program `.
std::vector<std::string> ShellLines(const std::string &section, const std::string &program) {
    std::vector<std::string> lines;
    std::istringstream in(section);
    bool inBlock = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) {
            inBlock = !inBlock && line == "```sh";
            continue;
        }
        if (inBlock && line.rfind(program + " ", 0) == 0) lines.push_back(line);
    }
    return lines;
}

// True when `program` can be run; in CI it must be there.
bool Have(const std::string &program) {
    if (Shell("command -v " + program + " >/dev/null 2>&1") == 0) return true;
    if (std::getenv("CI") != nullptr) ADD_FAILURE() << program << " is missing (scripts/install-deps installs it)";
    return false;
}

// Each ffmpeg and gst-launch-1.0 line of the README, run as written in a
// folder holding in.wav, with LADSPA_PATH and LV2_PATH at the build's
// plugins (as the README's export line sets them for an installed tree):
// the lines without controls give the library's output, GStreamer's
// elements included, whose LADSPA default must not be worked out as 127
// frames; those with controls give what sox gives for the same controls.
TEST(ReadmeHostLines, FfmpegAndGstreamerRunAsWritten) {
    const std::string section = LiveSection();
    ASSERT_FALSE(section.empty()) << "no Live section in " << QUORBEL_README_PATH;
    const std::vector<std::string> ffmpeg = ShellLines(section, "ffmpeg");
    const std::vector<std::string> gst = ShellLines(section, "gst-launch-1.0");
    EXPECT_GE(ffmpeg.size(), 4u) << "the ladspa and lv2 filters, each plain and with controls";
    EXPECT_GE(gst.size(), 4u) << "the LADSPA and LV2 elements, each plain and with controls";
    std::vector<std::string> lines;
    if (Have("ffmpeg")) lines.insert(lines.end(), ffmpeg.begin(), ffmpeg.end());
    if (Have("gst-launch-1.0")) lines.insert(lines.end(), gst.begin(), gst.end());
    if (lines.empty()) GTEST_SKIP() << "neither ffmpeg nor gst-launch-1.0 is installed";

    testing_support::ScratchDir dir;
    const std::string env = "LADSPA_PATH=" + Quoted(QUORBEL_LADSPA_DIR) + " LV2_PATH=" + Quoted(QUORBEL_LV2_DIR) +
                            " GST_REGISTRY_1_0=" + Quoted(dir / "gst-registry.bin") + " HOME=" + Quoted(dir.path()) +
                            " export LADSPA_PATH LV2_PATH GST_REGISTRY_1_0 HOME; ";
    for (int rate : {22050, 48000}) {
        const recordings::Recording &speech = recordings::Speech(rate);
        // The README's controls: 5 semitones up, 80 % robot, -3 dB.
        const std::string sox = dir / "sox.wav";
        const std::string soxCommand = WithLadspaPath(QUORBEL_LADSPA_DIR) + "sox -D " + Quoted(speech.file) + " " +
                                       Quoted(sox) + " ladspa quorbel.so quorbel 5 0.8 -3";
        ASSERT_EQ(Shell(soxCommand), 0) << soxCommand;
        const std::vector<int16_t> withControls = Samples(sox);
        for (const std::string &line : lines) {
            const std::string what = line + " (" + std::to_string(rate) + " Hz)";
            const std::string run = dir / "run";
            ASSERT_EQ(Shell("rm -rf " + Quoted(run) + " && mkdir " + Quoted(run) + " && cp " + Quoted(speech.file) +
                            " " + Quoted(run + "/in.wav")),
                      0);
            const std::string command = "cd " + Quoted(run) + " && " + env + "{ " + line + "\n} </dev/null >" +
                                        Quoted(dir / "log") + " 2>&1";
            if (Shell(command) != 0) {
                const testing_support::Bytes log = testing_support::ReadBytes(dir / "log");
                FAIL() << what << "\n" << std::string(log.begin(), log.end());
            }
            const bool controlled = line.find("0.8") != std::string::npos;
            recordings::ExpectSamplesAtLibraryLevel(Samples(run + "/out.wav"),
                                                    controlled ? withControls : speech.library, what);
        }
    }
}

// cmake --install puts the bundle in lib/lv2 and the module in lib/ladspa of
// the prefix, and both load from there.
TEST(InstalledPlugins, LoadFromTheInstalledTree) {
    testing_support::ScratchDir prefix;
    const std::string command = "cmake --install " + Quoted(QUORBEL_BUILD_DIR) + " --prefix " +
                                Quoted(prefix.path()) + " >/dev/null";
    ASSERT_EQ(Shell(command), 0) << command;
    for (const char *file : {"lib/lv2/quorbel.lv2/manifest.ttl", "lib/lv2/quorbel.lv2/quorbel.ttl",
                             "lib/lv2/quorbel.lv2/quorbel.so", "lib/ladspa/quorbel.so"})
        EXPECT_TRUE(testing_support::Exists(prefix / file)) << file;
    ExpectSoxMatchesLibrary(prefix / "lib/ladspa");
    ExpectLv2applyMatchesLibrary(prefix / "lib/lv2");
    EXPECT_EQ(Shell(WithLadspaPath(prefix / "lib/ladspa") + "analyseplugin quorbel.so >/dev/null"), 0);
}

}  // namespace
