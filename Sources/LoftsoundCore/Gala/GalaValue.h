#pragma once

#include <string>
#include <variant>
#include <vector>

namespace loftsound {

// One validated answer: yes/no, a number, a text, or a list of texts (choices, photo names).
// Coded as a single JSON value, not an object.
struct GalaValue {
    std::variant<bool, double, std::string, std::vector<std::string>> value;
    bool operator==(const GalaValue&) const = default;
};

} // namespace loftsound
