/*
 * Takes one fully populated JSON document and the equal config struct, then damages copies of the
 * document to learn what the decoder accepts. A table of JSON pointers drives the missing, null
 * and wrong-type cases; small helpers alter a copy and dump it to text, and the result is compared
 * with the struct or must end in GalaDecodeError. Later tests build their own text for number
 * limits, error places and written output, and finish with form state, question order and
 * equality.
 */
#include "LoftsoundCore/Gala/GalaConfig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace loftsound;
using nlohmann::json;

namespace {

// Every key of the schema, each present and not null.
const json fullDocument = json::parse(R"({
  "brand": {"name": "Gala", "logo": "logo.png", "top": "Top", "bottom": "Bottom", "welcome": "Hi",
            "colors": {"accent": "#FF0000", "background": "#000000", "text": "#FFFFFF",
                       "logoBackground": "#1E1E24"}},
  "forms": [{"id": "f", "title": "Form", "state": "open", "steps": [{"title": "Step", "questions": [
    {"id": "q", "type": "choice", "text": "Which?", "required": true, "image": "q.png", "maxLength": 10,
     "min": 1, "max": 2.5, "options": ["a", "b"], "multiple": true, "maxPhotos": 4}]}]}],
  "formsOnTV": true,
  "welcomeOnTV": false
})");

// Must mirror fullDocument field by field, because decoding is compared with it in both
// directions. The false in welcomeOnTV counts as present, which is not the same as absent.
const GalaConfig fullConfig{
    .brand = GalaBrand{.name = "Gala",
                       .logo = "logo.png",
                       .colors = GalaColors{.accent = "#FF0000",
                                            .background = "#000000",
                                            .text = "#FFFFFF",
                                            .logoBackground = "#1E1E24"},
                       .top = "Top",
                       .bottom = "Bottom",
                       .welcome = "Hi"},
    .forms = {GalaForm{
        .id = "f",
        .title = "Form",
        .state = "open",
        .steps = {GalaStep{.title = "Step",
                           .questions = {GalaQuestion{.id = "q",
                                                      .type = GalaQuestionType::choice,
                                                      .text = "Which?",
                                                      .required = true,
                                                      .image = "q.png",
                                                      .maxLength = 10,
                                                      .min = 1,
                                                      .max = 2.5,
                                                      .options = std::vector<std::string>{"a", "b"},
                                                      .multiple = true,
                                                      .maxPhotos = 4}}}}}},
    .formsOnTV = true,
    .welcomeOnTV = false,
};

// Must be defined before the key table, which is built from it: globals in one source file are
// initialised from top to bottom.
const std::string question = "/forms/0/steps/0/questions/0";

enum class Kind { text, boolean, integer, number, list, object };

struct Key {
    std::string pointer;
    Kind kind;
    // A required key that is missing or null refuses the document; an optional one then reads as
    // absent.
    bool required;
};

// A schema key has to be listed here to get the missing, null and wrong-type checks. List elements
// are left out, since dropping one only shortens the list.
const std::vector<Key> keys = {
    {"/brand", Kind::object, false},
    {"/brand/name", Kind::text, false},
    {"/brand/logo", Kind::text, false},
    {"/brand/colors", Kind::object, false},
    {"/brand/colors/accent", Kind::text, false},
    {"/brand/colors/background", Kind::text, false},
    {"/brand/colors/text", Kind::text, false},
    {"/brand/colors/logoBackground", Kind::text, false},
    {"/brand/top", Kind::text, false},
    {"/brand/bottom", Kind::text, false},
    {"/brand/welcome", Kind::text, false},
    {"/forms", Kind::list, true},
    {"/forms/0/id", Kind::text, true},
    {"/forms/0/title", Kind::text, true},
    {"/forms/0/state", Kind::text, false},
    {"/forms/0/steps", Kind::list, true},
    {"/forms/0/steps/0/title", Kind::text, false},
    {"/forms/0/steps/0/questions", Kind::list, true},
    {question + "/id", Kind::text, true},
    {question + "/type", Kind::text, true},
    {question + "/text", Kind::text, true},
    {question + "/required", Kind::boolean, false},
    {question + "/image", Kind::text, false},
    {question + "/maxLength", Kind::integer, false},
    {question + "/min", Kind::number, false},
    {question + "/max", Kind::number, false},
    {question + "/options", Kind::list, false},
    {question + "/multiple", Kind::boolean, false},
    {question + "/maxPhotos", Kind::integer, false},
    {"/formsOnTV", Kind::boolean, false},
    {"/welcomeOnTV", Kind::boolean, false},
};

