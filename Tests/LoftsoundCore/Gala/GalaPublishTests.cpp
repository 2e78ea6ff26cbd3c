/*
 * Compares the folder that the store publishes for people, one subfolder per form with
 * "answers.csv" and copies of the photos, byte for byte with expected content. Submissions and
 * uploads go into the store first; publishing follows from them or from publishAll(), which
 * rebuilds the folder from stored data. The tests also cover how a form's title becomes a folder
 * name, and how a folder that cannot be written is recorded in the store while devices still get
 * their normal reply.
 */
#include "GalaFixture.h"

#include <filesystem>

using namespace gala_test;
namespace fs = std::filesystem;

namespace {

using Publish = GalaFixture;

// Ends every line with CRLF, the last one included, as the published table does.
std::string rows(std::initializer_list<std::string> lines) {
    std::string text;
    for (const auto& line : lines)
        text += line + "\r\n";
    return text;
}

// The number question has an empty text, so its column is headed by its id "n". The comma in
// "Pick, one" forces quotes around that heading, and the columns run through both steps in order.
GalaForm goldenForm() {
    auto pick = question("c", GalaQuestionType::choice, "Pick, one");
    pick.options = {"a", "b"};
    pick.multiple = true;
    return GalaForm{.id = "g",
                    .title = "Golden",
                    .steps = {GalaStep{.questions = {question("t", GalaQuestionType::text, "Text"),
                                                     question("n", GalaQuestionType::number, "")}},
                              GalaStep{.questions = {question("y", GalaQuestionType::yesno, "Yes?"), pick,
                                                     question("p", GalaQuestionType::photo, "Photos")}}}};
}

TEST_F(Publish, GoldenAnswersCSV) {
    open(GalaConfig{.forms = {goldenForm()}});
    // Moves the shared clock before submitting, since the time of the submission is what the table
    // shows and sorts by.
    const auto send = [&](const std::string& from, int64_t at, const std::string& answers) {
        *now_ = 1'767'225'600 + at;
        EXPECT_EQ(store_->submit(document(answers, "g", from)), std::nullopt) << from;
    };
    // std::get throws when the result is a refusal, so a failed upload ends the test here rather
    // than giving a wrong name.
    const auto photo = [&](const std::string& from, const std::string& data) {
        return std::get<std::string>(store_->addPhoto("g", "p", from, data));
    };
    const std::string first = photo("devA0001", jpeg());
    const std::string second = photo("devA0001", png());
    photo("devA0001", jpeg(80)); // uploaded, never named in the answer, still listed
    photo("devF0006", jpeg());   // a device that never submits has no row
    // The raw string needs the delimiter j because the answer holds )" after A1, which would end a
    // plain raw string early.
    send("devA0001", 10,
         R"j({"t":"=SUM(A1)","n":-5,"y":true,"c":["a","b"],"p":[")j" + first + R"(",")" + second + R"("]})");
    send("devB0002", 0, R"({"t":"say \"hi\", then\r\nbye","n":2.5,"y":false})");
    send("devC0003", 20, R"({"t":"@home","n":1e-05,"c":"a"})");
    send("devD0004", 30, R"({"t":"\ttab","n":3.0})");
    send("devE0005", 40, R"({"t":"\rcr","n":1e20})");
    send("devG0007", 50, R"({"t":"+1","n":-0.0001})");
    send("devH0008", 60, R"({"t":"-","n":123456789.125})");
    send("devI0009", 70, R"({"t":"plain; text é","n":0})");

    // Rows are sorted by time, not by arrival: devB0002 was sent second but at second 0, so it
    // leads. A cell starting with =, +, -, @, tab or carriage return gets an apostrophe in front,
    // so a spreadsheet takes it as text; this holds for negative numbers too, -5 becoming '-5.
    // Quotes appear around commas, quotes and line breaks, but not for a semicolon. Numbers lose a
    // needless fraction: 3.0 is written as 3.
    const std::string expected = rows({
        "device,time,Text,n,Yes?,\"Pick, one\",Photos",
        "devB0002,2026-01-01T00:00:00Z,\"say \"\"hi\"\", then\r\nbye\",2.5,no,,",
        "devA0001,2026-01-01T00:00:10Z,'=SUM(A1),'-5,yes,a; b,"
        "photos/devA0001-p-1.jpg; photos/devA0001-p-2.png; photos/devA0001-p-3.jpg",
        "devC0003,2026-01-01T00:00:20Z,'@home,1e-05,,a,",
        "devD0004,2026-01-01T00:00:30Z,'\ttab,3,,,",
        "devE0005,2026-01-01T00:00:40Z,\"'\rcr\",100000000000000000000,,,",
        "devG0007,2026-01-01T00:00:50Z,'+1,'-0.0001,,,",
        "devH0008,2026-01-01T00:01:00Z,'-,123456789.125,,,",
        "devI0009,2026-01-01T00:01:10Z,plain; text é,0,,,",
    });
    EXPECT_EQ(read("Answers/Golden/answers.csv"), expected);
    // The photo of devF0006 is copied as well, although that device has no row in the table.
    for (const char* file : {"devA0001-p-1.jpg", "devA0001-p-2.png", "devA0001-p-3.jpg", "devF0006-p-1.jpg"})
        EXPECT_EQ(read(fs::path("Answers/Golden/photos") / file), read(fs::path("photos/g") / file)) << file;
    EXPECT_EQ(store_->publishProblem(), std::nullopt);
}

