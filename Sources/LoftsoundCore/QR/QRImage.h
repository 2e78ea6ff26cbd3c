#pragma once

#include "LoftsoundCore/QR/QRTerminal.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace loftsound {

// An 8-bit grey image without alpha, rows top to bottom, 0 black and 255 white.
struct GreyImage {
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;
    std::vector<uint8_t> pixels; // bytesPerRow * height bytes

    uint8_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * bytesPerRow + x]; }
};

namespace QRImage {

// The QR symbol of `text` painted black on white: `pointsPerModule` pixels per module (at least 1)
// and a white quiet zone of `quiet` modules (at least 0) on every side. Absent when the text has no
// symbol or the image would be unreasonably large.
std::optional<GreyImage> render(std::string_view text, int pointsPerModule, int quiet);
std::optional<GreyImage> render(const QRModuleMatrix& modules, int pointsPerModule, int quiet);

} // namespace QRImage
} // namespace loftsound
