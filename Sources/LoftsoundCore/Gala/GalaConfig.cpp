/*
 * Maps question types to their JSON words and back through one table, so both directions agree,
 * and flattens a form's steps into one question list.
 */
#include "LoftsoundCore/Gala/GalaConfig.h"

#include <array>
#include <utility>

namespace loftsound {

namespace {

constexpr std::array<std::pair<GalaQuestionType, std::string_view>, 5> rawValues{{
    {GalaQuestionType::yesno, "yesno"},
    {GalaQuestionType::text, "text"},
    {GalaQuestionType::number, "number"},
    {GalaQuestionType::choice, "choice"},
    {GalaQuestionType::photo, "photo"},
}};

} // namespace

std::string_view rawValue(GalaQuestionType type) {
    for (const auto& [candidate, raw] : rawValues)
        if (candidate == type) return raw;
    // Reached only by a value outside the enumerators, since the table holds all five.
    return "yesno";
}

std::optional<GalaQuestionType> galaQuestionType(std::string_view rawValue) {
    for (const auto& [type, raw] : rawValues)
        if (raw == rawValue) return type;
    return std::nullopt;
}

std::vector<GalaQuestion> GalaForm::questions() const {
    std::vector<GalaQuestion> all;
    // Copies the questions, so changing the result leaves the form untouched.
    for (const auto& step : steps)
        all.insert(all.end(), step.questions.begin(), step.questions.end());
    return all;
}

} // namespace loftsound
