// SPDX-License-Identifier: MIT
// The LV2 plugin urn:quorbel:robot-voice, described in quorbel.lv2/quorbel.ttl
// with the ports of live/robot_voice.h.  The module exports lv2_descriptor and
// nothing else.
#include <cstdlib>

#include <lv2/core/lv2.h>

#include "live/robot_voice.h"

namespace {

using quorbel::RobotVoice;

LV2_Handle Instantiate(const LV2_Descriptor *, double, const char *, const LV2_Feature *const *) {
    // The engine counts frames, so the sample rate changes nothing.
    auto *voice = static_cast<RobotVoice *>(std::calloc(1, sizeof(RobotVoice)));
    if (voice != nullptr) quorbel::ResetRobotVoice(voice);
    return voice;
}

void ConnectPort(LV2_Handle handle, uint32_t port, void *data) {
    quorbel::ConnectRobotVoicePort(static_cast<RobotVoice *>(handle), port, data);
}

void Activate(LV2_Handle handle) {
    quorbel::ResetRobotVoice(static_cast<RobotVoice *>(handle));
}

void Run(LV2_Handle handle, uint32_t frames) {
    quorbel::RunRobotVoice(static_cast<RobotVoice *>(handle), frames);
}

void Cleanup(LV2_Handle handle) {
    std::free(handle);
}

const void *ExtensionData(const char *) {
    return nullptr;
}

const LV2_Descriptor kDescriptor = {
    "urn:quorbel:robot-voice",
    Instantiate,
    ConnectPort,
    Activate,
    Run,
    nullptr,  // nothing to deactivate
    Cleanup,
    ExtensionData,
};

}  // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor *lv2_descriptor(uint32_t index) {
    return index == 0 ? &kDescriptor : nullptr;
}
