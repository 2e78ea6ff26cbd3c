/*
 * Pins down the exact text JSONMessage::encode writes and the depth nestingDepth measures. The
 * expected text differs from the library's own dump(), which leaves slashes alone and writes 3.0
 * for a whole double. Messages that cannot be written are checked apart from the ordinary ones, as
 * they give a fixed result.
 */
#include "LoftsoundCore/Wire/JSONMessage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

using namespace loftsound;
using nlohmann::json;

namespace {
std::string text(const std::vector<uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}
} // namespace

TEST(JSONMessage, WritesCompactSortedEscapedText) {
    struct Case {
        const char* why;
        json input;
        const char* expected;
    };
    // The first large integer is 2^53 + 1, which a double cannot hold, and the second is 2^64 - 1,
    // beyond signed range; so integers must not pass through either. The name is split after its
    // escapes because "c" would be read as another hex digit.
    const Case cases[] = {
        {"keys sorted", json{{"type", "sync-latency"}, {"ms", 12}}, R"({"ms":12,"type":"sync-latency"})"},
        {"nested keys sorted too",
         json{{"b", json{{"z", 1}, {"a", 2}}}, {"a", json::array({3, json{{"y", 1}, {"x", 2}}})}},
         R"({"a":[3,{"x":2,"y":1}],"b":{"a":2,"z":1}})"},
        {"slash escaped", json{{"url", "https://a/b"}}, R"({"url":"https:\/\/a\/b"})"},
        {"quotes, backslash and controls", json{{"t", "a\"b\\c\n\t\x01"}}, R"({"t":"a\"b\\c\n\t\u0001"})"},
        {"non-ASCII kept as UTF-8",
         json{{"name", "K\xC3\xBC"
                       "che"}},
         "{\"name\":\"K\xC3\xBC"
         "che\"}"},
        {"literals", json{{"a", true}, {"b", false}, {"c", nullptr}}, R"({"a":true,"b":false,"c":null})"},
        {"whole doubles without fraction", json{{"x", 3.0}, {"y", -0.5}, {"z", 12.25}},
         R"({"x":3,"y":-0.5,"z":12.25})"},
        {"large integers", json{{"n", 9007199254740993LL}, {"u", 18446744073709551615ULL}},
         R"({"n":9007199254740993,"u":18446744073709551615})"},
        {"empty containers", json{{"a", json::array()}, {"o", json::object()}}, R"({"a":[],"o":{}})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text(JSONMessage::encode(c.input)), c.expected) << c.why;
}

TEST(JSONMessage, UnwritableMessagesBecomeEmptyObjects) {
    // One bad value, even a nested one, replaces the whole message; the value is not written as
    // null and no exception reaches the caller.
    const json cases[] = {
        json{{"ms", std::numeric_limits<double>::quiet_NaN()}},
        json{{"deep", json{{"ms", std::numeric_limits<double>::infinity()}}}},
        json{{"bad", std::string("\xC3\x28")}},  // invalid UTF-8
        json{{"half", std::string("\xE2\x82")}}, // truncated sequence
        json{{"bin", json::binary({1, 2, 3})}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text(JSONMessage::encode(c)), "{}");
}

TEST(JSONMessage, NestingDepthCountsBracketsOutsideStrings) {
    // The result is the deepest level, not the number of brackets. In the third case the inner
    // list is level 4, and the later object only reaches 2. Closing brackets alone leave 0, and
    // unclosed input is still counted, so no valid JSON is needed.
    const std::vector<std::pair<std::string, int>> cases = {
        {"5", 0},
        {"{}", 1},
        {R"({"a":[1,{"b":[]}],"c":{}})", 4},
        {R"({"a":"[[[{{{"})", 1},
        {R"({"a":"\"[[","b":[]})", 2}, // an escaped quote does not end the string
        {R"({"a":"\\","b":[[]]})", 3}, // an escaped backslash does not escape the quote
        {"]]]]", 0},
        {std::string(5000, '['), 5000},
    };
    for (const auto& [input, depth] : cases)
        EXPECT_EQ(JSONMessage::nestingDepth(std::vector<uint8_t>(input.begin(), input.end())), depth)
            << input;
}
