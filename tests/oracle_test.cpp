// SPDX-License-Identifier: MIT
// The built library against the plain model in oracle.cpp, byte for byte:
// the output file and the console report of every call, on seeded random
// inputs of every shape the sample loop distinguishes and on the speech
// sample.  Any change to the engine or the loop that alters a single bit of
// any output fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "oracle.h"
#include "test_support.h"

namespace {

using namespace testing_support;

int16_t Clamp16(double v) {
    if (v >= 32767.0) return 32767;
    if (v <= -32768.0) return -32768;
    return static_cast<int16_t>(std::lround(v));
}

// Appends `count` samples of one randomly chosen kind of signal.  Loud kinds
// are the point: at full scale the filters ring far beyond 16 bits, so the
// output saturates both ways.
void AppendSegment(Rng *rng, size_t count, std::vector<int16_t> *out) {
    const int kind = static_cast<int>(rng->Between(0, 7));
    const double gain = rng->Uniform() < 0.3 ? 1.0 + 7.0 * rng->Uniform() : rng->Uniform();
    const double step = 0.005 + 0.5 * rng->Uniform();
    const double phase = 6.28 * rng->Uniform();
    const std::vector<int16_t> voice = kind == 0 ? Voice(count, rng->Next()) : std::vector<int16_t>();
    for (size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i);
        double v = 0.0;
        switch (kind) {
        case 0: v = voice[i] * 3.0 * gain; break;                                    // speech-like
        case 1: v = (rng->Uniform() * 2.0 - 1.0) * 32768.0 * gain; break;            // white noise
        case 2: v = std::sin(phase + step * t) * 32767.0 * gain; break;              // one sine
        case 3: v = (std::sin(step * t) + std::sin(phase + 2.7 * step * t)) * 16000.0 * gain; break;
        case 4: v = (std::fmod(step * t, 1.0) < 0.5 ? 32767.0 : -32768.0) * gain; break;  // square
        case 5: v = 32767.0 * (2.0 * phase / 6.28 - 1.0); break;                     // constant
        case 6: v = 0.0; break;                                                      // silence
        default: v = rng->Uniform() < 0.002 ? (rng->Uniform() * 2.0 - 1.0) * 32768.0 : 0.0; break;  // clicks
        }
        out->push_back(Clamp16(v));
    }
}

std::vector<int16_t> RandomSignal(Rng *rng, size_t count) {
    std::vector<int16_t> out;
    out.reserve(count);
    while (out.size() < count) {
        const size_t left = count - out.size();
        AppendSegment(rng, std::min<size_t>(left, static_cast<size_t>(rng->Between(1, 3000))), &out);
    }
    return out;
}

struct Case {
    std::string name;
    Bytes file;
};

// Word counts on the edges the engine's cadence could get wrong (refreshes
// at 512, 1024, ..., the ring of 1000) and around the reading loop's block
// boundaries (a first block of 256 frames, then blocks of 2048; in stereo a
// frame is two words).
constexpr size_t EDGE_WORDS[] = {0,    1,    2,    3,    127,  128,  129,  255,  256,  257,  511,  512,
                                 513,  514,  999,  1000, 1001, 1025, 2047, 2048, 2049, 2303, 2304, 2305,
                                 4095, 4096, 4097, 4351, 4352, 4353, 4607, 4608, 4609, 6143, 6144, 6145,
                                 8704, 8705, 12289};

std::vector<Case> RandomCases() {
    Rng rng(0x5EED2026);
    std::vector<Case> cases;
    const uint16_t channelChoices[] = {1, 2, 3, 1, 2, 6};
    const int32_t rates[] = {8000, 22050, 44100, 48000, 0x7FFFFFFF, -1, 1 << 30};
    const size_t edgeCount = sizeof EDGE_WORDS / sizeof EDGE_WORDS[0];
    for (size_t c = 0; c < 3 * edgeCount + 40; ++c) {
        const uint16_t channels = channelChoices[c % 6];
        const size_t words = c < 3 * edgeCount ? EDGE_WORDS[c / 3] : static_cast<size_t>(rng.Between(0, 40000));
        const std::vector<int16_t> signal = RandomSignal(&rng, words);

        // What the header declares against what the file holds.
        const int ending = static_cast<int>(rng.Between(0, 4));
        int64_t declared = 2 * static_cast<int64_t>(words);
        std::string endingName;
        switch (ending) {
        case 0: endingName = "exact"; break;
        case 1:  // the data stops short: mono is padded, stereo ends on a lone sample
            declared += 2 * rng.Between(1, 5000);
            endingName = "short";
            break;
        case 2:  // words after the data chunk are processed too
            declared = std::max<int64_t>(0, declared - 2 * rng.Between(1, 2500));
            endingName = "trailing";
            break;
        case 3:  // a size that is no whole number of frames
            declared += rng.Between(1, 2 * channels - 1);
            endingName = "unaligned";
            break;
        default:
            declared = 20;  // whatever the data: 10 words declared
            endingName = "tiny-declared";
            break;
        }
        Bytes body = Words(signal);
        const bool oddByte = rng.Uniform() < 0.3;
        if (oddByte) body.push_back(static_cast<uint8_t>(rng.Next()));

        const int32_t rate = rates[rng.Between(0, 6)];
        Case one;
        one.name = "case " + std::to_string(c) + ": " + std::to_string(channels) + " ch, " + std::to_string(words) +
                   " words, " + endingName + (oddByte ? " + odd byte" : "") + ", declared " +
                   std::to_string(declared) + " bytes, rate " + std::to_string(rate);
        one.file = Wave(channels, rate, static_cast<uint32_t>(declared), body);
        cases.push_back(one);
    }

    // Very many channels: the block alignment wraps in 16 bits, the byte
    // rate in 32.
    Case wide;
    wide.name = "65535 ch";
    wide.file = Wave(65535, 48000, 65535u * 2u * 3u, Words(RandomSignal(&rng, 3 * 65535 + 7)));
    cases.push_back(wide);
    return cases;
}

