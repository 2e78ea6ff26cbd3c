/*
 * Gives each test a temporary event folder, a store opened on it and a clock that moves only when
 * the test changes it. SetUp writes a config with one form and opens the store; submit and upload
 * then go through the store and turn its answer into a plain string, while read looks at the files
 * directly. Calling open again restarts the store on the same folder.
 */
#pragma once

#include "LoftsoundCore/Gala/GalaStore.h"
#include "LoftsoundCore/Security/AtomicFile.h"
#include "LoftsoundCore/Security/TempFolder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// An event folder with one open form that has a question of every type, and helpers to answer it.
namespace gala_test {

using namespace loftsound;

inline const std::string device = "device-0001";
inline const std::string otherDevice = "device-0002";

inline GalaQuestion question(std::string id, GalaQuestionType type, std::string text = "") {
    return GalaQuestion{.id = std::move(id), .type = type, .text = std::move(text)};
}

// Only "name" is required. The ids "f1" and "pics" are also the defaults of the helpers below, so
// they must change together.
inline GalaForm everyType() {
    auto required = question("name", GalaQuestionType::text, "Your name");
    required.required = true;
    auto rating = question("rating", GalaQuestionType::number, "Rating");
    rating.min = 1;
    rating.max = 10;
    auto single = question("colour", GalaQuestionType::choice, "Colour");
    single.options = {"red", "green", "blue"};
    auto several = question("days", GalaQuestionType::choice, "Days");
    several.options = {"Mon", "Tue", "Wed"};
    several.multiple = true;
    auto shortText = question("motto", GalaQuestionType::text, "Motto");
    shortText.maxLength = 5;
    return GalaForm{
        .id = "f1",
        .title = "Feedback",
        .steps = {
            GalaStep{.questions = {required, question("coming", GalaQuestionType::yesno, "Coming?"), rating}},
            GalaStep{.questions = {single, several, shortText, question("notes", GalaQuestionType::text, ""),
                                   question("pics", GalaQuestionType::photo, "Photos")}}}};
}

// The first bytes of each picture type, padded.
inline std::string jpeg(size_t size = 64) {
    // Overwrites in place, so 64 gives three marker bytes and 61 of padding. A size below three
    // still yields the whole marker: jpeg(0) is three bytes long.
    std::string data(size, 'j');
    data.replace(0, 3, "\xFF\xD8\xFF");
    return data;
}
inline std::string png(size_t size = 64) {
    std::string data(size, 'p');
    data.replace(0, 4, "\x89PNG");
    return data;
}

class GalaFixture : public ::testing::Test {
protected:
    void SetUp() override { open(GalaConfig{.forms = {everyType()}}); }

    void open(const GalaConfig& config) {
        // The old store is gone before the config is written and the new store opens the folder.
        store_.reset();
        // A config with neither forms nor brand writes nothing, leaving the folder's config file
        // as it was, or absent.
        if (!config.forms.empty() || config.brand)
            AtomicFile::write(folder_.path() / GalaStore::configFileName, config.encode(), 0644);
        // The lambda shares the counter through its own pointer, so changing *now_ moves the
        // store's time.
        auto clock = now_;
        store_ = std::make_unique<GalaStore>(folder_.path(), [clock] { return *clock; });
    }

    // A submission document for `form` with the answers given as JSON text.
    static std::string document(const std::string& answers, const std::string& form = "f1",
                                const std::string& from = device) {
        // Answers go in as raw JSON; form and device are not escaped, so they must not contain
        // quotes or backslashes.
        return R"({"form":")" + form + R"(","device":")" + from + R"(","answers":)" + answers + "}";
    }
    std::string submit(const std::string& answers, const std::string& from = device) {
        const auto outcome = store_->submit(document(answers, "f1", from));
        return outcome ? outcome->reason() : "ok";
    }
    std::string upload(const std::string& data, const std::string& questionID = "pics",
                       const std::string& from = device, const std::string& form = "f1") {
        const auto result = store_->addPhoto(form, questionID, from, data);
        if (const auto* error = std::get_if<GalaError>(&result)) return error->reason();
        return std::get<std::string>(result);
    }
    std::string read(const std::filesystem::path& relative) const {
        // The marker keeps an unreadable file distinct from an empty one.
        return AtomicFile::read(folder_.path() / relative).value_or("<missing>");
    }

    TempFolder folder_;
    std::shared_ptr<int64_t> now_ = std::make_shared<int64_t>(1'767'225'600); // 2026-01-01T00:00:00Z
    // Declared last, so it is destroyed before the folder it works in.
    std::unique_ptr<GalaStore> store_;
};

} // namespace gala_test
