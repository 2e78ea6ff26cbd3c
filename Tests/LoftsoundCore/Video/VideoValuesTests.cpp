/*
 * Pins down the small value types around video: picture sizes and bit rates, the limits a viewer
 * reports, the 16:9 crop, two on/off switches and the error texts. Most tests walk a table and
 * print the row's reason or input on failure, so one bad row is named and the others still run.
 * The tests are independent of each other except through the switches, which live for the whole
 * process and are put back to off at the end of their test.
 */
#include "LoftsoundCore/Video/TVShape.h"
#include "LoftsoundCore/Video/VideoCaps.h"
#include "LoftsoundCore/Video/VideoCodecChoice.h"
#include "LoftsoundCore/Video/VideoError.h"
#include "LoftsoundCore/Video/VideoQuality.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <unordered_set>

using namespace loftsound;

namespace {

// One scale serves both sides: the smallest of the two box-to-picture ratios and maxScale. For
// 1512 by 982 in 1280 by 720 the ratios are 0.847 and 0.733, so the width is 1108.6, cut to 1108,
// and the height 720. Sides are cut down to even numbers and then raised to at least 64.
TEST(VideoQuality, FitsPicturesEvenlyAtMostTwoPixelsPerPointAndNeverBelow64) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Row {
        const char* why;
        VideoQuality quality;
        double w, h, maxScale;
        // Expected sizes include the effects of floating point. 1000 by 700 scales by 720/700,
        // which lands a hair under 720, and cutting to an even number gives 718. A NaN width drops
        // out of the choice of scale, so the height still doubles from 100 to 200, while an
        // infinite width makes the scale 0 and both sides fall to 64.
        int64_t width, height;
    } rows[] = {
        {"display fitted to 720p", VideoQuality::p720, 1512, 982, 2, 1108, 720},
        {"4K holds the scale at 2", VideoQuality::p2160, 1512, 982, 2, 3024, 1964},
        {"small window doubled", VideoQuality::p720, 100, 50, 2, 200, 100},
        {"tiny window raised to 64", VideoQuality::p720, 20, 20, 2, 64, 64},
        {"truncation just below 360", VideoQuality::p720, 1000, 700, 2, 1028, 718},
        {"X11 passes scale 1: a 1080p screen stays 1080p at 4K", VideoQuality::p2160, 1920, 1080, 1, 1920,
         1080},
        {"X11 scale 1 still shrinks to fit", VideoQuality::p720, 1920, 1080, 1, 1280, 720},
        {"zero sides give the floor", VideoQuality::p720, 0, 0, 2, 64, 64},
        {"negative sides: the ratios cancel", VideoQuality::p720, -500, -300, 2, 1280, 768},
        {"NaN width gives the floor", VideoQuality::p720, nan, 100, 2, 64, 200},
        {"infinite side gives the floor", VideoQuality::p720, inf, 100, 2, 64, 64},
        {"huge sides scale down", VideoQuality::p720, 1e300, 1e300, 2, 720, 720},
    };
    for (const auto& row : rows) {
        const auto [width, height] = row.quality.fit(row.w, row.h, row.maxScale);
        EXPECT_EQ(width, row.width) << row.why;
        EXPECT_EQ(height, row.height) << row.why;
        // Checked apart from the exact sizes because 4:2:0 video has one chroma sample for every
        // two pixels each way, so a new row with an odd size fails here too.
        EXPECT_EQ(width % 2, 0) << row.why;
        EXPECT_EQ(height % 2, 0) << row.why;
    }
}