// Where two byte strings first differ, for a readable failure.
::testing::AssertionResult SameBytes(const Bytes &expected, const Bytes &actual) {
    const size_t common = std::min(expected.size(), actual.size());
    size_t i = 0;
    while (i < common && expected[i] == actual[i]) ++i;
    if (i == common && expected.size() == actual.size()) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << "expected " << expected.size() << " bytes, got " << actual.size() << "; ";
    if (i < common) {
        failure << "first difference at byte " << i;
        if (i >= 44) failure << " (output word " << (i - 44) / 2 << ")";
        failure << ": expected " << int(expected[i]) << ", got " << int(actual[i]);
    } else {
        failure << "the first " << common << " bytes agree";
    }
    return failure;
}

struct Outcome {
    int result;
    Bytes output;
    std::string report;
};

Outcome RunLibrary(const ScratchDir &dir, const Bytes &input) {
    const std::string in = dir / "in.wav", out = dir / "out.wav";
    WriteBytes(in, input);
    Outcome outcome;
    outcome.report = CaptureStdout([&] { outcome.result = Call(in, out); });
    outcome.output = ReadBytes(out);
    return outcome;
}

void ExpectSameAsOracle(const ScratchDir &dir, const Bytes &input, oracle::Stats *total) {
    std::string expectedReport;
    oracle::Stats stats;
    const Bytes expected = oracle::ProcessFile(input, &expectedReport, &stats);
    const Outcome actual = RunLibrary(dir, input);
    ASSERT_EQ(actual.result, QUORBEL_OK);
    EXPECT_TRUE(SameBytes(expected, actual.output));
    EXPECT_EQ(actual.report, expectedReport);

    total->frames += stats.frames;
    total->refreshes += stats.refreshes;
    total->wrappedWindows += stats.wrappedWindows;
    total->silentWindows += stats.silentWindows;
    total->clippedHigh += stats.clippedHigh;
    total->clippedLow += stats.clippedLow;
    total->paddedFrames += stats.paddedFrames;
}

TEST(OracleComparison, RandomInputsOfEveryShape) {
    ScratchDir dir;
    oracle::Stats total;
    for (const Case &one : RandomCases()) {
        SCOPED_TRACE(one.name);
        ExpectSameAsOracle(dir, one.file, &total);
        if (HasFatalFailure()) return;
    }
    // The corpus reaches what it is meant to reach.
    EXPECT_GT(total.refreshes, 1000u);
    EXPECT_GT(total.wrappedWindows, 500u);
    EXPECT_GT(total.silentWindows, 10u);
    EXPECT_GT(total.clippedHigh, 1000u);
    EXPECT_GT(total.clippedLow, 1000u);
    EXPECT_GT(total.paddedFrames, 1000u);
}

TEST(OracleComparison, SpeechSample) {
    const Bytes speech = SpeechSample();
    ASSERT_GT(speech.size(), 44u + 2u * 22050u) << "samples/speech.wav is missing or short";
    ScratchDir dir;
    oracle::Stats total;
    {
        SCOPED_TRACE("speech, mono as recorded");
        ExpectSameAsOracle(dir, speech, &total);
    }
    {
        // The same words as the left channel of a stereo file.
        SCOPED_TRACE("speech as the left channel of a stereo file");
        const std::vector<int16_t> right = Voice((speech.size() - 44) / 2, 7);
        std::vector<int16_t> frames;
        for (size_t i = 0; i < right.size(); ++i) {
            frames.push_back(static_cast<int16_t>(Le16(speech, 44 + 2 * i)));
            frames.push_back(right[i]);
        }
        ExpectSameAsOracle(dir, WaveOf(2, 22050, frames), &total);
    }
    {
        // Louder by 12 dB, clipped at 16 bits: most refreshes saturate.
        SCOPED_TRACE("speech, 4 times as loud");
        std::vector<int16_t> loud;
        for (size_t i = 44; i + 1 < speech.size(); i += 2)
            loud.push_back(Clamp16(4.0 * static_cast<int16_t>(Le16(speech, i))));
        ExpectSameAsOracle(dir, WaveOf(1, 22050, loud), &total);
    }
    EXPECT_GT(total.refreshes, 1000u);
    EXPECT_GT(total.clippedHigh + total.clippedLow, 0u);
}

}  // namespace
