/*
 * Drives the Gala store through the fixture's submit and upload helpers and compares the refusal
 * text, or "ok", with what ends up in the answers file, the CSV and the counts. Text rules come
 * first, then the checks on one document, then forms that share an id or a file name, then batches
 * and storage failures. The fixture's clock moves just when a test advances now_, so time stamps
 * and saved bytes can be compared exactly. Several tests open a second store on the same folder to
 * show that the files alone carry the state.
 */
#include "GalaFixture.h"

#include "LoftsoundCore/Gala/GalaText.h"

#include <nlohmann/json.hpp>

#include <filesystem>

using namespace gala_test;
namespace fs = std::filesystem;

namespace {

using Answers = GalaFixture;

// The stored answers file of form "f1", parsed.
nlohmann::json storedFile(const fs::path& folder) {
    // A missing file is read as JSON null, so a lookup in it fails the comparison in the test and
    // does not throw a parse error.
    return nlohmann::json::parse(AtomicFile::read(folder / "answers" / "f1.json").value_or("null"));
}

// Letters, digits, "-" and "_" are kept, and any other character in these rows becomes one
// underscore, however many bytes it takes. The result is cut at 80 characters, and empty text
// becomes "_" so that a file name always exists.
TEST(GalaText, FileSafeCountsUserPerceivedCharacters) {
    const struct {
        std::string text;
        std::string safe;
    } rows[] = {
        {"Q&A 2", "Q_A_2"},
        {"e\xCC\x81t\xC3\xA9", "_t_"},             // e + combining acute is one character, as is é
        {"a\r\nb", "a_b"},                         // CR LF is one character
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "_"}, // a thumb with its skin tone
        {"", "_"},
        {"keep-these_09", "keep-these_09"},
        {std::string(81, 'x'), std::string(80, 'x')},
    };
    for (const auto& row : rows)
        EXPECT_EQ(GalaText::fileSafe(row.text), row.safe) << row.text;
    // Five bytes but two characters: the e with its accent, and the CR LF pair.
    EXPECT_EQ(GalaText::characterCount("e\xCC\x81\r\n"), 2u);
}

// The rows pin both ends of the length rule: 8 and 64 characters pass, 7 and 65 fail. Dots, spaces
// and accented letters are refused.
TEST(GalaText, DeviceRule) {
    for (const std::string& good : std::vector<std::string>{"abcdefgh", "A-_09zzz", std::string(64, 'a')})
        EXPECT_TRUE(GalaText::validDevice(good)) << good;
    for (const std::string& bad :
         std::vector<std::string>{"abcdefg", std::string(65, 'a'), "abcd.efgh", "abcd efgh", "abcdéfgh", ""})
        EXPECT_FALSE(GalaText::validDevice(bad)) << bad;
}