// Each side is clamped on its own, width to 320..3840 and height to 180..2160, so the shape may
// change: 1170 by 2532 becomes 1170 by 2160. The rates fit 12 Mbit/s times (area / 1080p area) to
// the power 0.78, with a floor of 2 Mbit/s: four times the pixels of 1080p gives 35.4 Mbit/s, not
// 48. Only the 1080p row meets its preset's rate exactly, so only it gets a preset label.
TEST(VideoQuality, BoxesDeviceLimitsWithAnAreaRateAndLabelsIt) {
    struct Row {
        int64_t w, h;
        int64_t width, height, bitRate;
        const char* label;
    } rows[] = {
        {1920, 1080, 1920, 1080, 12'000'000, "1080p"},
        {1280, 720, 1280, 720, 6'374'980, "1280×720"},
        {3840, 2160, 3840, 2160, 35'382'461, "3840×2160"},
        {5000, 3000, 3840, 2160, 35'382'461, "3840×2160"},
        {100, 100, 320, 180, 2'000'000, "320×180"},
        {1170, 2532, 1170, 2160, 14'002'147, "1170×2160"},
        {-5, std::numeric_limits<int64_t>::max(), 320, 2160, 5'093'621, "320×2160"},
    };
    for (const auto& row : rows) {
        // The flag must pass through without touching size, rate or label.
        for (const bool hevc : {false, true}) {
            const auto q = VideoQuality::box(row.w, row.h, hevc);
            EXPECT_EQ(q, (VideoQuality{row.width, row.height, row.bitRate, hevc})) << row.w << "x" << row.h;
            EXPECT_EQ(q.label(), row.label);
        }
    }
}

TEST(VideoQuality, PresetsLabelsRawValuesAndKeys) {
    struct Row {
        VideoQuality preset;
        const char* label;
        int64_t megabits;
    } rows[] = {{VideoQuality::p720, "720p", 6},
                {VideoQuality::p1080, "1080p", 12},
                {VideoQuality::p1440, "1440p (2K)", 20},
                {VideoQuality::p2160, "4K", 35}};
    ASSERT_EQ(VideoQuality::allCases.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const auto& row = rows[i];
        EXPECT_EQ(VideoQuality::allCases[i], row.preset);
        EXPECT_EQ(row.preset.label(), row.label);
        EXPECT_EQ(row.preset.withHEVC(true).label(), row.label) << "the HEVC flag is not looked at";
        EXPECT_EQ(row.preset.megabitsPerSecond(), row.megabits);
        EXPECT_EQ(VideoQuality::fromRawValue(row.preset.rawValue()), row.preset);
    }
    // Raw values match exactly or not at all: 1440 finds its preset, while 1281 and 480 are not
    // rounded to a neighbour.
    EXPECT_EQ(VideoQuality::fromRawValue(1440), VideoQuality::p1440);
    for (const int64_t raw : {480, 0, -720, 1281})
        EXPECT_FALSE(VideoQuality::fromRawValue(raw)) << raw;
    EXPECT_EQ((VideoQuality{1280, 720, 5'000'000, false}).label(), "1280×720") << "a non-preset rate";
    EXPECT_EQ(VideoQuality{}, VideoQuality::p720) << "the default quality";

    // Unequal keys stay apart even if their hashes collide, so two entries show that equality
    // takes in the HEVC flag.
    const std::unordered_set<VideoQuality> keys{VideoQuality::p720, VideoQuality::p720.withHEVC(true)};
    EXPECT_EQ(keys.size(), 2u);
    EXPECT_NE(VideoQuality::p720, VideoQuality::p720.withHEVC(true));
}

