#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace loftsound::GalaLogoPlate {

// The luminance (0 black to 1 white, channels used as they are, without gamma decoding) of a colour
// written "#RRGGBB" or "#RGB" with hexadecimal digits of either case; absent for any other text
// (no sign, "0x" or blanks are read as digits).
std::optional<double> luminance(std::string_view hex);

// The plate to put behind a logo of this brightness (0 to 1) on this background: "#1E1E24" for a
// bright logo, "#FFFFFF" for a dark one, when the two differ by less than 0.35; absent when the logo
// stands out well enough or the background is absent or unreadable.
std::optional<std::string> suggest(double logoLuminance, const std::optional<std::string>& backgroundHex);

} // namespace loftsound::GalaLogoPlate
