/*
 * Checks the JSON document that devices receive, built from a configuration written to disk and
 * read by a fresh store, and separately the choice of a plate behind a logo. One large
 * configuration and its expected document cover the standard and the television variant together;
 * small tables cover brand keys and the encoding of media names. The plate tests work on plain
 * values and need no store: a colour becomes a luminance, and the distance between two luminances
 * decides on the plate.
 */
#include "LoftsoundCore/Gala/GalaLogoPlate.h"
#include "LoftsoundCore/Gala/GalaStore.h"

#include "LoftsoundCore/Security/AtomicFile.h"
#include "LoftsoundCore/Security/TempFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace loftsound;
using nlohmann::json;

namespace {

constexpr int64_t clockTime = 1'767'225'600;

// The device document of a store whose "gala.json" holds `config`.
json document(const GalaConfig& config, bool forTV) {
    TempFolder folder;
    AtomicFile::write(folder / GalaStore::configFileName, config.encode());
    const GalaStore store(folder.path(), [] { return clockTime; });
    const std::string wire = store.wireData(forTV);
    const json parsed = json::parse(wire);
    // Writing the parsed text again gives the same bytes only if the store sent no extra spaces
    // and used the key order of the JSON library.
    EXPECT_EQ(wire, parsed.dump()) << "compact";
    return parsed;
}

// The text repeats the id, which keeps the expected document easy to match with its question.
GalaQuestion q(const char* id, GalaQuestionType type) {
    return GalaQuestion{.id = id, .type = type, .text = id};
}

// Nearly every question stands for one rule. Missing values get defaults: 2000 for the text
// length, 3 photos, an empty option list and false for multiple. Photo limits are brought into 1
// to 10, so 0 and -4 become 1 and 25 becomes 10. An absent "required" is left out, while an
// explicit false is sent. State is compared exactly: "closed" removes the form, but "Closed" is
// sent as open.
GalaConfig eventConfig() {
    auto yesno = q("yes", GalaQuestionType::yesno);
    yesno.required = true;
    yesno.image = "pic ü;x.png";
    yesno.maxLength = 5; // not a text question: not sent
    auto longText = q("long", GalaQuestionType::text);
    longText.maxLength = 50;
    longText.required = false;
    auto from = q("from", GalaQuestionType::number);
    from.min = 1;
    auto range = q("range", GalaQuestionType::number);
    range.min = 0.5;
    range.max = 10;
    auto picks = q("picks", GalaQuestionType::choice);
    picks.options = std::vector<std::string>{"a", "b"};
    picks.multiple = true;
    auto photos = [](const char* id, std::optional<int64_t> max) {
        auto question = q(id, GalaQuestionType::photo);
        question.maxPhotos = max;
        // An empty image name is treated like none, so the photo questions carry no "image" key.
        question.image = "";
        return question;
    };
    return GalaConfig{
        .brand = GalaBrand{.name = "Gala Night",
                           .logo = "logo night.png",
                           .colors = GalaColors{.accent = "#FF0000", .background = "#000000"},
                           .top = "Top",
                           .bottom = "Bottom",
                           .welcome = "Welcome"},
        .forms = {GalaForm{.id = "feedback",
                           .title = "Feedback",
                           .steps = {GalaStep{.title = "One",
                                              .questions = {yesno, q("text", GalaQuestionType::text),
                                                            longText, from, range}},
                                     GalaStep{.questions = {q("choice", GalaQuestionType::choice), picks,
                                                            photos("p", std::nullopt), photos("p0", 0),
                                                            photos("p25", 25), photos("pm", -4),
                                                            photos("p5", 5)}}}},
                  GalaForm{.id = "gone", .title = "Gone", .state = "closed"},
                  GalaForm{.id = "capital", .title = "Capital", .state = "Closed"}},
    };
}

// Comparison happens on parsed values, so the order of keys and the layout here do not matter. The
// step without a title has no "title" key at all.
const json eventDocument = json::parse(R"({
  "revision": 1767225600,
  "brand": {"poweredBy": "Powered by Halvorn", "name": "Gala Night", "logo": "/gala/logo%20night.png",
            "top": "Top", "bottom": "Bottom", "welcome": "Welcome",
            "colors": {"accent": "#FF0000", "background": "#000000"}},
  "forms": [
    {"id": "feedback", "title": "Feedback", "state": "open", "steps": [
      {"title": "One", "questions": [
        {"id": "yes", "type": "yesno", "text": "yes", "required": true, "image": "/gala/pic%20%C3%BC%3Bx.png"},
        {"id": "text", "type": "text", "text": "text", "maxLength": 2000},
        {"id": "long", "type": "text", "text": "long", "required": false, "maxLength": 50},
        {"id": "from", "type": "number", "text": "from", "min": 1},
        {"id": "range", "type": "number", "text": "range", "min": 0.5, "max": 10}]},
      {"questions": [
        {"id": "choice", "type": "choice", "text": "choice", "options": [], "multiple": false},
        {"id": "picks", "type": "choice", "text": "picks", "options": ["a", "b"], "multiple": true},
        {"id": "p", "type": "photo", "text": "p", "maxPhotos": 3},
        {"id": "p0", "type": "photo", "text": "p0", "maxPhotos": 1},
        {"id": "p25", "type": "photo", "text": "p25", "maxPhotos": 10},
        {"id": "pm", "type": "photo", "text": "pm", "maxPhotos": 1},
        {"id": "p5", "type": "photo", "text": "p5", "maxPhotos": 5}]}]},
    {"id": "capital", "title": "Capital", "state": "open", "steps": []}]
})");

