// SPDX-License-Identifier: MIT
// A media module of another build, as an older install of the same version
// leaves one: the table's symbol, its size and the project's version, but
// none of this build's code (every entry empty) and no build stamp.  The
// tool must refuse it before mapping it; one that mapped it would crash.
#include "media/codecs.h"

namespace {

quorbel::MediaCodecs Table() {
    quorbel::MediaCodecs table = {};
    table.size = sizeof table;
    table.version = QUORBEL_OTHER_VERSION;
    return table;
}

const quorbel::MediaCodecs TABLE = Table();

}  // namespace

extern "C" __attribute__((visibility("default"))) const quorbel::MediaCodecs *quorbel_media_codecs(void) {
    return &TABLE;
}
