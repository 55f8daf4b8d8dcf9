// SPDX-License-Identifier: MIT
// The plugins in the programs people use them from: sox's ladspa effect,
// lilv's lv2apply, lv2ls and lv2info, the LV2 validator; and both plugins
// from an installed tree.  These run the build's plugins inside other
// programs, so the build must not be sanitized (see CMakeLists.txt).
#include <cstdlib>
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