TEST(GalaWireData, StandardDocument) {
    EXPECT_EQ(document(eventConfig(), false), eventDocument);
}

TEST(GalaWireData, TelevisionVariantFollowsItsSwitches) {
    // The two extras vanish in different ways: "forms" stays as an empty list, while "welcome" is
    // removed from the brand altogether.
    json withoutExtras = eventDocument;
    withoutExtras["forms"] = json::array();
    withoutExtras["brand"].erase("welcome");
    // An absent switch and one set to false must give the same document, so the television shows
    // the extras only when asked to.
    for (const std::optional<bool> off : {std::optional<bool>(), std::optional<bool>(false)}) {
        auto config = eventConfig();
        config.formsOnTV = off;
        config.welcomeOnTV = off;
        EXPECT_EQ(document(config, true), withoutExtras);
    }
    auto config = eventConfig();
    config.formsOnTV = true;
    config.welcomeOnTV = true;
    EXPECT_EQ(document(config, true), eventDocument);
    config.formsOnTV = false; // the standard document ignores the switches
    config.welcomeOnTV = false;
    EXPECT_EQ(document(config, false), eventDocument);
}

TEST(GalaWireData, BrandKeysOnlyWhenPresent) {
    struct Row {
        const char* what;
        std::optional<GalaBrand> brand;
        json expected; // the "brand" object, or null for none
    };
    // An empty name is still sent, but an empty logo is dropped, as there would be no file to
    // point to. A colour set without colours stays as an empty object.
    const Row rows[] = {
        {"no brand", std::nullopt, nullptr},
        {"empty brand", GalaBrand{}, {{"poweredBy", "Powered by Halvorn"}}},
        {"empty name and logo",
         GalaBrand{.name = "", .logo = ""},
         {{"poweredBy", "Powered by Halvorn"}, {"name", ""}}},
        {"colour set without colours",
         GalaBrand{.colors = GalaColors{}},
         {{"poweredBy", "Powered by Halvorn"}, {"colors", json::object()}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const json wire = document(GalaConfig{.brand = row.brand}, false);
        // Compares the whole document in this case, which proves that the "brand" key is missing
        // and not merely null.
        if (row.expected.is_null())
            EXPECT_EQ(wire, json({{"revision", clockTime}, {"forms", json::array()}}));
        else
            EXPECT_EQ(wire["brand"], row.expected);
    }
}

TEST(GalaWireData, MediaNamesArePercentEncoded) {
    // The percent sign is encoded itself, so 100% becomes 100%25. A semicolon is encoded while a
    // slash and marks such as & and = stay. Characters outside ASCII go byte by byte: é is two
    // bytes in UTF-8 and gives %C3%A9.
    const std::pair<const char*, const char*> rows[] = {
        {"logo.png", "/gala/logo.png"},
        {"a b.png", "/gala/a%20b.png"},
        {"a;b", "/gala/a%3Bb"},
        {"é", "/gala/%C3%A9"},
        {"sub/x@y-._~!$&'()*+,=:", "/gala/sub/x@y-._~!$&'()*+,=:"},
        {"100%?#\"<>", "/gala/100%25%3F%23%22%3C%3E"},
    };
    for (const auto& [name, path] : rows)
        EXPECT_EQ(document(GalaConfig{.brand = GalaBrand{.logo = name}}, false)["brand"]["logo"], path)
            << name;
}

TEST(GalaLogoPlate, Luminance) {
    // "#+FFFFF", "#0xFFFF" and "# FFFFF" have the right length of seven, and some number parsers
    // would accept the sign, prefix or space, so every character has to be checked as a hex digit.
    const std::pair<const char*, std::optional<double>> rows[] = {
        {"#FFFFFF", 1.0},          {"#000000", 0.0},          {"#FF0000", 0.2126},
        {"#00FF00", 0.7152},       {"#0000FF", 0.0722},       {"#fff", 1.0},
        {"FFFFFF", std::nullopt},  {"#FFFF", std::nullopt},   {"#FFFFFFF", std::nullopt},
        {"#GGGGGG", std::nullopt}, {"#FFF ", std::nullopt},   {"#+FFFFF", std::nullopt},
        {"#0xFFFF", std::nullopt}, {"# FFFFF", std::nullopt}, {"", std::nullopt},
        {"#", std::nullopt},
    };
    for (const auto& [hex, expected] : rows) {
        const auto luminance = GalaLogoPlate::luminance(hex);
        // Stops here on a mismatch, because the next step reads the value.
        ASSERT_EQ(luminance.has_value(), expected.has_value()) << hex;
        if (expected) {
            EXPECT_NEAR(*luminance, *expected, 1e-12) << hex;
        }
    }
    // 0x80 is 128, and 128 / 255 = 0.50196, so the channels enter the weighted sum directly,
    // without a gamma curve.
    EXPECT_NEAR(*GalaLogoPlate::luminance("#808080"), 0.50196, 1e-5);
    // In the short form each digit is doubled, and upper and lower case count the same.
    EXPECT_EQ(GalaLogoPlate::luminance("#1aF"), GalaLogoPlate::luminance("#11aaFF"));
}

TEST(GalaLogoPlate, Suggestion) {
    struct Row {
        double logo;
        std::optional<std::string> background;
        std::optional<std::string> plate;
    };
    // A plate is suggested when logo and background are closer than 0.35. A logo above 0.5 gets
    // the dark plate, others the white one. For 0.9 on white the distance is 0.1, so the dark
    // plate is chosen; for 0.2 on #1E1E24, whose luminance is about 0.12, the distance is about
    // 0.08 and the plate is white. Without a readable background there is none.
    const Row rows[] = {
        {0.9, "#FFFFFF", "#1E1E24"},       {0.1, "#000000", "#FFFFFF"},
        {0.5, "#808080", "#FFFFFF"},                                        // 0.5 is not above 0.5
        {0.9, "#000000", std::nullopt},    {0.35, "#000000", std::nullopt}, // exactly 0.35 apart: no plate
        {0.2, "#1E1E24", "#FFFFFF"},       {0.5, "#FFFFFF", std::nullopt},
        {0.5, std::nullopt, std::nullopt}, {0.5, "#XYZ", std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(GalaLogoPlate::suggest(row.logo, row.background), row.plate)
            << row.logo << " on " << row.background.value_or("none");
}

} // namespace