// A value of some other JSON type than the key takes.
json wrongValue(Kind kind) {
    // The texts "true", "5" and "1" look convertible on purpose: a decoder that coerced them to a
    // boolean or number would fail the test.
    switch (kind) {
    case Kind::text:
        return 5;
    case Kind::boolean:
        return "true";
    case Kind::integer:
        return "5";
    case Kind::number:
        return "1";
    // Lists and objects are swapped for one another, so merely checking for some container is not
    // enough to pass.
    case Kind::list:
        return json::object();
    case Kind::object:
        return json::array();
    }
    return nullptr;
}

// Works on its own copy, so fullDocument stays intact. For "/forms/0/title" the parent is
// "/forms/0" and the erased key "title"; for "/brand" the parent is the root. An array parent
// needs the last part as a numeric index.
json removing(json document, const std::string& pointer) {
    const json::json_pointer at(pointer);
    auto& parent = document[at.parent_pointer()];
    if (parent.is_array())
        parent.erase(std::stoul(at.back()));
    else
        parent.erase(at.back());
    return document;
}

// Setting null keeps the key in the document, unlike removing, so the two produce different text
// for the decoder.
json setting(json document, const std::string& pointer, json value) {
    document[json::json_pointer(pointer)] = std::move(value);
    return document;
}

// Only GalaDecodeError counts as a refusal. An unrelated exception escapes and fails the calling
// test instead of passing as a refusal.
bool decodes(const json& document) {
    try {
        GalaConfig::decode(document.dump());
        return true;
    } catch (const GalaDecodeError&) {
        return false;
    }
}

TEST(GalaConfigDecoding, FullDocumentReadsEveryField) {
    EXPECT_EQ(GalaConfig::decode(fullDocument.dump()), fullConfig);
}

// Every key, missing and null: a required one makes the whole document undecodable; an optional
// one reads as absent either way.
TEST(GalaConfigDecoding, MissingAndNullForEveryKey) {
    for (const auto& key : keys) {
        SCOPED_TRACE(key.pointer);
        for (const json& document :
             {removing(fullDocument, key.pointer), setting(fullDocument, key.pointer, nullptr)}) {
            if (key.required) {
                EXPECT_FALSE(decodes(document));
                continue;
            }
            const GalaConfig config = GalaConfig::decode(document.dump());
            // The full document gives each optional key a value, so losing one must show. This
            // catches a field that the decoder never reads.
            EXPECT_NE(config, fullConfig);
            // An absent field must be left out when written, not written as null.
            EXPECT_FALSE(json::parse(config.encode()).contains(json::json_pointer(key.pointer)));
        }
    }
}

TEST(GalaConfigDecoding, WrongTypeAnywhereRefusesTheWholeDocument) {
    for (const auto& key : keys) {
        SCOPED_TRACE(key.pointer);
        EXPECT_FALSE(decodes(setting(fullDocument, key.pointer, wrongValue(key.kind))));
    }
    // Elements of lists are required values too.
    for (const std::string& pointer :
         std::vector<std::string>{"/forms/0", "/forms/0/steps/0", question, question + "/options/0"}) {
        // A null element is refused, whereas null under an optional key merely reads as absent.
        EXPECT_FALSE(decodes(setting(fullDocument, pointer, nullptr))) << pointer;
        EXPECT_FALSE(decodes(setting(fullDocument, pointer, 5))) << pointer;
    }
    EXPECT_FALSE(decodes(json::array()));
    // The literal becomes a JSON string and is dumped with its quotes, so this is valid JSON with
    // the wrong root type, not broken text.
    EXPECT_FALSE(decodes("forms"));
    EXPECT_FALSE(decodes(json::object())) << "no forms";
}

TEST(GalaConfigDecoding, IntegersMustBeWholeAndFit64Bits) {
    struct Row {
        // Kept as text so that the spelling reaches the decoder: 5.0 and 1e3 would lose theirs as
        // C++ numbers.
        const char* literal;
        // An empty value means that the whole document must be refused.
        std::optional<int64_t> expected;
    };
    // The limits are tested from both sides: 9223372036854775807 is the largest signed 64-bit
    // value and one more is refused, although it would fit an unsigned integer. A fraction or
    // exponent is fine while the value is whole, so 1e3 gives 1000 but 5.5 is refused.
    const Row rows[] = {
        {"5", 5},
        {"5.0", 5},
        {"-3", -3},
        {"0", 0},
        {"5.5", std::nullopt},
        {"1e3", 1000},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"1e19", std::nullopt},
        {"-1e19", std::nullopt},
        {"1e400", std::nullopt}, // not finite: refused by the parser
        {"true", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.literal);
        for (const char* field : {"maxLength", "maxPhotos"}) {
            // For maxLength and 5.0 the question ends in "maxLength": 5.0, followed by the closing
            // brackets.
            const std::string text = R"({"forms": [{"id": "f", "title": "F", "steps": [{"questions": [
                {"id": "q", "type": "text", "text": "Q", ")" +
                                     std::string(field) + R"(": )" + row.literal + "}]}]}]}";
            // Stays empty when decode throws, which is what the refusal rows expect.
            std::optional<int64_t> decoded;
            try {
                const auto q = GalaConfig::decode(text).forms[0].steps[0].questions[0];
                // The std::string makes this a comparison of characters; two const char pointers
                // would be compared by address.
                decoded = field == std::string("maxLength") ? q.maxLength : q.maxPhotos;
                // Without this check, a bad number silently read as absent would look the same as
                // a refusal.
                ASSERT_TRUE(decoded.has_value());
            } catch (const GalaDecodeError&) {
            }
            EXPECT_EQ(decoded, row.expected) << field;
        }
    }
}

