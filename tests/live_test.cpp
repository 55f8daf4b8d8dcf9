// SPDX-License-Identifier: MIT
// The live instance over the engine: what its controls set, against the
// engine's own float output.
#include <vector>

#include <gtest/gtest.h>

#include "engine_output.h"
#include "live/robot_voice.h"
#include "recordings.h"

namespace {

using engine_output::EngineOutput;
using recordings::AsFloats;
using recordings::Speech;

TEST(LiveInstance, APeriodSetInFramesOverridesThePitchPort) {
    static quorbel::RobotVoice voice;
    float pitch = 12.0f;
    quorbel::ConnectRobotVoicePort(&voice, quorbel::PORT_PITCH, &pitch);
    quorbel::ResetRobotVoice(&voice);
    EXPECT_EQ(voice.engine.pulsePeriod, 64);
    quorbel::SetRobotVoicePeriod(&voice, 100);
    EXPECT_EQ(voice.engine.pulsePeriod, 100);
    quorbel::ResetRobotVoice(&voice);
    quorbel::RunRobotVoice(&voice, 0);
    EXPECT_EQ(voice.engine.pulsePeriod, 100);
    quorbel::SetRobotVoicePeriod(&voice, 0);
    EXPECT_EQ(voice.engine.pulsePeriod, 64);

    // At the period set, the output is the engine's own at that period.
    const std::vector<float> in = AsFloats(Speech(22050).input);
    std::vector<float> out(in.size());
    quorbel::SetRobotVoicePeriod(&voice, 333);
    quorbel::ResetRobotVoice(&voice);
    voice.input = in.data();
    voice.output = out.data();
    quorbel::RunRobotVoice(&voice, in.size());
    EXPECT_EQ(out, EngineOutput(in, 333));
}

}  // namespace