TEST_F(Answers, EveryCheckAndItsMessage) {
    // Each row is one answers object; "name" (required) is filled in unless the row says otherwise.
    const struct {
        const char* why;
        // The rows run one after another against the same store, so an accepted row replaces the
        // answers of the accepted row before it. The limits tested are 1 to 10 for rating and five
        // characters for motto; the accented motto row has ten code points but five characters.
        std::string answers;
        std::string outcome;
    } rows[] = {
        {"only the required question", R"({"name":"Ann"})", "ok"},
        {"required missing", R"({})", "name is required"},
        {"required null", R"({"name":null})", "name is required"},
        {"required empty text", R"({"name":""})", "name is required"},
        {"required empty list", R"({"name":[]})", "name is required"},
        {"a blank is an answer", R"({"name":" "})", "ok"},
        {"empty object is not empty", R"({"name":{}})", "name is too long"},
        {"yes/no 1", R"({"name":"A","coming":1})", "ok"},
        {"yes/no 0.0", R"({"name":"A","coming":0.0})", "ok"},
        {"yes/no 2", R"({"name":"A","coming":2})", "coming must be yes or no"},
        {"yes/no text", R"({"name":"A","coming":"yes"})", "coming must be yes or no"},
        {"number min", R"({"name":"A","rating":1})", "ok"},
        {"number max", R"({"name":"A","rating":10})", "ok"},
        {"number below", R"({"name":"A","rating":0.5})", "rating is out of range"},
        {"number above", R"({"name":"A","rating":11})", "rating is out of range"},
        {"number bool", R"({"name":"A","rating":true})", "rating is out of range"},
        {"number text", R"({"name":"A","rating":"5"})", "rating is out of range"},
        {"text number", R"({"name":5})", "name is too long"},
        {"text limit", R"({"name":"A","motto":"12345"})", "ok"},
        {"text over limit", R"({"name":"A","motto":"123456"})", "motto is too long"},
        {"limit counts characters", R"({"name":"A","motto":"e\u0301e\u0301e\u0301e\u0301e\u0301"})", "ok"},
        {"single choice text", R"({"name":"A","colour":"red"})", "ok"},
        {"choice case", R"({"name":"A","colour":"Red"})", "colour is not an option"},
        {"single choice two", R"({"name":"A","colour":["red","blue"]})", "colour is not an option"},
        {"multiple two", R"({"name":"A","days":["Mon","Wed"]})", "ok"},
        {"multiple repeated", R"({"name":"A","days":["Mon","Mon"]})", "ok"},
        {"choice number", R"({"name":"A","days":1})", "days is not an option"},
        {"choice mixed list", R"({"name":"A","days":["Mon",1]})", "days is not an option"},
        {"photo never uploaded", R"({"name":"A","pics":["x"]})", "pics has an unknown photo"},
        {"first failure wins", R"({"name":"A","rating":99,"colour":"pink"})", "rating is out of range"},
        {"unknown keys ignored", R"({"name":"A","nope":1})", "ok"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(submit(row.answers), row.outcome) << row.why;
}

TEST_F(Answers, DocumentShapeSizeDeviceAndForm) {
    // submit returns nothing on success, so success is turned into "ok" and both outcomes fit in
    // one text column.
    const auto reason = [&](std::string_view body) {
        const auto outcome = store_->submit(body);
        return outcome ? outcome->reason() : "ok";
    };
    // The bad device and unknown form rows carry empty answers that also lack the required name,
    // so they show that device and form are complained about first. The row of 200 nested brackets
    // is valid JSON of the wrong shape.
    const struct {
        std::string body;
        std::string outcome;
    } rows[] = {
        {"", "bad request"},
        {"[]", "bad request"},
        {R"({"form":"f1","device":"device-0001"})", "bad request"},
        {R"({"form":1,"device":"device-0001","answers":{}})", "bad request"},
        {R"({"form":"f1","device":"device-0001","answers":[]})", "bad request"},
        {std::string(200, '[') + std::string(200, ']'), "bad request"},
        {document("{}", "f1", "short"), "bad device"},
        {document("{}", "f1", "dev.ice.01"), "bad device"},
        {document("{}", "nope"), "no such form"},
        {document(R"({"name":"A"})"), "ok"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(reason(row.body), row.outcome) << row.body;

    // Exactly the limit is examined (and here is well-formed); one byte more is never parsed.
    std::string body = document(R"({"name":"A"})");
    // The spaces go in before the last character, where JSON allows them, so the size changes and
    // the content does not. A body of n bytes gets maxAnswerBytes - n spaces and lands exactly on
    // the limit.
    body.insert(body.size() - 1, std::string(GalaStore::maxAnswerBytes - body.size(), ' '));
    EXPECT_EQ(reason(body), "ok");
    body.insert(body.size() - 1, " ");
    EXPECT_EQ(reason(body), "bad request");
}

TEST_F(Answers, ClosedFormsAndSharedAnswersFiles) {
    auto closed = everyType();
    closed.state = "closed";
    auto open = everyType();
    open.title = "Second";
    // The open form asks one question that the closed one does not, so the stored answer shows
    // which of the two forms took the submission.
    open.steps = {GalaStep{.questions = {question("only", GalaQuestionType::yesno)}}};
    auto clash = everyType();
    clash.id = "f.1"; // and "f 1" below: both give the file name f_1
    auto twin = clash;
    twin.id = "f 1";
    // this-> is needed because the local form named open hides the fixture's method.
    this->open(GalaConfig{.forms = {closed, open, clash, twin}});

    EXPECT_EQ(submit(R"({"only":true})"), "ok") << "the open form of two with one id";
    EXPECT_EQ(storedFile(folder_.path())["devices"][device]["answers"]["only"], true);
    // The form listed first keeps the shared file name f_1; the later twin is refused for
    // submissions and uploads alike.
    EXPECT_EQ(store_->submit(document(R"({"name":"A"})", "f.1")), std::nullopt);
    EXPECT_EQ(store_->submit(document(R"({"name":"A"})", "f 1")), GalaError::rejected("no such form"));
    EXPECT_EQ(upload(jpeg(), "pics", device, "f 1"), "no such question");
    ASSERT_TRUE(store_->configProblem());
    EXPECT_NE(store_->configProblem()->find("\"f.1\" and \"f 1\" share the answers file"), std::string::npos)
        << *store_->configProblem();
    // The refused form is not offered to the devices (nor to the television), the earlier one is.
    for (const bool tv : {false, true}) {
        std::vector<std::string> offered;
        // The closed form must be left out as well: f1 is expected once, for the open form with
        // that id.
        const auto document = nlohmann::json::parse(store_->wireData(tv));
        for (const auto& each : document["forms"])
            offered.push_back(each["id"]);
        EXPECT_EQ(offered, tv ? std::vector<std::string>{} : (std::vector<std::string>{"f1", "f.1"}));
    }
}

TEST_F(Answers, ResubmissionReplacesAnswersKeepsPhotosAndCounts) {
    EXPECT_EQ(store_->answerCount("f1"), 0);
    // An upload before any submission already creates the device's entry in the file, with 0 as
    // its time until answers arrive.
    const std::string photo = upload(jpeg());
    EXPECT_EQ(photo, device + "-pics-1");
    EXPECT_EQ(store_->answerCount("f1"), 0) << "a device that only uploaded is not counted";
    EXPECT_EQ(storedFile(folder_.path())["devices"][device]["at"], 0);

    // Values are brought into one form before they are stored: 1 becomes true, and a single text
    // for a multiple choice or a photo question becomes a list of one.
    EXPECT_EQ(submit(R"({"name":"Ann","coming":1,"days":"Tue","pics":")" + photo + R"("})"), "ok");
    auto stored = storedFile(folder_.path())["devices"][device];
    EXPECT_EQ(
        stored["answers"],
        nlohmann::json::parse(R"({"name":"Ann","coming":true,"days":["Tue"],"pics":[")" + photo + R"("]})"));
    EXPECT_EQ(stored["at"], double(*now_));
    EXPECT_EQ(store_->answerCount("f1"), 1);

    *now_ += 60;
    // The new document replaces the answers as a whole: coming, days and pics are gone from them.
    // The uploaded photo stays in the separate photos record and can be named again later.
    EXPECT_EQ(submit(R"({"name":"Bo"})"), "ok");
    stored = storedFile(folder_.path())["devices"][device];
    EXPECT_EQ(stored["answers"], nlohmann::json::parse(R"({"name":"Bo"})"));
    EXPECT_EQ(stored["photos"]["pics"], nlohmann::json::array({photo}));
    EXPECT_EQ(stored["at"], double(*now_));

    EXPECT_EQ(submit(R"({"name":"X","pics":")" + photo + R"("})", otherDevice), "pics has an unknown photo")
        << "another device's photo";
    // The refused attempt just before left this device uncounted; this accepted one brings the
    // count to 2.
    EXPECT_EQ(submit(R"({"name":"Cy"})", otherDevice), "ok");
    EXPECT_EQ(store_->answerCount("f1"), 2);

    // A new store reads the same answers from the file.
    open(GalaConfig{.forms = {everyType()}});
    EXPECT_EQ(store_->answerCount("f1"), 2);
}

// Answers that waited together are checked in order against what the earlier ones left, kept with
// one write, and the file holds exactly what a store reading it again has, whichever devices the
// saves since encoded.
TEST_F(Answers, SubmissionsTakenTogether) {
    const std::string third = "device-0003";
    const std::string photo = upload(jpeg(), "pics", third);
    ASSERT_EQ(submit(R"({"name":"Early"})", otherDevice), "ok");
    // The photo belongs to the third device, so "Ann again" is refused and the first "Ann" stays,
    // while the same photo is accepted from its owner. The rating of 0 is below the minimum, which
    // leaves that device with its earlier answers.
    const std::vector<std::string> documents = {
        document(R"({"name":"Ann"})"),
        document(R"({"name":"Bo","rating":0})", "f1", otherDevice),
        document(R"({"name":"Ann again","pics":")" + photo + R"("})"),
        document(R"({"name":"Cy","pics":")" + photo + R"("})", "f1", third),
        document(R"({"name":"Di"})", "gone", third),
        "not json",
    };
    // The views point into documents, which must stay alive and unchanged until submitAll returns.
    const std::vector<std::string_view> bodies(documents.begin(), documents.end());
    // One outcome for each body, in the same order; a refused body, even one that is not JSON,
    // does not stop those after it.
    EXPECT_EQ(store_->submitAll(bodies),
              (std::vector<GalaStore::Outcome>{std::nullopt, GalaError::rejected("rating is out of range"),
                                               GalaError::rejected("pics has an unknown photo"), std::nullopt,
                                               GalaError::rejected("no such form"),
                                               GalaError::rejected("bad request")}));
    const auto stored = storedFile(folder_.path())["devices"];
    EXPECT_EQ(stored[device]["answers"], nlohmann::json::parse(R"({"name":"Ann"})"));
    EXPECT_EQ(stored[otherDevice]["answers"], nlohmann::json::parse(R"({"name":"Early"})"));
    EXPECT_EQ(stored[third]["answers"], nlohmann::json::parse(R"({"name":"Cy","pics":[")" + photo + R"("]})"));
    // The first device, the one that answered "Early" before the batch, and the third device.
    EXPECT_EQ(store_->answerCount("f1"), 3);

    // One more upload and answer encode only their device; the file stays whole and exact.
    ASSERT_EQ(upload(jpeg(), "pics", otherDevice), otherDevice + "-pics-1");
    ASSERT_EQ(submit(R"({"name":"Late"})", otherDevice), "ok");
    // The bytes written by the store that has saved several times, kept to compare with those of a
    // store that starts from the file.
    const std::string file = read("answers/f1.json");
    const auto csv = read("Answers/Feedback/answers.csv");
    open(GalaConfig{.forms = {everyType()}});
    // now_ is not advanced in this test, so saving the same answers again gives the same time
    // stamp and the files can match byte for byte.
    ASSERT_EQ(submit(R"({"name":"Ann"})"), "ok"); // the same answers, saved by a fresh store
    EXPECT_EQ(read("answers/f1.json"), file);
    EXPECT_EQ(read("Answers/Feedback/answers.csv"), csv);
}

TEST_F(Answers, OptionalOnlyAnswersAreNotCounted) {
    auto form = everyType();
    form.steps = {GalaStep{.questions = {question("maybe", GalaQuestionType::text)}}};
    open(GalaConfig{.forms = {form}});
    // Empty text in an optional question is accepted and saved without complaint, yet it does not
    // make the device count as having answered.
    EXPECT_EQ(submit(R"({"maybe":""})"), "ok");
    EXPECT_EQ(store_->answerCount("f1"), 0);
}

TEST_F(Answers, RejectionChangesNothing) {
    ASSERT_EQ(submit(R"({"name":"Ann"})"), "ok");
    const std::string before = read("answers/f1.json");
    const std::string csv = read("Answers/Feedback/answers.csv");
    *now_ += 5;
    // The clock has moved on five seconds, so even a save of the old answers would show up as a
    // changed time in the file.
    EXPECT_EQ(submit(R"({"name":"Bo","rating":0})"), "rating is out of range");
    EXPECT_EQ(read("answers/f1.json"), before);
    EXPECT_EQ(read("Answers/Feedback/answers.csv"), csv);
}

TEST_F(Answers, BadAnswersFileIsKeptAsideNotOverwritten) {
    // Well-formed JSON, but the device entry has nothing besides its empty answers, and the store
    // treats such a file as damaged.
    AtomicFile::write(folder_.path() / "answers" / "f1.json", R"({"devices":{"x":{"answers":{}}}})", 0644);
    EXPECT_EQ(submit(R"({"name":"Ann"})"), "ok");
    // The copy's name ends in the clock's current value, which the test can predict because it
    // sets the clock itself.
    const fs::path aside = folder_.path() / "answers" / ("f1.json.corrupt-" + std::to_string(*now_));
    EXPECT_EQ(AtomicFile::read(aside), R"({"devices":{"x":{"answers":{}}}})");
    ASSERT_TRUE(store_->storageProblem());
    EXPECT_NE(store_->storageProblem()->find(aside.string()), std::string::npos);
    // The new file holds the submitting device alone; the entry "x" from the damaged file is not
    // carried over.
    EXPECT_EQ(storedFile(folder_.path())["devices"].size(), 1u);
    EXPECT_TRUE(store_->storageProblem()) << "a kept file stays reported after later saves";
}

TEST_F(Answers, FailedSaveIsNotAcknowledged) {
    ASSERT_EQ(submit(R"({"name":"Ann"})"), "ok");
    // The answers folder turns into a file: nothing can be written there any more.
    fs::remove_all(folder_.path() / "answers");
    // An ordinary file in the folder's place makes writing fail whatever the user's rights, while
    // a removed write permission would not stop root.
    AtomicFile::write(folder_.path() / "answers", "", 0644);
    EXPECT_EQ(submit(R"({"name":"Bo"})", otherDevice), "could not save");
    ASSERT_TRUE(store_->storageProblem());
    EXPECT_EQ(store_->storageProblem()->rfind("Cannot save the answers to ", 0), 0u);
    // The count has to go back to what was last saved, or the store would claim answers that no
    // file holds.
    EXPECT_EQ(store_->answerCount("f1"), 1) << "the refused answers are not kept in memory either";

    fs::remove(folder_.path() / "answers");
    fs::create_directory(folder_.path() / "answers");
    EXPECT_EQ(submit(R"({"name":"Cy"})", otherDevice), "ok");
    // The file was deleted above, so Ann's entry can come just from memory: a save writes all
    // devices and not just the one that submitted.
    EXPECT_EQ(storedFile(folder_.path())["devices"].size(), 2u);
    // A failed save is forgotten once a later one succeeds, unlike the damaged file above, which
    // stays reported.
    EXPECT_EQ(store_->storageProblem(), std::nullopt);
}

TEST_F(Answers, FreeSpaceFloorRefusesBeforeTheDiskIsFull) {
    // A floor no real disk can meet, so that submissions and uploads are both refused without
    // having to fill a disk.
    store_->setFreeSpaceFloor(UINT64_MAX / 2);
    EXPECT_EQ(submit(R"({"name":"Ann"})"), "could not save");
    EXPECT_EQ(upload(jpeg()), "could not save");
    // The refusal must come before anything is written, so there is not even an empty file.
    EXPECT_FALSE(fs::exists(folder_.path() / "answers" / "f1.json"));
    // A floor of 0 is met by whatever space is left, and the same store accepts answers again
    // without being reopened.
    store_->setFreeSpaceFloor(0);
    EXPECT_EQ(submit(R"({"name":"Ann"})"), "ok");
}

} // namespace
