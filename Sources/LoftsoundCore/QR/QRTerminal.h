#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace loftsound {

// A QR symbol's modules: a square of rows, row 0 at the top, column 0 at the left, `true` for a dark
// module; the symbol alone, without the quiet zone around it.
using QRModuleMatrix = std::vector<std::vector<bool>>;

namespace QRTerminal {

// The symbol for the UTF-8 bytes of `text` at error-correction level M; absent when the text does
// not fit in the largest symbol or the encoder fails.
std::optional<QRModuleMatrix> modules(std::string_view text);

} // namespace QRTerminal
} // namespace loftsound
