#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace loftsound {

// The event's identity and forms: the content of "gala.json" in the event folder. Plain values;
// each field's JSON key is its name. "Optional" fields may be absent, in the file as a missing key
// or a null; they are never written as null.

enum class GalaQuestionType { yesno, text, number, choice, photo };

// The raw text of a question type, and the type of a raw text (exact, case-sensitive match).
std::string_view rawValue(GalaQuestionType type);
std::optional<GalaQuestionType> galaQuestionType(std::string_view rawValue);

struct GalaColors {
    std::optional<std::string> accent{};
    std::optional<std::string> background{};
    std::optional<std::string> text{};
    std::optional<std::string> logoBackground{}; // the plate behind the logo
    bool operator==(const GalaColors&) const = default;
};

struct GalaBrand {
    std::optional<std::string> name{};
    std::optional<std::string> logo{}; // file name in the event folder's "media"
    std::optional<GalaColors> colors{};
    std::optional<std::string> top{};
    std::optional<std::string> bottom{};
    std::optional<std::string> welcome{};
    bool operator==(const GalaBrand&) const = default;
};

struct GalaQuestion {
    std::string id{};
    GalaQuestionType type = GalaQuestionType::yesno;
    std::string text{};
    std::optional<bool> required{};
    std::optional<std::string> image{};
    std::optional<int64_t> maxLength{};
    std::optional<double> min{};
    std::optional<double> max{};
    std::optional<std::vector<std::string>> options{};
    std::optional<bool> multiple{};
    std::optional<int64_t> maxPhotos{};
    bool operator==(const GalaQuestion&) const = default;
};

struct GalaStep {
    std::optional<std::string> title{};
    std::vector<GalaQuestion> questions{};
    bool operator==(const GalaStep&) const = default;
};

struct GalaForm {
    std::string id{};
    std::string title{};
    std::optional<std::string> state{}; // exactly "closed" closes the form
    std::vector<GalaStep> steps{};
    bool operator==(const GalaForm&) const = default;

    bool isOpen() const { return state != "closed"; }
    // The questions of every step, steps in order.
    std::vector<GalaQuestion> questions() const;
};

// A document that cannot be read as a configuration; what() names the place and the reason, for
// example `forms[0].steps[1].questions[2].text: missing`.
class GalaDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct GalaConfig {
    std::optional<GalaBrand> brand{};
    std::vector<GalaForm> forms{};
    std::optional<bool> formsOnTV{};
    std::optional<bool> welcomeOnTV{};
    bool operator==(const GalaConfig&) const = default;

    // All or nothing: any violation anywhere (a missing required key, a null in one, a wrong
    // type, an integer that is not whole or does not fit 64 bits, an unknown question type, a
    // root that is not an object, text that is not JSON) throws GalaDecodeError. Keys the schema
    // does not name are ignored.
    static GalaConfig decode(std::string_view json);
    // Pretty-printed JSON with sorted keys, absent fields left out. Throws std::runtime_error when a
    // text is not valid UTF-8.
    std::string encode() const;
};

// The failure of an answer or photo operation; the reason goes back to the device.
class GalaError {
public:
    static GalaError rejected(std::string reason) { return GalaError(std::move(reason)); }
    const std::string& reason() const { return reason_; }
    bool operator==(const GalaError&) const = default;

private:
    explicit GalaError(std::string reason) : reason_(std::move(reason)) {}
    std::string reason_;
};

} // namespace loftsound
