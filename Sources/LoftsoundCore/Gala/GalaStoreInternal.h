#pragma once

// Helpers shared by the store's own files.

#include "LoftsoundCore/Gala/GalaStore.h"

#include <nlohmann/json.hpp>

namespace loftsound {

// The id of an earlier form of `config` (different id) whose id gives the same file-safe name as
// the form at `index`; absent when none.
std::optional<std::string> earlierFormSharingFiles(const GalaConfig& config, size_t index);

// The answers file's JSON form. `decodeFormAnswers` throws std::runtime_error on any violation.
nlohmann::json encodeFormAnswers(const GalaStore::FormAnswers& answers);
GalaStore::FormAnswers decodeFormAnswers(const nlohmann::json& document);

} // namespace loftsound
