// SPDX-License-Identifier: MIT
// The LV2 and LADSPA plugins against the library's own output: speech at
// several sample rates through each plugin, as a host loads it, split into
// runs of every kind; controls, activation, independent instances, and no
// allocation, lock or write inside run.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ladspa.h>

#include "engine_output.h"
#include "engine/voice_engine.h"
#include "plugin_hosts.h"
#include "recordings.h"
#include "live/robot_voice.h"
#include "run_guard.h"
#include "test_support.h"

namespace {

using engine_output::EngineOutput;
using plugin_hosts::Instance;
using plugin_hosts::Plugin;
using recordings::AsFloats;
using recordings::ExpectFloatsAtLibraryLevel;
using recordings::Recording;
using recordings::Speech;

// Runs `in` through `instance` in runs whose lengths cycle through `split`
// (0 allowed); in place when `inPlace`.
std::vector<float> RunSplit(Instance *instance, const std::vector<float> &in,
                            const std::vector<size_t> &split, bool inPlace = false) {
    std::vector<float> out(in.size(), std::numeric_limits<float>::quiet_NaN());
    if (inPlace) out = in;
    size_t done = 0;
    for (size_t k = 0; done < in.size(); ++k) {
        size_t n = split[k % split.size()];
        if (n > in.size() - done) n = in.size() - done;
        instance->Run(inPlace ? out.data() + done : in.data() + done, out.data() + done, n);
        done += n;
    }
    return out;
}

// A plugin as the parameter of a test, printed by its name.
struct PluginParam {
    const Plugin &(*get)();
};
void PrintTo(const PluginParam &p, std::ostream *os) {
    *os << p.get().Name();
}

class PluginTest : public ::testing::TestWithParam<PluginParam> {
protected:
    const Plugin &plugin() const { return GetParam().get(); }
    void SetUp() override { before_ = run_guard::Counted(); }
    void TearDown() override {
        const run_guard::Counts after = run_guard::Counted();
        EXPECT_EQ(after.allocations, before_.allocations) << "allocator called inside run";
        EXPECT_EQ(after.writes, before_.writes) << "write(2) inside run";
    }

private:
    run_guard::Counts before_{};
};

TEST_P(PluginTest, StatesTheLibrarysSettingsAsDefaults) {
    const plugin_hosts::Controls d = plugin().Defaults();
    EXPECT_EQ(d.pitch, 0.0f);
    EXPECT_EQ(d.mix, 1.0f);
    EXPECT_EQ(d.gain, 0.0f);
}

// A LADSPA default that is a middle or a quarter of the range is worked out
// by each host in its own arithmetic (GStreamer's truncates 127.99998 to
// 127); one that names its value is read alike by all.
TEST(LadspaPlugin, EveryDefaultNamesItsValue) {
    const std::vector<int> rules = plugin_hosts::LadspaDefaultRules();
    ASSERT_EQ(rules.size(), 3u);
    for (size_t i = 0; i < rules.size(); ++i) {
        const int r = rules[i];
        EXPECT_TRUE(r == LADSPA_HINT_DEFAULT_0 || r == LADSPA_HINT_DEFAULT_1 || r == LADSPA_HINT_DEFAULT_100 ||
                    r == LADSPA_HINT_DEFAULT_440 || r == LADSPA_HINT_DEFAULT_MINIMUM ||
                    r == LADSPA_HINT_DEFAULT_MAXIMUM)
            << "control port " << i + 2 << ": default rule " << r;
    }
}

// At the defaults, at any rate, the plugin gives the library's output.
TEST_P(PluginTest, DefaultsReproduceTheLibraryAtEveryRate) {
    for (int rate : {8000, 22050, 44100, 48000, 96000}) {
        const Recording &speech = Speech(rate);
        auto instance = plugin().Instantiate(rate);
        ASSERT_TRUE(instance);
        const std::vector<float> out = RunSplit(instance.get(), AsFloats(speech.input), {4096, 333, 1});
        ExpectFloatsAtLibraryLevel(out, speech.library, std::to_string(rate) + " Hz");
        for (size_t i = 0; i < 512; ++i) ASSERT_EQ(out[i], 0.0f) << "frame " << i;
        size_t loud = 0;
        for (float v : out) loud += std::fabs(v) > 0.01f;
        EXPECT_GT(loud, out.size() / 10) << rate << " Hz: the output is nearly silent";
    }
}

TEST_P(PluginTest, AnySplitIntoRunsGivesTheSameOutput) {
    const Recording &speech = Speech(48000);
    const std::vector<float> all = AsFloats(speech.input);
    const std::vector<float> in(all.begin(), all.begin() + 60000);
    const std::vector<int16_t> library(speech.library.begin(), speech.library.begin() + 60000);
    auto whole = plugin().Instantiate(48000);
    ASSERT_TRUE(whole);
    const std::vector<float> reference = RunSplit(whole.get(), in, {in.size()});
    ExpectFloatsAtLibraryLevel(reference, library, "one run");
    const struct {
        const char *name;
        std::vector<size_t> split;
        bool inPlace;
    } cases[] = {
        {"1 frame", {1}, false},
        {"0 and 1 frames", {0, 1, 0, 0, 2}, false},
        {"odd sizes", {7, 0, 511, 513, 3, 1000, 129}, false},
        {"several thousand", {4097, 8192, 2999}, false},
        {"in place", {255, 257, 1, 4096}, true},
    };
    for (const auto &c : cases) {
        auto instance = plugin().Instantiate(48000);
        ASSERT_TRUE(instance);
        const std::vector<float> out = RunSplit(instance.get(), in, c.split, c.inPlace);
        ASSERT_EQ(std::memcmp(out.data(), reference.data(), in.size() * sizeof(float)), 0) << c.name;
    }
}

TEST_P(PluginTest, ActivateStartsTheEngineAgain) {
    const Recording &speech = Speech(22050);
    const std::vector<float> in = AsFloats(speech.input);
    auto instance = plugin().Instantiate(22050);
    ASSERT_TRUE(instance);
    RunSplit(instance.get(), std::vector<float>(in.begin() + 3000, in.begin() + 10000), {1024});
    instance->Activate();
    ExpectFloatsAtLibraryLevel(RunSplit(instance.get(), in, {1024}), speech.library, "after activate");
}

TEST_P(PluginTest, InstancesAreIndependent) {
    const Recording &a = Speech(22050);
    const Recording &b = Speech(44100);
    const std::vector<float> inA = AsFloats(a.input), inB = AsFloats(b.input);
    auto first = plugin().Instantiate(22050), second = plugin().Instantiate(44100);
    ASSERT_TRUE(first && second);
    second->controls.pitch = -8;
    std::vector<float> outA(inA.size()), outB(inB.size());
    // Interleaved runs on both.
    for (size_t at = 0; at < inB.size(); at += 300) {
        if (at < inA.size()) first->Run(&inA[at], &outA[at], std::min<size_t>(300, inA.size() - at));
        second->Run(&inB[at], &outB[at], std::min<size_t>(300, inB.size() - at));
    }
    ExpectFloatsAtLibraryLevel(outA, a.library, "first of two");
    auto alone = plugin().Instantiate(44100);
    alone->controls.pitch = -8;
    EXPECT_EQ(RunSplit(alone.get(), inB, {inB.size()}), outB);
}

TEST_P(PluginTest, ControlsSetPitchMixAndGain) {
    // The speech's loudest outputs go beyond full scale: mixed or with gain,
    // the engine's output is taken before it is held there, so that a lower
    // gain gives the whole waveform, lower.
    const std::vector<float> in = AsFloats(Speech(22050).input);
    const std::vector<float> robot = EngineOutput(in, 128), unsaturated = EngineOutput(in, 128, false);
    size_t beyond = 0;
    for (float v : unsaturated) beyond += std::fabs(v) > 1.0f;
    ASSERT_GT(beyond, 0u);
    const float half = 0.5f, g6 = float(std::pow(10.0, 6.0 / 20.0));
    const struct {
        plugin_hosts::Controls controls;
        int period;     // the engine's period it must use: round(128 * 2^(-pitch / 12))
        float wet, dry;  // out = wet * robot + dry * in, held at full scale
    } cases[] = {
        {{12, 1, 0}, 64, 1, 0},               // an octave up
        {{-12, 1, 0}, 256, 1, 0},
        {{5, 1, 0}, 96, 1, 0},                // 95.89, rounded
        {{4.2737f, 1, 0}, 100, 1, 0},
        {{-35.6f, 1, 0}, 1001, 1, 0},
        {{0.04f, 1, 0}, 128, 1, 0},           // 127.70
        {{0.1f, 1, 0}, 127, 1, 0},            // 127.26
        {{36, 1, 0}, 16, 1, 0},               // the ends of the range
        {{-36, 1, 0}, 1024, 1, 0},
        {{100, 1, 0}, 16, 1, 0},              // clamped to the range
        {{-1e30f, 1, 0}, 1024, 1, 0},
        {{std::nanf(""), 1, 0}, 128, 1, 0},   // NaN: the default
        {{0, 0, 0}, 128, 0, 1},               // dry only: the input itself
        {{0, 0.5f, 0}, 128, half, half},
        {{0, 1, 6}, 128, g6, 0},
        {{0, 1, 100}, 128, float(std::pow(10.0, 24.0 / 20.0)), 0},
        {{0, 0.25f, -6}, 128, float(std::pow(10.0, -6.0 / 20.0)) * 0.25f,
         float(std::pow(10.0, -6.0 / 20.0)) * 0.75f},
        {{0, 1, -6}, 128, float(std::pow(10.0, -6.0 / 20.0)), 0},
    };
    for (const auto &c : cases) {
        auto instance = plugin().Instantiate(22050);
        ASSERT_TRUE(instance);
        instance->controls = c.controls;
        const bool engineOnly = c.wet == 1 && c.dry == 0;
        const std::vector<float> wet = c.period != 128 ? EngineOutput(in, c.period, engineOnly)
                                       : engineOnly    ? robot
                                                       : unsaturated;
        for (bool inPlace : {false, true}) {
            instance->Activate();
            const std::vector<float> out = RunSplit(instance.get(), in, {700}, inPlace);
            size_t bad = 0;
            for (size_t i = 0; i < in.size(); ++i)
                bad += out[i] != std::fmin(1.0f, std::fmax(-1.0f, c.wet * wet[i] + c.dry * in[i]));
            EXPECT_EQ(bad, 0u) << "pitch " << c.controls.pitch << " mix " << c.controls.mix << " gain "
                               << c.controls.gain << (inPlace ? ", in place" : "");
        }
    }
}

// NaN and infinite input samples are taken as silence: the voice goes on
// after them instead of staying silent until the next activation.
TEST_P(PluginTest, NonFiniteInputIsTakenAsSilence) {
    std::vector<float> in = AsFloats(Speech(22050).input);
    std::vector<float> zeroed = in;
    const float bad[] = {std::nanf(""), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (size_t k = 0; k < 30; ++k) {
        const size_t at = 700 + k * 1777;
        in[at] = bad[k % 3];
        zeroed[at] = 0.0f;
    }
    auto a = plugin().Instantiate(22050), b = plugin().Instantiate(22050);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(RunSplit(a.get(), in, {512}), RunSplit(b.get(), zeroed, {512}));
}

// Finite inputs far beyond full scale, and the smallest denormals, among
// speech: at every mix, gain and level the output stays finite and within
// full scale, and only what passes full scale is held there.
TEST_P(PluginTest, OutputStaysBoundedForEveryFiniteInput) {
    const float limit = 1.0f, big = std::numeric_limits<float>::max();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const std::vector<float> speech = AsFloats(Speech(22050).input);
    std::vector<float> in = speech;
    const float hostile[] = {big, -big, 1e30f, -1e30f, tiny, -tiny, 2 * tiny, std::numeric_limits<float>::min()};
    for (size_t k = 0; k < 80; ++k) {
        const size_t at = 600 + k * 997;
        // Runs of each value, so that the engine meets them over whole
        // analysis windows too.
        for (size_t j = 0; j < (k % 4 == 0 ? 600 : 1) && at + j < in.size(); ++j) in[at + j] = hostile[k % 8];
    }
    const plugin_hosts::Controls controls[] = {
        {0, 0.5f, 24}, {0, 0, 24}, {0, 1, 24}, {-36, 0.5f, 24}, {36, 0.01f, 24}, {0, 0.5f, -24}, {0, 0.5f, 0},
        {0, 1, -0.1f}, {0, 1, 3}, {0, 0.5f, 3}, {0, 1, 0},  // the defaults
        {0, 1, 0, 1}, {0, 0, 24, 1}, {0, 0.5f, 3, 1},  // level auto
    };
    for (const auto &c : controls) {
        auto instance = plugin().Instantiate(22050);
        ASSERT_TRUE(instance);
        instance->controls = c;
        for (bool inPlace : {false, true}) {
            instance->Activate();
            const std::vector<float> out = RunSplit(instance.get(), in, {333, 4096}, inPlace);
            size_t bad = 0, first = 0;
            for (size_t i = 0; i < out.size(); ++i)
                if (!(std::fabs(out[i]) <= limit) && bad++ == 0) first = i;
            EXPECT_EQ(bad, 0u) << "pitch " << c.pitch << " mix " << c.mix << " gain " << c.gain << " level " << c.level
                               << (inPlace ? ", in place" : "") << ": frame " << first << " is " << out[first]
                               << " for input " << in[first];
        }
    }
    // Only samples beyond full scale are held at it: the dry input at +24 dB
    // comes out as 10^(24/20) times itself, denormals included.
    auto dry = plugin().Instantiate(22050);
    ASSERT_TRUE(dry);
    dry->controls = {0, 0, 24};
    const float g24 = float(std::pow(10.0, 24.0 / 20.0));
    const std::vector<float> edge = {0.0625f, -0.0625f, tiny, -tiny, 0.05f, 1.0f / g24, 0.07f, -0.07f, 1e30f, -big};
    const std::vector<float> out = RunSplit(dry.get(), edge, {edge.size()});
    const std::vector<float> expected = {g24 * 0.0625f, -g24 * 0.0625f, g24 * tiny, -g24 * tiny, g24 * 0.05f,
                                         g24 * (1.0f / g24), limit, -limit, limit, -limit};
    EXPECT_EQ(out, expected);
}

// The latency output says the look-ahead at level auto and nothing at
// level exact, from the first run at that level, and the output is the
// input's voice that many frames later.
TEST_P(PluginTest, ReportsTheLookAheadAsLatency) {
    if (&plugin() == &plugin_hosts::Lv2()) {
        EXPECT_EQ(plugin_hosts::Lv2LatencyPort(), 5);
    }
    auto instance = plugin().Instantiate(48000);
    ASSERT_TRUE(instance);
    float buffer[64] = {};
    instance->Run(buffer, buffer, 64);
    EXPECT_EQ(instance->latency, 0.0f);
    instance->controls.level = 1;
    instance->Run(buffer, buffer, 64);
    EXPECT_EQ(instance->latency, float(quorbel::LEVEL_LOOKAHEAD));
    instance->controls.level = 0.4f;  // nearer exact
    instance->Run(buffer, buffer, 64);
    EXPECT_EQ(instance->latency, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Plugins, PluginTest,
                         ::testing::Values(PluginParam{plugin_hosts::Ladspa}, PluginParam{plugin_hosts::Lv2}),
                         [](const ::testing::TestParamInfo<PluginParam> &info) {
                             return std::string(info.param.get().Name());
                         });

TEST(LadspaPlugin, HasItsFixedLabelAndId) {
    unsigned long id = 0;
    EXPECT_EQ(plugin_hosts::LadspaLabel(&id), "quorbel");
    EXPECT_EQ(id, 20800ul);
}

// Hosts list both plugins side by side: the names tell them apart, and
// both name their maker and licence.  The LV2 plugin's controls print their
// units by the symbols hosts read, and its latency report is not a control
// to show.
TEST(PluginDescriptions, NameTheStandardMakerLicenceAndUnits) {
    const plugin_hosts::Description ladspa = plugin_hosts::LadspaDescription();
    EXPECT_EQ(ladspa.name, "Quorbel robot voice (LADSPA)");
    EXPECT_EQ(ladspa.maker, "Quorbel");
    EXPECT_EQ(ladspa.licence, "MIT");

    plugin_hosts::Description lv2 = plugin_hosts::Lv2Description();
    EXPECT_EQ(lv2.name, "Quorbel robot voice (LV2)");
    EXPECT_EQ(lv2.maker, "Quorbel");
    EXPECT_EQ(lv2.licence, "http://opensource.org/licenses/MIT");
    EXPECT_EQ(lv2.projectLicence, "http://opensource.org/licenses/MIT");
    EXPECT_EQ(lv2.notOnGui, std::vector<std::string>{"latency"});
    // The shown controls' units (the latency's, units:frame, is described
    // by the LV2 units bundle, which this host does not load).
    lv2.unitSymbols.erase("latency");
    lv2.unitLabels.erase("latency");
    const std::map<std::string, std::string> units = {{"pitch", "semitones"}, {"gain", "dB"}};
    EXPECT_EQ(lv2.unitSymbols, units);
    EXPECT_EQ(lv2.unitLabels, units);
}

// Front ends that take a period in frames (the Python package, the npm
// streams) set it in place of the pitch port's: the engine runs at it from
// the next frame on, through resets and whatever the port holds, until 0
// hands the period back to the port.
// The guard itself sees what it must.
TEST(RunGuard, CountsAllocationsWhileAlive) {
    if (!run_guard::Watching()) GTEST_SKIP() << "a sanitizer's or valgrind's allocator is in place";
    void *(*volatile allocate)(size_t) = std::malloc;
    void (*volatile release)(void *) = std::free;
    const run_guard::Counts before = run_guard::Counted();
    release(allocate(16));
    EXPECT_EQ(run_guard::Counted().allocations, before.allocations);
    {
        run_guard::RunGuard guard;
        release(allocate(16));
        int *volatile p = new int(1);
        delete p;
    }
    EXPECT_EQ(run_guard::Counted().allocations, before.allocations + 4);
}

}  // namespace
