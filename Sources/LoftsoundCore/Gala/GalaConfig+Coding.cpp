/*
 * Converts the event configuration between JSON text and typed values. Reading checks the nesting
 * depth, parses the text into a tree, then walks it with one reader function per type; every
 * reader receives the value and its path, so a failure names the exact place. The first violation
 * throws and nothing partial is returned. Writing builds a tree from the values and prints it,
 * leaving out absent fields, so unknown keys and nulls in a file do not survive a decode followed
 * by an encode.
 */
#include "LoftsoundCore/Gala/GalaConfig.h"
#include "LoftsoundCore/Gala/GalaConfigJSON.h"
#include "LoftsoundPlatform/JSONDepth.h"

#include <cmath>
#include <limits>

namespace loftsound {

namespace {

using GalaConfigJSON::put;
using nlohmann::json;

// The root has an empty path, so its errors carry the reason alone, without a leading colon.
[[noreturn]] void reject(const std::string& where, const std::string& why) {
    throw GalaDecodeError(where.empty() ? why : where + ": " + why);
}

std::string text(const json& value, const std::string& where) {
    if (!value.is_string()) reject(where, "not a text");
    return value.get<std::string>();
}

bool boolean(const json& value, const std::string& where) {
    if (!value.is_boolean()) reject(where, "not true or false");
    return value.get<bool>();
}

// A JSON number with a whole value that fits 64 bits: 5 and 5.0 both read as 5, 5.5 does not.
int64_t integer(const json& value, const std::string& where) {
    // The parser stores non-negative integers as unsigned, so 9223372036854775808 arrives here and
    // must be refused before the cast would turn it negative.
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        if (number > uint64_t(std::numeric_limits<int64_t>::max())) reject(where, "integer out of range");
        return int64_t(number);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    if (!value.is_number_float()) reject(where, "not an integer");
    const double number = value.get<double>();
    if (!std::isfinite(number) || number != std::trunc(number)) reject(where, "not a whole number");
    // 2^63 is exact as a double; the range is [-2^63, 2^63).
    if (number < -9223372036854775808.0 || number >= 9223372036854775808.0)
        reject(where, "integer out of range");
    // The checks above make this cast defined: converting a double outside the target's range is
    // undefined behaviour.
    return int64_t(number);
}

// Integers are accepted too and become doubles, so 5 reads as 5.0; beyond 2^53 a whole number may
// be rounded.
double number(const json& value, const std::string& where) {
    if (!value.is_number()) reject(where, "not a number");
    const double result = value.get<double>();
    if (!std::isfinite(result)) reject(where, "not a finite number");
    return result;
}

template <class Read> auto list(const json& value, const std::string& where, Read read) {
    if (!value.is_array()) reject(where, "not a list");
    // The element type is whatever the reader returns; the call inside decltype is never run.
    // Elements get indexed paths, so the second entry of options fails as "options[1]" after its
    // parent's path.
    std::vector<decltype(read(value, where))> result;
    result.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i)
        result.push_back(read(value[i], where + "[" + std::to_string(i) + "]"));
    return result;
}

// One JSON object of the schema. A missing key and a null read alike: absent for an optional
// field, an error for a required one. Keys the schema does not name are never looked at.
class Fields {
public:
    // Keeps a reference to the object, not a copy, so the JSON value must outlive this reader. The
    // check here lets the lookups below rely on having an object.
    Fields(const json& value, std::string where) : object_(value), where_(std::move(where)) {
        if (!value.is_object()) reject(where_, "not an object");
    }

    template <class Read> auto required(const char* key, Read read) const {
        const auto found = object_.find(key);
        if (found == object_.end()) reject(path(key), "missing");
        if (found->is_null()) reject(path(key), "null");
        return read(*found, path(key));
    }

