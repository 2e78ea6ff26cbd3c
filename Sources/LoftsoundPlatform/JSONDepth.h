#pragma once

#include <string_view>

namespace loftsound {

// The deepest nesting of arrays and objects in a JSON text (brackets inside strings do not count),
// found in one pass without building anything; 0 for a scalar. Malformed text gets a depth too: the
// parser refuses it later. Lets a reader refuse a pathological text before a tree is built.
int jsonNestingDepth(std::string_view text);

} // namespace loftsound