TEST_F(Publish, FolderNames) {
    auto form = [](std::string id, std::string title) {
        return GalaForm{.id = std::move(id),
                        .title = std::move(title),
                        .steps = {GalaStep{.questions = {question("q", GalaQuestionType::yesno, "Q")}}}};
    };
    auto closedTwin = form("c", "Feedback!");
    closedTwin.state = "closed"; // closed forms count for the clash all the same
    // "Feedback?" and "Feedback!" both turn into "Feedback_", so form a gets its id added and
    // becomes "Feedback_-a". "Feedback" needs no replacement and clashes with neither, and an
    // empty title becomes "_".
    open(GalaConfig{.forms = {form("a", "Feedback?"), closedTwin, form("b", "Feedback"), form("e", "")}});
    for (const char* id : {"a", "b", "e"})
        ASSERT_EQ(store_->submit(document(R"({"q":true})", id)), std::nullopt) << id;
    for (const char* folder : {"Feedback_-a", "Feedback", "_"})
        EXPECT_TRUE(fs::exists(folder_.path() / "Answers" / folder / "answers.csv")) << folder;
    EXPECT_FALSE(fs::exists(folder_.path() / "Answers" / "Feedback_"));
    EXPECT_EQ(read("Answers/Feedback/answers.csv"),
              rows({"device,time,Q", "device-0001,2026-01-01T00:00:00Z,yes"}));
}

TEST_F(Publish, PublishAllAndPhotoOnlyForms) {
    auto second = everyType();
    second.id = "f2";
    second.title = "Untouched";
    open(GalaConfig{.forms = {everyType(), second}});
    ASSERT_EQ(upload(jpeg()), device + "-pics-1");
    // With the whole published folder gone, whatever publishAll() writes must come from the stored
    // data.
    fs::remove_all(folder_.path() / "Answers");

    // Form f2 has neither answers nor photos, so it is missing from the returned list and gets no
    // folder. Form f1 has a photo but no submission, which gives a table with the heading line
    // alone.
    EXPECT_EQ(store_->publishAll(), std::vector<fs::path>{folder_.path() / "Answers" / "Feedback"});
    EXPECT_EQ(read("Answers/Feedback/answers.csv"),
              rows({"device,time,Your name,Coming?,Rating,Colour,Days,Motto,notes,Photos"}));
    EXPECT_FALSE(fs::exists(folder_.path() / "Answers" / "Untouched"));

    // A torn copy left by an older copier is replaced; a whole one stays.
    const fs::path copy = folder_.path() / "Answers" / "Feedback" / "photos" / (device + "-pics-1.jpg");
    AtomicFile::write(copy, "torn", 0644);
    store_->publishAll();
    // The helper takes paths relative to the test folder, hence the conversion.
    EXPECT_EQ(read(copy.lexically_relative(folder_.path())), jpeg());

    // A copy that went missing from the folder is made again.
    fs::remove(copy);
    store_->publishAll();
    EXPECT_EQ(read(copy.lexically_relative(folder_.path())), jpeg());
}

TEST_F(Publish, FailuresAreRecordedNotReturnedToDevices) {
    AtomicFile::write(folder_.path() / "blocker", "", 0644);
    // "blocker" is a plain file, so no folder can be made beneath it and every write to this place
    // fails.
    store_->setAnswersDirectory(folder_.path() / "blocker" / "Answers");
    EXPECT_EQ(submit(R"({"name":"Ann"})"), "ok");
    ASSERT_TRUE(store_->publishProblem());
    // rfind with position 0 tests for a prefix; the rest of the message is the system's own
    // wording.
    EXPECT_EQ(store_->publishProblem()->rfind(
                  "Cannot write the answers to " +
                      (folder_.path() / "blocker" / "Answers" / "Feedback").string() + ": ",
                  0),
              0u)
        << *store_->publishProblem();
    // The upload succeeds too, and the recorded problem now names the photos folder, the latest
    // place that failed.
    EXPECT_EQ(upload(jpeg()), device + "-pics-1");
    EXPECT_EQ(
        store_->publishProblem()->rfind("Cannot write the answers to " +
                                            (folder_.path() / "blocker/Answers/Feedback/photos").string(),
                                        0),
        0u);
    EXPECT_EQ(store_->checkAnswersFolder(),
              "Cannot write to " + (folder_.path() / "blocker" / "Answers").string() + ": Not a directory");

    store_->setAnswersDirectory(folder_.path() / "Elsewhere");
    // The check creates the missing folder as part of its test; is_empty would throw if it were
    // not there.
    EXPECT_EQ(store_->checkAnswersFolder(), std::nullopt);
    EXPECT_TRUE(fs::is_empty(folder_.path() / "Elsewhere")) << "the write test leaves nothing behind";
    EXPECT_EQ(store_->publishAll().size(), 1u);
    // A publish that succeeds leaves no earlier problem standing.
    EXPECT_EQ(store_->publishProblem(), std::nullopt);
}

} // namespace
