// SPDX-License-Identifier: MIT
// The engine's own float output, for the tests of what runs over it.
#ifndef QUORBEL_TESTS_ENGINE_OUTPUT_H
#define QUORBEL_TESTS_ENGINE_OUTPUT_H

#include <vector>

#include "engine/voice_engine.h"

namespace engine_output {

// The controls against the engine's own float path: saturated at full
// scale, or before the saturation (what a mix or a gain takes).
inline std::vector<float> EngineOutput(const std::vector<float> &in, int period, bool saturated = true) {
    static quorbel::VoiceEngineState state;
    quorbel::ResetEngine(&state);
    quorbel::SetPulsePeriod(&state, period);
    std::vector<float> out(in.size());
    if (saturated) {
        quorbel::ProcessFramesFloat(&state, in.data(), out.data(), in.size());
    } else {
        quorbel::ProcessFramesUnsaturated(&state, in.data(), out.data(), in.size());
    }
    return out;
}

}  // namespace engine_output

#endif  // QUORBEL_TESTS_ENGINE_OUTPUT_H