    // Absence is forgiven, but a wrong type is not: a present value goes through the same strict
    // reader and can still throw.
    template <class Read> auto optional(const char* key, Read read) const {
        const auto found = object_.find(key);
        using Value = decltype(read(object_, std::string()));
        if (found == object_.end() || found->is_null()) return std::optional<Value>();
        return std::optional<Value>(read(*found, path(key)));
    }

private:
    std::string path(const char* key) const { return where_.empty() ? key : where_ + "." + key; }

    const json& object_;
    std::string where_;
};

// Two separate failures: a value that is not a string is refused by the text reader, an unknown
// word by the lookup.
GalaQuestionType questionType(const json& value, const std::string& where) {
    const auto type = galaQuestionType(text(value, where));
    if (!type) reject(where, "not one of yesno, text, number, choice, photo");
    return *type;
}

std::vector<std::string> texts(const json& value, const std::string& where) {
    return list(value, where, text);
}

GalaColors colors(const json& value, const std::string& where) {
    const Fields fields(value, where);
    // Braced initialisers run in the order written, so with several bad fields the first one
    // listed here is the one reported. The same holds for the other readers below.
    return GalaColors{
        .accent = fields.optional("accent", text),
        .background = fields.optional("background", text),
        .text = fields.optional("text", text),
        .logoBackground = fields.optional("logoBackground", text),
    };
}

GalaBrand brand(const json& value, const std::string& where) {
    const Fields fields(value, where);
    return GalaBrand{
        .name = fields.optional("name", text),
        .logo = fields.optional("logo", text),
        .colors = fields.optional("colors", colors),
        .top = fields.optional("top", text),
        .bottom = fields.optional("bottom", text),
        .welcome = fields.optional("welcome", text),
    };
}

GalaQuestion question(const json& value, const std::string& where) {
    const Fields fields(value, where);
    // Checks types and presence alone: min above max, or a choice without options, is accepted
    // here.
    return GalaQuestion{
        .id = fields.required("id", text),
        .type = fields.required("type", questionType),
        .text = fields.required("text", text),
        .required = fields.optional("required", boolean),
        .image = fields.optional("image", text),
        .maxLength = fields.optional("maxLength", integer),
        .min = fields.optional("min", number),
        .max = fields.optional("max", number),
        .options = fields.optional("options", texts),
        .multiple = fields.optional("multiple", boolean),
        .maxPhotos = fields.optional("maxPhotos", integer),
    };
}

GalaStep step(const json& value, const std::string& where) {
    const Fields fields(value, where);
    return GalaStep{
        .title = fields.optional("title", text),
        .questions = fields.required(
            "questions", [](const json& v, const std::string& w) { return list(v, w, question); }),
    };
}

GalaForm form(const json& value, const std::string& where) {
    const Fields fields(value, where);
    return GalaForm{
        .id = fields.required("id", text),
        .title = fields.required("title", text),
        .state = fields.optional("state", text),
        .steps =
            fields.required("steps", [](const json& v, const std::string& w) { return list(v, w, step); }),
    };
}

json encodeBrand(const GalaBrand& brand) {
    json object = json::object();
    put(object, "name", brand.name);
    put(object, "logo", brand.logo);
    // The colour set needs its own encoder, so it cannot go through put. A set that is present but
    // empty is written as {} and reads back as present.
    if (brand.colors) object["colors"] = GalaConfigJSON::colors(*brand.colors);
    put(object, "top", brand.top);
    put(object, "bottom", brand.bottom);
    put(object, "welcome", brand.welcome);
    return object;
}

json encodeQuestion(const GalaQuestion& question) {
    json object = json::object();
    object["id"] = question.id;
    object["type"] = std::string(rawValue(question.type));
    object["text"] = question.text;
    put(object, "required", question.required);
    put(object, "image", question.image);
    put(object, "maxLength", question.maxLength);
    put(object, "min", question.min);
    put(object, "max", question.max);
    put(object, "options", question.options);
    put(object, "multiple", question.multiple);
    put(object, "maxPhotos", question.maxPhotos);
    return object;
}

json encodeForm(const GalaForm& form) {
    json object = json::object();
    object["id"] = form.id;
    object["title"] = form.title;
    put(object, "state", form.state);
    object["steps"] = GalaConfigJSON::steps(form, encodeQuestion);
    return object;
}

// The library's message without its "[json.exception...] " tag, and with anything but printable
// ASCII replaced, so the text can be shown and logged whatever bytes the file held.
std::string describe(const nlohmann::json::exception& error) {
    // For example, "[json.exception.parse_error.101] parse error" becomes "parse error". A
    // two-byte UTF-8 character turns into two question marks, because the replacement works byte
    // by byte.
    std::string message = error.what();
    if (const auto end = message.find("] ");
        message.rfind("[json.exception", 0) == 0 && end != std::string::npos)
        message.erase(0, end + 2);
    for (char& c : message)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    return message;
}

// The configuration itself nests 8 levels; unknown keys may hold more, but nothing sensible holds
// this many. Checked before parsing, so that a pathological file costs neither time nor memory.
constexpr int maxNesting = 100;

} // namespace

