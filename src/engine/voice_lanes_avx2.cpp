// SPDX-License-Identifier: MIT
// The arithmetic of the lanes (voice_lanes_kernel.h) built with AVX2, four
// doubles a vector, for the processors that run it; voice_lanes.cpp picks
// it at run time.  Built with -mavx2 alone: no fused multiply-add (that is
// -mfma), and the project's -ffp-contract=off forbids contraction anyway.
#include "engine/voice_lanes_kernel.h"

#if defined(__FMA__) || defined(__FAST_MATH__)
#error "the lanes' output is defined bit for bit: no fused multiply-add, no fast-math"
#endif

namespace quorbel {

// Four doubles a vector register.
constexpr int AVX2_WIDTH = 4;

void RefreshLanesAvx2(VoiceLanes *lanes, const int32_t *refresh) {
    switch (lanes->lanes) {
    case 1: RefreshLanes<1, AVX2_WIDTH>(lanes, refresh); break;
    case 2: RefreshLanes<2, AVX2_WIDTH>(lanes, refresh); break;
    case 4: RefreshLanes<4, AVX2_WIDTH>(lanes, refresh); break;
    default: RefreshLanes<8, AVX2_WIDTH>(lanes, refresh); break;
    }
}

void SynthesizeLanesAvx2(VoiceLanes *lanes) {
    switch (lanes->lanes) {
    case 1: SynthesizeLanes<1, AVX2_WIDTH>(lanes); break;
    case 2: SynthesizeLanes<2, AVX2_WIDTH>(lanes); break;
    case 4: SynthesizeLanes<4, AVX2_WIDTH>(lanes); break;
    default: SynthesizeLanes<8, AVX2_WIDTH>(lanes); break;
    }
}

}  // namespace quorbel
