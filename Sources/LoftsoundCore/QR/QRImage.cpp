/*
 * Turns text or a finished module matrix into a square grey image. The text form gets its matrix
 * from QRTerminal and hands it to the matrix form, which checks the sizes, fills the image white
 * and then paints the dark modules. An absent result does not tell the caller which check refused.
 */
#include "LoftsoundCore/QR/QRImage.h"

#include <algorithm>
#include <cstring>

namespace loftsound::QRImage {

namespace {

// Far beyond any display: a version-40 symbol at 100 pixels per module is 17 700 pixels wide.
constexpr int64_t maxSide = 20'000;

} // namespace

std::optional<GreyImage> render(std::string_view text, int pointsPerModule, int quiet) {
    const auto modules = QRTerminal::modules(text);
    if (!modules) return std::nullopt;
    return render(*modules, pointsPerModule, quiet);
}

std::optional<GreyImage> render(const QRModuleMatrix& modules, int pointsPerModule, int quiet) {
    if (pointsPerModule < 1 || quiet < 0 || modules.empty()) return std::nullopt;
    const int64_t n = static_cast<int64_t>(modules.size());
    // A 21-module symbol with quiet 4 at 10 pixels per module gives (21 + 8) * 10 = 290; the limit
    // is checked before narrowing to int.
    const int64_t side64 = (n + 2 * int64_t{quiet}) * pointsPerModule;
    if (side64 > maxSide) return std::nullopt;
    const int side = static_cast<int>(side64);

    GreyImage image;
    image.width = side;
    image.height = side;
    image.bytesPerRow = side;
    image.pixels.assign(static_cast<size_t>(side) * side, 255);
    for (int64_t r = 0; r < n; ++r) {
        if (static_cast<int64_t>(modules[r].size()) != n) return std::nullopt; // not square
        for (int64_t c = 0; c < n; ++c) {
            if (!modules[r][c]) continue;
            // In that example the module at row 0, column 0 fills pixels 40 to 49 both ways.
            const int64_t top = (quiet + r) * pointsPerModule;
            const int64_t left = (quiet + c) * pointsPerModule;
            for (int64_t y = top; y < top + pointsPerModule; ++y)
                std::memset(&image.pixels[static_cast<size_t>(y * side + left)], 0,
                            static_cast<size_t>(pointsPerModule));
        }
    }
    return image;
}

} // namespace loftsound::QRImage