namespace GalaConfigJSON {

json colors(const GalaColors& colors) {
    json object = json::object();
    put(object, "accent", colors.accent);
    put(object, "background", colors.background);
    put(object, "text", colors.text);
    put(object, "logoBackground", colors.logoBackground);
    return object;
}

// The caller supplies the question encoder, so the step layout can be shared while the content of
// a question varies. Steps and questions keep their order.
json steps(const GalaForm& form, const std::function<json(const GalaQuestion&)>& question) {
    json steps = json::array();
    for (const auto& step : form.steps) {
        json questions = json::array();
        for (const auto& each : step.questions)
            questions.push_back(question(each));
        json object = json::object();
        put(object, "title", step.title);
        object["questions"] = std::move(questions);
        steps.push_back(std::move(object));
    }
    return steps;
}

json parse(std::string_view text) {
    // Exactly 100 levels still pass; 101 are refused.
    if (jsonNestingDepth(text) > maxNesting)
        throw GalaDecodeError("nested more than " + std::to_string(maxNesting) + " levels deep");
    try {
        return json::parse(text);
    } catch (const json::exception& error) {
        // Library exceptions are turned into GalaDecodeError here, so callers of the decoding have
        // one type to catch for bad text.
        throw GalaDecodeError("not valid JSON: " + describe(error));
    }
}

GalaConfig decode(const json& document) {
    // The empty path makes the top-level keys start the error paths, as in "forms[0].id: missing".
    const Fields fields(document, "");
    return GalaConfig{
        .brand = fields.optional("brand", brand),
        .forms =
            fields.required("forms", [](const json& v, const std::string& w) { return list(v, w, form); }),
        .formsOnTV = fields.optional("formsOnTV", boolean),
        .welcomeOnTV = fields.optional("welcomeOnTV", boolean),
    };
}

json encode(const GalaConfig& config) {
    json root = json::object();
    if (config.brand) root["brand"] = encodeBrand(*config.brand);
    json forms = json::array();
    for (const auto& form : config.forms)
        forms.push_back(encodeForm(form));
    // Written even when there are no forms, since decoding requires the key; an empty array reads
    // back as an empty list.
    root["forms"] = std::move(forms);
    put(root, "formsOnTV", config.formsOnTV);
    put(root, "welcomeOnTV", config.welcomeOnTV);
    return root;
}

} // namespace GalaConfigJSON

GalaConfig GalaConfig::decode(std::string_view json) {
    return GalaConfigJSON::decode(GalaConfigJSON::parse(json));
}

std::string GalaConfig::encode() const {
    try {
        // The tree's objects keep their keys sorted.
        return GalaConfigJSON::encode(*this).dump(2) + "\n";
    } catch (const json::exception& error) {
        // dump throws when a string is not valid UTF-8. The replacement is a plain
        // std::runtime_error, not a GalaDecodeError, so a handler for unreadable files does not
        // catch it.
        throw std::runtime_error("the event configuration cannot be written: " + describe(error));
    }
}

} // namespace loftsound
