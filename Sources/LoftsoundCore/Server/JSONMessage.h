#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <vector>

namespace loftsound {

// The writer of every JSON text message the server sends. Output is compact, keys are sorted (by
// their UTF-8 bytes) at every level and every "/" is written as "\/", so that peers see exactly
// the same bytes as from the original server; a value without a JSON form (a number that is not
// finite, text that is not UTF-8, binary data) makes the whole message "{}".
namespace JSONMessage {

std::vector<uint8_t> encode(const nlohmann::json& message);

} // namespace JSONMessage
} // namespace loftsound
