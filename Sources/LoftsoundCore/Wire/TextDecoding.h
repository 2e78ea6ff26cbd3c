#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace loftsound {

namespace TextDecoding {

// The first `limit` bytes of `data` read as UTF-8, every invalid or cut-off sequence replaced by
// U+FFFD (so that a peer's bytes can go into a log line as text).
std::string utf8Lossy(const std::vector<uint8_t>& data, size_t limit);

} // namespace TextDecoding
} // namespace loftsound
