/*
 * Uploads pictures through the fixture's store and compares what comes back, a photo name or a
 * refusal text, with the files found under the "photos" folder. Tests that need a form of their
 * own open a configuration first, then upload, then read the folder back. Names carry a running
 * number, so the order of uploads inside a test decides the expected values. The last test turns
 * to the media folder and checks which names are served, and with which content type.
 */
#include "GalaFixture.h"

#include "LoftsoundCore/Gala/GalaText.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>

using namespace gala_test;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

using Photos = GalaFixture;

GalaForm photoForm(std::optional<int64_t> maxPhotos, std::string questionID = "pics") {
    auto pics = question(std::move(questionID), GalaQuestionType::photo, "Photos");
    pics.maxPhotos = maxPhotos;
    return GalaForm{.id = "f1",
                    .title = "Pictures",
                    .steps = {GalaStep{.questions = {question("coming", GalaQuestionType::yesno), pics}}}};
}

std::vector<std::string> files(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(Photos, SizeAndPictureType) {
    // The s suffix keeps the NUL bytes of the size field; read as a plain C string the data would
    // end after five bytes.
    std::string webp = "RIFF\x10\0\0\0WEBPVP8 "s;
    const struct {
        std::string data;
        std::string outcome;
    } rows[] = {
        {jpeg(GalaStore::maxPhotoBytes), device + "-pics-1"},
        {jpeg(GalaStore::maxPhotoBytes + 1), "photo too large"},
        {"RIFF\x10\0\0\0WEB"s, "not a picture"}, // 11 bytes
        {"GIF89a-------", "not a picture"},
        {"", "not a picture"},
        {png(), device + "-pics-2"},
        {webp, device + "-pics-3"},
    };
    // The rows share one store and run in order. Four refusals stand between the first JPEG and
    // the PNG, which still gets number 2, so a refused upload uses up no number.
    for (const auto& row : rows)
        EXPECT_EQ(upload(row.data), row.outcome) << row.data.substr(0, 12);
    EXPECT_EQ(
        files(folder_.path() / "photos" / "f1"),
        (std::vector<std::string>{device + "-pics-1.jpg", device + "-pics-2.png", device + "-pics-3.webp"}));
    EXPECT_EQ(read("photos/f1/" + device + "-pics-2.png"), png()) << "stored as its bytes say";
    EXPECT_EQ(upload(jpeg(), "pics", "bad.device"), "bad device");
}

TEST_F(Photos, OnlyPhotoQuestionsOfOpenForms) {
    auto closed = everyType();
    closed.id = "shut";
    closed.state = "closed";
    open(GalaConfig{.forms = {everyType(), closed}});
    // Four different causes give the same text, so a device cannot tell a closed form from one
    // that does not exist.
    for (const auto& [form, questionID] : std::vector<std::pair<std::string, std::string>>{
             {"f1", "coming"}, {"f1", "nope"}, {"shut", "pics"}, {"nope", "pics"}})
        EXPECT_EQ(upload(jpeg(), questionID, device, form), "no such question") << form << " " << questionID;
}

TEST_F(Photos, LimitPerQuestionAndNumbering) {
    // An absent limit means 3, and a given one is brought into the range 1 to 10: 0 and -4 become
    // 1, 50 becomes 10.
    for (const auto& [maxPhotos, limit] :
         std::vector<std::pair<std::optional<int64_t>, int>>{{std::nullopt, 3}, {0, 1}, {-4, 1}, {50, 10}}) {
        open(GalaConfig{.forms = {photoForm(maxPhotos)}});
        // Each row uploads under its own device id, here 99 standing for an absent limit, so
        // photos counted for an earlier row cannot use up the limit of a later one.
        const std::string from =
            "dev" + std::to_string(limit) + "-" + std::to_string(maxPhotos.value_or(99)) + "xxxx";
        for (int n = 1; n <= limit; ++n)
            EXPECT_EQ(upload(jpeg(), "pics", from), from + "-pics-" + std::to_string(n));
        EXPECT_EQ(upload(jpeg(), "pics", from), "too many photos") << maxPhotos.value_or(99);
    }
    EXPECT_EQ(upload(jpeg(), "pics", otherDevice), otherDevice + "-pics-1") << "each device starts at 1";
}

TEST_F(Photos, NamesAndFiles) {
    open(GalaConfig{.forms = {photoForm(10, "my pics")}});
    // The returned name keeps the space of the question id, while the file on disk has an
    // underscore in its place.
    EXPECT_EQ(upload(jpeg(), "my pics"), device + "-my pics-1");
    EXPECT_TRUE(fs::exists(folder_.path() / "photos" / "f1" / (device + "-my_pics-1.jpg")));

    // Long device and question ids: the number survives the shortening and every upload keeps its
    // own file.
    const std::string longID = std::string(40, 'q') + "-" + std::string(40, 'r');
    open(GalaConfig{.forms = {photoForm(10, longID)}});
    const std::string longDevice(64, 'd');
    std::set<std::string> stored;
    for (int n = 1; n <= 10; ++n) {
        // The size differs with n, so reading a file back also shows that it belongs to this
        // upload and not to a neighbour.
        const std::string name = upload(jpeg(100 + n), longID, longDevice);
        ASSERT_EQ(name, longDevice + "-" + longID + "-" + std::to_string(n));
        const std::string base = GalaText::photoFileBase(name);
        EXPECT_LE(base.size(), 80u);
        EXPECT_TRUE(base.ends_with("-" + std::to_string(n))) << base;
        stored.insert(base);
        EXPECT_EQ(read("photos/f1/" + base + ".jpg"), jpeg(100 + n));
    }
    EXPECT_EQ(stored.size(), 10u);
}

TEST_F(Photos, ExistingFileIsNeverReplaced) {
    // A file left by an upload whose answers were never saved.
    fs::create_directories(folder_.path() / "photos" / "f1");
    AtomicFile::write(folder_.path() / "photos" / "f1" / (device + "-pics-1.jpg"), "earlier", 0644);
    // Number 1 is taken on disk although no upload in this test used it, so the new photo moves on
    // to 2.
    EXPECT_EQ(upload(jpeg()), device + "-pics-2");
    EXPECT_EQ(read("photos/f1/" + device + "-pics-1.jpg"), "earlier");
    EXPECT_EQ(read("photos/f1/" + device + "-pics-2.jpg"), jpeg());
}

TEST_F(Photos, UploadBeforeSubmissionKeepsAnswersAndTime) {
    EXPECT_EQ(submit(R"({"name":"Ann"})"), "ok");
    EXPECT_EQ(upload(jpeg()), device + "-pics-1");
    // The submission came first, so its entry must still hold the name and the time after the
    // photo was added.
    const auto stored = nlohmann::json::parse(read("answers/f1.json"))["devices"][device];
    EXPECT_EQ(stored["answers"]["name"], "Ann");
    EXPECT_EQ(stored["at"], double(*now_));
    EXPECT_EQ(read("Answers/Feedback/photos/" + device + "-pics-1.jpg"), jpeg()) << "published at once";
}

TEST_F(Photos, MediaNamesAndTypes) {
    const fs::path media = folder_.path() / "media";
    // Each file holds its own name as content, which lets the check below tell which file was
    // served. The refused types exist on disk too, so their absence cannot be the reason for the
    // refusal.
    for (const char* name : {"logo.PNG", "a b.jpeg", "x.webp", "x.svg", "x.gif", "noext", ".hidden.png"})
        AtomicFile::write(media / name, name, 0644);
    // This file really exists one level above the media folder, so "../secret.png" has to be
    // refused by its name.
    AtomicFile::write(folder_.path() / "secret.png", "secret", 0644);
    // The two rows with a NUL inside would reach "logo.PNG" and "x.gif" if the name were cut at
    // the NUL on its way to the system, while the ending after it says something else.
    const struct {
        std::string name;
        std::optional<std::string> type;
    } rows[] = {
        {"logo.PNG", "image/png"},
        {"a b.jpeg", "image/jpeg"},
        {"x.webp", "image/webp"},
        {"x.svg", "image/svg+xml"},
        {"x.gif", std::nullopt},
        {"noext", std::nullopt},
        {".hidden.png", std::nullopt},
        {"../secret.png", std::nullopt},
        {"..", std::nullopt},
        {"sub/x.png", std::nullopt},
        {"/etc/passwd.png", std::nullopt},
        {"logo.PNG\0.gif"s, std::nullopt},
        {"x.gif\0.png"s, std::nullopt},
        {"", std::nullopt},
        {"missing.png", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto found = store_->media(row.name);
        EXPECT_EQ(found ? std::optional(found->contentType) : std::nullopt, row.type) << row.name;
        if (found) {
            EXPECT_EQ(found->bytes, row.name);
        }
    }
}

} // namespace
