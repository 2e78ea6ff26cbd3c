#pragma once

// The configuration's JSON tree, for the component's own files only (the store compares what it
// read with what it would write).

#include "LoftsoundCore/Gala/GalaConfig.h"

#include <nlohmann/json.hpp>

#include <functional>

namespace loftsound::GalaConfigJSON {

// Parses JSON text; throws GalaDecodeError with the parser's position and reason.
nlohmann::json parse(std::string_view text);
// The typed reading of a parsed document; throws GalaDecodeError.
GalaConfig decode(const nlohmann::json& document);
// The tree that `GalaConfig::encode` writes.
nlohmann::json encode(const GalaConfig& config);

// Writes `value` under `key` only when present: an absent field is left out, never written as null.
template <class T> void put(nlohmann::json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

// The colour set, each colour only when present.
nlohmann::json colors(const GalaColors& colors);

// The form's steps as an array of {"title" when present, "questions"}, each question written by
// `question`.
nlohmann::json steps(const GalaForm& form,
                     const std::function<nlohmann::json(const GalaQuestion&)>& question);

} // namespace loftsound::GalaConfigJSON
