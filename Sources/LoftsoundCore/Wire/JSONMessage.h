#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace loftsound {

// The writer of every JSON text message the server sends. Output is compact, keys are sorted (by
// their UTF-8 bytes) at every level and every "/" is written as "\/", so that peers see exactly
// the same bytes as from the original server; a value without a JSON form (a number that is not
// finite, text that is not UTF-8, binary data) makes the whole message "{}".
namespace JSONMessage {

std::vector<uint8_t> encode(const nlohmann::json& message);

// The same text; none when the value has no JSON form (where `encode` gives "{}").
std::optional<std::string> text(const nlohmann::json& value);

// The deepest nesting of arrays and objects in a JSON text (brackets inside strings do not count),
// found in one pass without building anything; 0 for a scalar. Malformed text gets a depth too:
// the parser refuses it later.
int nestingDepth(const std::vector<uint8_t>& text);

} // namespace JSONMessage
} // namespace loftsound
