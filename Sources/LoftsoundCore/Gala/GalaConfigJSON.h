#pragma once

// The configuration's JSON tree, for the component's own files only (the store compares what it
// read with what it would write).

#include "LoftsoundCore/Gala/GalaConfig.h"

#include <nlohmann/json.hpp>

namespace loftsound::GalaConfigJSON {

// Parses JSON text; throws GalaDecodeError with the parser's position and reason.
nlohmann::json parse(std::string_view text);
// The typed reading of a parsed document; throws GalaDecodeError.
GalaConfig decode(const nlohmann::json& document);
// The tree that `GalaConfig::encode` writes.
nlohmann::json encode(const GalaConfig& config);

} // namespace loftsound::GalaConfigJSON