// The main size is required, the HEVC size optional: a bad main side rejects the whole object, but
// a missing or zero HEVC side, or an hevc value other than the boolean true, only drops the HEVC
// size. A whole number may be written as 1920.0, but strings, booleans and fractions are refused.
// The largest side is INT64_MAX; one more, 9223372036854775808, must be refused and not wrap to a
// negative number.
TEST(VideoCaps, ReadsOnlyPositiveWholeNumbersAndTheBooleanTrue) {
    using Size = VideoCaps::Size;
    struct Row {
        const char* json;
        std::optional<VideoCaps> caps;
    } rows[] = {
        {R"({"maxWidth":1920,"maxHeight":1080})", VideoCaps{1920, 1080, std::nullopt}},
        {R"({"maxWidth":1920.0,"maxHeight":1080})", VideoCaps{1920, 1080, std::nullopt}},
        {R"({"maxWidth":1920,"maxHeight":1080,"hevc":true,"hevcMaxWidth":3840,"hevcMaxHeight":2160})",
         VideoCaps{1920, 1080, Size{3840, 2160}}},
        {R"({"maxWidth":1920,"maxHeight":1080,"hevc":true,"hevcMaxWidth":3840})",
         VideoCaps{1920, 1080, std::nullopt}},
        {R"({"maxWidth":1920,"maxHeight":1080,"hevc":false,"hevcMaxWidth":3840,"hevcMaxHeight":2160})",
         VideoCaps{1920, 1080, std::nullopt}},
        {R"({"maxWidth":1920,"maxHeight":1080,"hevc":1,"hevcMaxWidth":3840,"hevcMaxHeight":2160})",
         VideoCaps{1920, 1080, std::nullopt}},
        {R"({"maxWidth":1920,"maxHeight":1080,"hevc":true,"hevcMaxWidth":0,"hevcMaxHeight":2160})",
         VideoCaps{1920, 1080, std::nullopt}},
        {R"({"maxWidth":9223372036854775807,"maxHeight":1})", VideoCaps{INT64_MAX, 1, std::nullopt}},
        {R"({})", std::nullopt},
        {R"([])", std::nullopt},
        {R"(null)", std::nullopt},
        {R"({"maxWidth":0,"maxHeight":1080})", std::nullopt},
        {R"({"maxWidth":1920})", std::nullopt},
        {R"({"maxWidth":"1920","maxHeight":1080})", std::nullopt},
        {R"({"maxWidth":true,"maxHeight":1080})", std::nullopt},
        {R"({"maxWidth":-1920,"maxHeight":1080})", std::nullopt},
        {R"({"maxWidth":1920.5,"maxHeight":1080})", std::nullopt},
        {R"({"maxWidth":1e300,"maxHeight":1080})", std::nullopt},
        {R"({"maxWidth":9223372036854775808,"maxHeight":1080})", std::nullopt},
        {R"({"maxWidth":18446744073709551615,"maxHeight":1080})", std::nullopt},
        {R"({"maxWidth":9.3e18,"maxHeight":1080})", std::nullopt},
        {R"({"maxWidth":0.5,"maxHeight":1080})", std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(VideoCaps::fromJSON(nlohmann::json::parse(row.json)), row.caps) << row.json;
    EXPECT_FALSE(VideoCaps::fromJSON(nullptr));
    // Non-finite numbers cannot come from JSON text but can from a built object.
    nlohmann::json built{{"maxWidth", std::numeric_limits<double>::infinity()}, {"maxHeight", 1080}};
    EXPECT_FALSE(VideoCaps::fromJSON(built));
    built["maxWidth"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(VideoCaps::fromJSON(built));
}

TEST(TVShape, CropsTheCentred16By9Part) {
    using Rect = TVShape::Rect;
    struct Row {
        double w, h;
        std::optional<Rect> crop;
    } rows[] = {
        {1512, 982, Rect{0, 66, 1512, 851}},
        {1920, 1200, Rect{0, 60, 1920, 1080}},
        {3440, 1440, Rect{440, 0, 2560, 1440}},
        {1920, 1080, std::nullopt},
        {1366, 768, std::nullopt},
        {0, 1080, std::nullopt},
        {1920, -1, std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), 1080, std::nullopt},
        {std::numeric_limits<double>::infinity(), 1080, std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(TVShape::crop(row.w, row.h), row.crop) << row.w << "x" << row.h;
}

// Both switches are shared objects, so the first two checks hold only if nothing earlier in the
// process left one on. The checks are non-fatal, so the resets at the end run even when one fails.
TEST(VideoSwitches, StartOffAndKeepWhatIsWritten) {
    EXPECT_FALSE(TVShape::shared().isOn());
    EXPECT_FALSE(VideoCodecChoice::shared().hevc());
    TVShape::shared().setOn(true);
    VideoCodecChoice::shared().setHEVC(true);
    EXPECT_TRUE(TVShape::shared().isOn());
    EXPECT_TRUE(VideoCodecChoice::shared().hevc());
    TVShape::shared().setOn(false);
    VideoCodecChoice::shared().setHEVC(false);
}

TEST(VideoError, Texts) {
    EXPECT_STREQ(VideoError::encoder(-12912).what(), "H.264 encoder unavailable (-12912).");
    EXPECT_STREQ(VideoError::noDisplay().what(), "No display to capture.");
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the text free.
    EXPECT_EQ(
        std::string(VideoError::noPermission().what()).rfind("Screen Recording permission needed — ", 0), 0u);
    // Errors of the same kind still differ when their codes differ.
    EXPECT_EQ(VideoError::encoder(-22), VideoError::encoder(-22));
    EXPECT_NE(VideoError::encoder(-22), VideoError::encoder(-1));
}

} // namespace