TEST(GalaConfigDecoding, NumbersTakeAnyFiniteValue) {
    // 18446744073709551616 is 2 to the power of 64: too large for the integer fields, yet exact as
    // a double, so it is accepted here.
    for (const auto& [literal, expected] : std::vector<std::pair<std::string, double>>{
             {"-0.5", -0.5}, {"1e308", 1e308}, {"18446744073709551616", 18446744073709551616.0}, {"7", 7}}) {
        const auto config =
            GalaConfig::decode(setting(fullDocument, question + "/min", json::parse(literal)).dump());
        EXPECT_EQ(config.forms[0].steps[0].questions[0].min, expected) << literal;
    }
}

TEST(GalaConfigDecoding, QuestionTypesAreExactRawTexts) {
    for (const auto type : {GalaQuestionType::yesno, GalaQuestionType::text, GalaQuestionType::number,
                            GalaQuestionType::choice, GalaQuestionType::photo}) {
        const std::string raw(rawValue(type));
        // The two conversions must be inverses, and the decoder must agree with them.
        EXPECT_EQ(galaQuestionType(raw), type);
        const auto config = GalaConfig::decode(setting(fullDocument, question + "/type", raw).dump());
        EXPECT_EQ(config.forms[0].steps[0].questions[0].type, type);
    }
    // Near misses in case, a leading space, the empty text and an unknown word are refused, with
    // no trimming or case folding.
    for (const char* raw : {"YesNo", "TEXT", "Photo", "date", "", " text"}) {
        EXPECT_EQ(galaQuestionType(raw), std::nullopt) << raw;
        EXPECT_FALSE(decodes(setting(fullDocument, question + "/type", raw))) << raw;
    }
}

TEST(GalaConfigDecoding, SmallDocuments) {
    EXPECT_EQ(GalaConfig::decode(R"({"forms": []})"), GalaConfig{});
    // An empty object gives a brand that is present with no fields set, while null gives no brand
    // at all. The same holds for empty colors inside a brand.
    const auto emptyBrand = GalaConfig::decode(R"({"forms": [], "brand": {}})");
    EXPECT_EQ(emptyBrand.brand, GalaBrand{});
    EXPECT_EQ(GalaConfig::decode(R"({"forms": [], "brand": null})").brand, std::nullopt);
    EXPECT_EQ(GalaConfig::decode(R"({"forms": [], "brand": {"colors": {}}})").brand->colors, GalaColors{});
}

TEST(GalaConfigDecoding, UnknownKeysAreIgnoredAndDroppedOnWriting) {
    json document = fullDocument;
    document["comment"] = "edit me";
    // Keys are case-sensitive. If "Title" below were matched to title, its number would refuse the
    // document.
    document["Brand"] = {{"name", "other"}};
    document["forms"][0]["Title"] = 7;
    document["forms"][0]["steps"][0]["questions"][0]["note"] =
        json::array({json::object({{"deep", nullptr}})});
    const auto config = GalaConfig::decode(document.dump());
    EXPECT_EQ(config, fullConfig);
    // json compares numbers by value, so min may be written as 1 or 1.0.
    EXPECT_EQ(json::parse(config.encode()), fullDocument);
}

