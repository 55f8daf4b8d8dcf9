/* SPDX-License-Identifier: MIT */
// The little-endian fields of a WAVE header, read and written: the one set
// of byte getters and putters of every WAVE rule.
#ifndef QUORBEL_WAVE_LE_BYTES_H
#define QUORBEL_WAVE_LE_BYTES_H

#include <cstdint>

namespace quorbel {

inline uint16_t GetLe16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t GetLe32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void PutLe16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void PutLe32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace quorbel

#endif  // QUORBEL_WAVE_LE_BYTES_H
