#pragma once

#include "LoftsoundCore/Audio/WireFormat.h"

#include <cstddef>
#include <cstdint>

namespace loftsound::test {

// `bytes` of sound whose content shows a byte lost, repeated or out of place; chunks of different
// `seed`s differ.
inline PCMBuffer pattern(size_t bytes, int seed = 0) {
    PCMBuffer out(bytes);
    for (size_t i = 0; i < bytes; ++i)
        out[i] = uint8_t((i * 13 + size_t(seed)) % 251);
    return out;
}

} // namespace loftsound::test