TEST(GalaConfigDecoding, BrokenTextIsRefusedWithItsPlace) {
    struct Row {
        std::string text;
        // Left empty for a text that must decode.
        std::string problem; // part of the message
    };
    // Places count from zero, and the message tells a missing key from a null one. The bytes ff
    // and fe never occur in valid UTF-8. The 200 nested lists exceed the depth limit, while 300
    // brackets inside a string do not count towards it.
    const std::vector<Row> rows = {
        {R"({"forms": [)", "not valid JSON"},
        {"", "not valid JSON"},
        {"{\"forms\": [], \"brand\": {\"name\": \"\xff\xfe\"}}", "not valid JSON"},
        {R"({"forms": [{"id": "f", "title": "F", "steps": [{"questions": [{"id": "q", "type": "text"}]}]}]})",
         "forms[0].steps[0].questions[0].text: missing"},
        {R"({"forms": [{"id": "f", "title": null, "steps": []}]})", "forms[0].title: null"},
        {std::string(200, '[') + std::string(200, ']'), "nested more than"},
        {R"({"forms": [], "x": ")" + std::string(300, '[') + R"("})", ""}, // brackets in a text do not nest
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.substr(0, 80));
        if (row.problem.empty()) {
            EXPECT_NO_THROW(GalaConfig::decode(row.text));
            continue;
        }
        try {
            GalaConfig::decode(row.text);
            ADD_FAILURE() << "decoded";
        } catch (const GalaDecodeError& error) {
            EXPECT_NE(std::string(error.what()).find(row.problem), std::string::npos) << error.what();
        }
    }
}

TEST(GalaConfigEncoding, WritesPresentFieldsOnly) {
    // The forms list is written even when empty because decoding requires it, so the output of a
    // default config can be read back.
    EXPECT_EQ(json::parse(GalaConfig{}.encode()), json::parse(R"({"forms": []})"));
    const GalaConfig bare{
        .forms = {GalaForm{
            .id = "f",
            .title = "F",
            .steps = {GalaStep{
                .questions = {GalaQuestion{.id = "q", .type = GalaQuestionType::photo, .text = "Q"}}}}}}};
    // Comparing the whole step proves that unset fields, including the step title, leave no key
    // behind.
    EXPECT_EQ(json::parse(bare.encode())["forms"][0]["steps"][0],
              json::parse(R"({"questions": [{"id": "q", "type": "photo", "text": "Q"}]})"));
    EXPECT_EQ(GalaConfig::decode(fullConfig.encode()), fullConfig);
    // Pretty-printed with sorted keys.
    const std::string text = fullConfig.encode();
    EXPECT_NE(text.find('\n'), std::string::npos);
    // The closing quote belongs to the search text; without it, "forms" would also match the start
    // of "formsOnTV".
    EXPECT_LT(text.find("\"brand\""), text.find("\"forms\""));
    EXPECT_LT(text.find("\"forms\""), text.find("\"formsOnTV\""));
}

TEST(GalaConfigEncoding, InvalidUTF8IsAnErrorNotAFile) {
    GalaConfig config;
    // The byte c3 opens a two-byte UTF-8 sequence, but 28 is a plain bracket and cannot continue
    // it.
    config.brand = GalaBrand{.name = std::string("\xc3\x28")};
    // The JSON library's own exceptions do not derive from std::runtime_error, so one passed
    // through unchanged would fail here.
    EXPECT_THROW(config.encode(), std::runtime_error);
}

TEST(GalaForm, OpenUnlessExactlyClosed) {
    // Only the exact text "closed" closes a form; absent, empty, capitalised or space-padded
    // states leave it open.
    const std::pair<std::optional<std::string>, bool> rows[] = {{std::nullopt, true}, {"open", true},
                                                                {"Closed", true},     {"closed ", true},
                                                                {"", true},           {"closed", false}};
    for (const auto& [state, open] : rows)
        EXPECT_EQ((GalaForm{.id = "f", .title = "F", .state = state}.isOpen()), open);
}

TEST(GalaForm, QuestionsOfAllStepsInOrder) {
    auto q = [](const char* id) {
        return GalaQuestion{.id = id, .type = GalaQuestionType::text, .text = id};
    };
    // The id "a" occurs in both steps and must appear twice in the result: questions are joined in
    // step order without removing duplicates.
    const GalaForm form{
        .id = "f",
        .title = "F",
        .steps = {GalaStep{.questions = {q("a"), q("b")}}, GalaStep{.questions = {q("c"), q("a")}}}};
    std::vector<std::string> ids;
    for (const auto& question : form.questions())
        ids.push_back(question.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "a"}));
}

TEST(GalaConfigEquality, OrderAndValuesMatter) {
    const GalaForm a{.id = "a", .title = "A"}, b{.id = "b", .title = "B"};
    EXPECT_EQ((GalaConfig{.forms = {a, b}}), (GalaConfig{.forms = {a, b}}));
    EXPECT_NE((GalaConfig{.forms = {a, b}}), (GalaConfig{.forms = {b, a}}));
    // An explicit false differs from an unset flag.
    EXPECT_NE((GalaConfig{.formsOnTV = false}), GalaConfig{});
    EXPECT_EQ(GalaError::rejected("bad device"), GalaError::rejected("bad device"));
    EXPECT_NE(GalaError::rejected("bad device"), GalaError::rejected("no such form"));
    EXPECT_EQ(GalaError::rejected("no such form").reason(), "no such form");
}

} // namespace
