/*
 * Reads a hex colour into a brightness and uses it to decide whether a logo needs a contrasting
 * plate behind it.
 */
#include "LoftsoundCore/Gala/GalaLogoPlate.h"

#include <cmath>

namespace loftsound::GalaLogoPlate {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<double> luminance(std::string_view hex) {
    if (hex.empty() || hex.front() != '#') return std::nullopt;
    std::string digits(hex.substr(1));
    // Each digit is doubled: "#1af" is read as "#11aaff".
    if (digits.size() == 3) digits = {digits[0], digits[0], digits[1], digits[1], digits[2], digits[2]};
    if (digits.size() != 6) return std::nullopt;
    int channels[3] = {};
    for (size_t i = 0; i < 6; ++i) {
        const int digit = hexDigit(digits[i]);
        if (digit < 0) return std::nullopt;
        // Two digits build one channel: "1e" gives 1 * 16 + 14 = 30.
        channels[i / 2] = channels[i / 2] * 16 + digit;
    }
    const double r = channels[0] / 255.0, g = channels[1] / 255.0, b = channels[2] / 255.0;
    // The weights add up to 1, so a grey keeps its own level.
    return b * 0.0722 + (r * 0.2126 + g * 0.7152);
}

std::optional<std::string> suggest(double logoLuminance, const std::optional<std::string>& backgroundHex) {
    if (!backgroundHex) return std::nullopt;
    const auto background = luminance(*backgroundHex);
    if (!background) return std::nullopt;
    // A logo of 0.9 on white differs by 0.1 and gets the dark plate; a logo of exactly 0.5 counts
    // as dark.
    if (std::fabs(logoLuminance - *background) < 0.35) return logoLuminance > 0.5 ? "#1E1E24" : "#FFFFFF";
    return std::nullopt;
}

} // namespace loftsound::GalaLogoPlate
