// SPDX-License-Identifier: MIT
// The LADSPA plugin: module quorbel.so, label "quorbel", the ports of
// live/robot_voice.h.  The module exports ladspa_descriptor and nothing else.
//
// Its latency is an output control port named "latency", as Ardour and
// Audacity read it (sox with -l).
#include <cstdlib>

#include <ladspa.h>

#include "live/robot_voice.h"

namespace {

using quorbel::RobotVoice;

constexpr unsigned long LADSPA_UNIQUE_ID = 20800;

constexpr unsigned long LADSPA_PORT_COUNT = quorbel::PORT_COUNT;

const LADSPA_PortDescriptor kPortKinds[LADSPA_PORT_COUNT] = {
    LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO,
    LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO,
    LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL,
    LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL,
    LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL,
    LADSPA_PORT_OUTPUT | LADSPA_PORT_CONTROL,
    LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL,
};

// Hosts that make names of their own from these (GStreamer: lower case up
// to a unit in parentheses) then give the LV2 symbols: pitch, mix, gain.
const char *const kPortNames[LADSPA_PORT_COUNT] = {
    "Input", "Output", "Pitch (semitones)", "Mix", "Gain (dB)", "latency", "Level (0 exact, 1 auto)",
};

// LADSPA states defaults by rule, not by value.  Only the rules that name a
// number (0, 1, 100, 440, a bound) are read alike by every host: a host
// works out a middle of the range in its own arithmetic and may truncate
// it.  So each default here is one of those: pitch 0, mix 1, gain 0 dB,
// level 0 (exact).
const LADSPA_PortRangeHint kPortHints[LADSPA_PORT_COUNT] = {
    {0, 0.0f, 0.0f},
    {0, 0.0f, 0.0f},
    {LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE | LADSPA_HINT_DEFAULT_0,
     quorbel::PITCH_MIN, quorbel::PITCH_MAX},
    {LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE | LADSPA_HINT_DEFAULT_1,
     quorbel::MIX_MIN, quorbel::MIX_MAX},
    {LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE | LADSPA_HINT_DEFAULT_0,
     quorbel::GAIN_DB_MIN, quorbel::GAIN_DB_MAX},
    // The latency: an output, whose default 0 lets sox run the plugin
    // without -l (it asks for a value for each control port without one).
    {LADSPA_HINT_INTEGER | LADSPA_HINT_DEFAULT_0, 0.0f, 0.0f},
    {LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE | LADSPA_HINT_INTEGER | LADSPA_HINT_DEFAULT_0,
     quorbel::LEVEL_EXACT, quorbel::LEVEL_AUTO},
};

LADSPA_Handle Instantiate(const LADSPA_Descriptor *, unsigned long) {
    // The engine counts frames, so the sample rate changes nothing.
    auto *voice = static_cast<RobotVoice *>(std::calloc(1, sizeof(RobotVoice)));
    if (voice != nullptr) quorbel::ResetRobotVoice(voice);
    return voice;
}

void ConnectPort(LADSPA_Handle handle, unsigned long port, LADSPA_Data *data) {
    if (port < LADSPA_PORT_COUNT)
        quorbel::ConnectRobotVoicePort(static_cast<RobotVoice *>(handle), size_t(port), data);
}

void Activate(LADSPA_Handle handle) {
    quorbel::ResetRobotVoice(static_cast<RobotVoice *>(handle));
}

void Run(LADSPA_Handle handle, unsigned long frames) {
    quorbel::RunRobotVoice(static_cast<RobotVoice *>(handle), size_t(frames));
}

void Cleanup(LADSPA_Handle handle) {
    std::free(handle);
}

const LADSPA_Descriptor kDescriptor = {
    LADSPA_UNIQUE_ID,
    "quorbel",                        // label
    LADSPA_PROPERTY_HARD_RT_CAPABLE,  // in-place works: the dry input is copied first
    "Quorbel robot voice (LADSPA)",   // name: hosts list the LV2 plugin too
    "Quorbel",                        // maker
    "MIT",                            // copyright: the project's licence
    LADSPA_PORT_COUNT,
    kPortKinds,
    kPortNames,
    kPortHints,
    nullptr,  // no implementation data
    Instantiate,
    ConnectPort,
    Activate,
    Run,
    nullptr,  // no run_adding
    nullptr,  // nor its gain
    nullptr,  // nothing to deactivate
    Cleanup,
};

}  // namespace

extern "C" __attribute__((visibility("default")))
const LADSPA_Descriptor *ladspa_descriptor(unsigned long index) {
    return index == 0 ? &kDescriptor : nullptr;
}
