/*
 * Checks QR symbols at three levels: the module matrix, the grey image painted from it, and the
 * text that the external zbarimg program reads back. The matrix tests rely on the fixed geometry
 * of QR symbols, the image test compares every pixel with its module, and the last test writes
 * images to a temporary folder and decodes them. That last test needs zbarimg on the search path.
 */
#include "LoftsoundCore/QR/QRImage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

using namespace loftsound;

namespace {

// A binary PGM (P5): the simplest format zbarimg reads, written by hand.
void writePGM(const GreyImage& image, const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary);
    // The 255 is the largest sample value, which makes each pixel one byte.
    out << "P5\n" << image.width << " " << image.height << "\n255\n";
    // Goes row by row because PGM has no padding between rows, whereas bytesPerRow may be larger
    // than the width.
    for (int y = 0; y < image.height; ++y)
        out.write(reinterpret_cast<const char*>(&image.pixels[static_cast<size_t>(y) * image.bytesPerRow]),
                  image.width);
}

// What zbarimg reads from the image file: the decoded bytes, without its trailing line feed.
std::string decode(const std::filesystem::path& path) {
    // Raw mode prints the text without the symbol type in front. Error output is dropped, so a
    // failed read shows up as an empty string.
    const std::string command = "zbarimg --raw -q '" + path.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "<popen failed>";
    std::string output;
    char buffer[4096];
    size_t n;
    // Reads until the program closes its end, as the output may arrive in several pieces.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    ::pclose(pipe);
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// Looks for the 7 by 7 corner mark whose top left module is given: a dark ring, a light gap and a
// dark 3 by 3 centre. Module (1, 1) must be light and (3, 3) dark. The whole square has to lie
// inside the matrix.
bool isFinderPattern(const QRModuleMatrix& m, size_t top, size_t left) {
    for (size_t r = 0; r < 7; ++r)
        for (size_t c = 0; c < 7; ++c) {
            const bool ring = r == 0 || r == 6 || c == 0 || c == 6;
            const bool centre = r >= 2 && r <= 4 && c >= 2 && c <= 4;
            if (m[top + r][left + c] != (ring || centre)) return false;
        }
    return true;
}

// Owns a fresh folder for one test and deletes it with its contents, even when a failed assertion
// leaves the test early.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp replaces the X characters in place, so it needs a string it can write to.
        std::string pattern = (std::filesystem::temp_directory_path() / "loftsound-qr-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

} // namespace

TEST(QRTerminal, ShortTextGivesAVersionOneSymbolWithThreeFinders) {
    const auto m = QRTerminal::modules("abc");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 21u);
    for (const auto& row : *m)
        ASSERT_EQ(row.size(), 21u);
    EXPECT_TRUE(isFinderPattern(*m, 0, 0));
    // 14 = 21 - 7, the last position where a finder still fits.
    EXPECT_TRUE(isFinderPattern(*m, 0, 14));
    EXPECT_TRUE(isFinderPattern(*m, 14, 0));
    // The fourth corner has no finder, which is how a reader tells the orientation.
    EXPECT_FALSE(isFinderPattern(*m, 14, 14));
}

TEST(QRTerminal, SymbolsGrowWithTheTextUpToTheCapacityOfLevelM) {
    struct Case {
        size_t length;
        // Empty means that no symbol is expected, except for length 400.
        std::optional<size_t> side;
    } cases[] = {
        {14, 21},            // the most that version 1-M holds in bytes
        {15, 25},            // one more needs version 2
        {400, std::nullopt}, // larger, checked below
        {2331, 177},         // the capacity of version 40-M
        {2332, std::nullopt},
        {5000, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto m = QRTerminal::modules(std::string(c.length, 'x'));
        // Has to come before the check of side, since this case has none but still expects a
        // symbol.
        if (c.length == 400) {
            ASSERT_TRUE(m);
            EXPECT_GT(m->size(), 25u);
            // A side is 17 + 4 × version: 21 for version 1 and 177 for version 40.
            EXPECT_EQ((m->size() - 17) % 4, 0u);
        } else if (c.side) {
            ASSERT_TRUE(m) << c.length;
            EXPECT_EQ(m->size(), *c.side) << c.length;
        } else {
            EXPECT_FALSE(m) << c.length;
        }
    }
    EXPECT_FALSE(QRImage::render(std::string(2332, 'x'), 8, 0));
}

TEST(QRImage, PaintsModulesAsBlackSquaresOnWhite) {
    const auto m = QRTerminal::modules("abc");
    const auto image = QRImage::render("abc", 8, 0);
    ASSERT_TRUE(image);
    // 21 modules of 8 pixels each.
    EXPECT_EQ(image->width, 168);
    EXPECT_EQ(image->height, 168);
    EXPECT_EQ(image->pixels.size(), 168u * 168u);
    for (int y = 0; y < 168; ++y)
        for (int x = 0; x < 168; ++x)
            ASSERT_EQ(image->at(x, y), (*m)[y / 8][x / 8] ? 0 : 255) << x << "," << y;

    // The border is counted in modules: 4 × 8 = 32 pixels on each side, so 168 + 64 = 232.
    const auto framed = QRImage::render("abc", 8, 4);
    ASSERT_TRUE(framed);
    EXPECT_EQ(framed->width, 232);
    for (int y = 0; y < 232; ++y)
        for (int x = 0; x < 232; ++x) {
            // The symbol covers pixels 32 to 199, as 32 + 168 = 200.
            const bool border = x < 32 || y < 32 || x >= 200 || y >= 200;
            if (border)
                ASSERT_EQ(framed->at(x, y), 255) << x << "," << y;
            else
                ASSERT_EQ(framed->at(x, y), image->at(x - 32, y - 32)) << x << "," << y;
        }
    EXPECT_FALSE(QRImage::render("abc", 0, 0));
    EXPECT_FALSE(QRImage::render("abc", 8, -1));
    // 21 modules at this scale would be 21 million pixels a side, so the size must be refused
    // rather than allocated.
    EXPECT_FALSE(QRImage::render("abc", 1'000'000, 0));
}

TEST(QRImage, APairingLinkDecodesBackToTheSameText) {
    TempDir dir;
    const std::string texts[] = {
        "https://192.168.1.20:8443/p#http://192.168.1.20:8080/?p=Zr3kQ9_xvB-1aP0mN7tYcw",
        "http://loftsound.local:8080/?p=AAAAAAAAAAAAAAAAAAAAAA",
        "Caf\u00e9 \u2013 K\u00fcche", // non-ASCII goes in as UTF-8
    };
    int index = 0;
    for (const auto& text : texts) {
        // Four light modules around the symbol are the quiet zone that QR readers expect.
        const auto image = QRImage::render(text, 8, 4);
        ASSERT_TRUE(image) << text;
        const auto file = dir.path / ("code" + std::to_string(++index) + ".pgm");
        writePGM(*image, file);
        EXPECT_EQ(decode(file), text);
    }
}
