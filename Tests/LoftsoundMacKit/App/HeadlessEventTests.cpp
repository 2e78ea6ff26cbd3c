#include "LoftsoundMacKit/App/HeadlessEvent.h"

#include "LoftsoundCore/Gala/GalaStore.h"
#include "LoftsoundCore/Security/AtomicFile.h"
#include "LoftsoundCore/Security/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace loftsound {
namespace {

GalaForm form(const std::string& id) {
    return GalaForm{.id = id,
                    .title = "Form " + id,
                    .steps = {GalaStep{.questions = {GalaQuestion{
                                           .id = "q", .type = GalaQuestionType::yesno, .text = "Q"}}}}};
}

struct Headless : ::testing::Test {
    TempFolder folder;
    std::shared_ptr<GalaStore> store;
    std::vector<std::string> printed;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::unique_ptr<HeadlessEvent> event;

    void SetUp() override {
        write(GalaConfig{.forms = {form("a")}}.encode());
        store = std::make_shared<GalaStore>(folder / "Event");
        store->setAnswersDirectory(folder / "Answers");
        event = std::make_unique<HeadlessEvent>(
            store, [this](const std::string& line) { printed.push_back(line); }, [this] { return now; });
    }
    void write(const std::string& text) {
        std::filesystem::create_directories(folder / "Event");
        AtomicFile::write(folder / "Event" / GalaStore::configFileName, text, 0644);
    }
    std::vector<std::string> tick() {
        printed.clear();
        event->tick();
        return printed;
    }
    static std::string answer(const std::string& id) {
        return R"({"form":")" + id + R"(","device":"device-0001","answers":{"q":true}})";
    }
};

// Without an event model, an edit of "gala.json" after launch is read on the next tick, and devices
// get it.
TEST_F(Headless, RereadsTheConfigurationWhenItChanges) {
    EXPECT_EQ(tick(), std::vector<std::string>{});
    EXPECT_EQ(store->submit(answer("b")), GalaError::rejected("no such form"));

    write(GalaConfig{.forms = {form("a"), form("b")}}.encode());
    EXPECT_EQ(tick(), std::vector<std::string>{"Event: gala.json read: 2 forms, 2 open."});
    EXPECT_EQ(store->submit(answer("b")), std::nullopt);
    EXPECT_NE(store->wireData(false).find(R"("id":"b")"), std::string::npos);
    EXPECT_EQ(tick(), std::vector<std::string>{}); // unchanged: not read again
}

// Each problem is printed once when it appears or changes, and its end once.
TEST_F(Headless, PrintsTheStoresProblemsAsTheyComeAndGo) {
    tick();
    write("{\"forms\": [");
    const auto broken = tick();
    ASSERT_EQ(broken.size(), 2u);
    EXPECT_EQ(broken[1], "Event problem, the event's configuration: " + store->configProblem().value());
    EXPECT_EQ(tick(), std::vector<std::string>{});

    write(GalaConfig{.forms = {form("a b"), form("a_b")}}.encode());
    const auto clash = tick();
    ASSERT_EQ(clash.size(), 2u);
    EXPECT_NE(clash[1].find("\"a_b\" takes no answers"), std::string::npos) << clash[1];

    write(GalaConfig{.forms = {form("a")}}.encode());
    EXPECT_EQ(tick(), (std::vector<std::string>{"Event: gala.json read: 1 form, 1 open.",
                                                "Event: the event's configuration works again."}));
}

// The answers folder is checked at the first tick and everything stored is published there; while
// publishing fails the check and the publication are tried again, at most every five seconds.
TEST_F(Headless, ChecksTheFolderAndRetriesPublishing) {
    // Stored before the first tick (by an earlier run, say) into a folder that cannot be made: a
    // file stands where it would be.
    std::ofstream(folder / "Answers") << "in the way";
    ASSERT_EQ(store->submit(answer("a")), std::nullopt);
    ASSERT_TRUE(store->publishProblem());
    const auto first = tick();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].starts_with("Event problem, publishing answers: Cannot write to ")) << first[0];

    std::filesystem::remove(folder / "Answers");
    now += std::chrono::seconds(4);
    EXPECT_EQ(tick(), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(folder / "Answers" / "Form_a" / "answers.csv"));
    now += std::chrono::seconds(1);
    EXPECT_EQ(tick(), std::vector<std::string>{"Event: publishing answers works again."});
    EXPECT_TRUE(std::filesystem::exists(folder / "Answers" / "Form_a" / "answers.csv"));
    EXPECT_FALSE(store->publishProblem());
}

// A folder unusable at launch, with nothing to publish yet, and mended afterwards: answers saved
// since publish without a failure, so only the folder's own check, repeated while its problem lasts,
// ends the problem.
TEST_F(Headless, AFolderBlockedAtLaunchIsCheckedUntilItIsMended) {
    std::ofstream(folder / "Answers") << "in the way";
    const auto first = tick();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].starts_with("Event problem, publishing answers: Cannot write to ")) << first[0];

    std::filesystem::remove(folder / "Answers");
    ASSERT_EQ(store->submit(answer("a")), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(folder / "Answers" / "Form_a" / "answers.csv"));
    EXPECT_FALSE(store->publishProblem());
    now += std::chrono::seconds(4);
    EXPECT_EQ(tick(), std::vector<std::string>{});
    now += std::chrono::seconds(1);
    EXPECT_EQ(tick(), std::vector<std::string>{"Event: publishing answers works again."});
    now += std::chrono::seconds(5);
    EXPECT_EQ(tick(), std::vector<std::string>{});
}

} // namespace
} // namespace loftsound
