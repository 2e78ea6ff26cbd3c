/*
 * Drives a store over a temporary folder with a clock the tests move by hand, and follows
 * "gala.json" between memory and disk. Changes arrive in two ways, through save() or by writing
 * the file directly and then calling reload() or reloadIfChanged(). After either, the tests
 * compare the current configuration, its revision number and the recorded problem. They also cover
 * copies kept of hand edits, reading from several threads during saves, and the file helpers that
 * create, replace and copy.
 */
#include "LoftsoundCore/Gala/GalaStore.h"

#include "LoftsoundCore/Gala/GalaFiles.h"
#include "LoftsoundCore/Security/AtomicFile.h"
#include "LoftsoundCore/Security/TempFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace loftsound;
namespace fs = std::filesystem;

namespace {

GalaForm form(const std::string& id) {
    return GalaForm{.id = id,
                    .title = "Form " + id,
                    .steps = {GalaStep{.questions = {GalaQuestion{
                                           .id = "q", .type = GalaQuestionType::yesno, .text = "Yes?"}}}}};
}

// One has a brand and no forms, the other forms and no brand, so switching between the two is
// always a real change.
const GalaConfig branded{.brand = GalaBrand{.name = "Gala"}};
const GalaConfig withForms{.forms = {form("a")}};

class GalaStoreTest : public ::testing::Test {
protected:
    // The lambda holds its own share of the clock value, so a later change of *now_ reaches a
    // store that is already open. Calling this again gives a second, independent store over the
    // same folder.
    std::unique_ptr<GalaStore> open() {
        auto clock = now_;
        return std::make_unique<GalaStore>(folder_.path(), [clock] { return *clock; });
    }
    fs::path file(const std::string& name = GalaStore::configFileName) const { return folder_.path() / name; }
    // Overwrites the file in place with plain system calls, as an outside program might, so the
    // store gets no word of it. It returns void because the ASSERT macros leave the function with
    // a bare return; a failure ends this helper, not the calling test.
    void writeByHand(const std::string& bytes) const {
        int fd = ::open(file().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        ::close(fd);
    }
    // Moves the file's modification time, as `touch` does, by whole seconds so coarse clocks see it.
    void touch(int seconds) const {
        struct stat info {};
        ASSERT_EQ(::stat(file().c_str(), &info), 0);
        // The first entry is the access time, handed back as it was; the second is the
        // modification time that gets moved.
        timespec times[2] = {info.st_atim, info.st_mtim};
        times[1].tv_sec += seconds;
        ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
    }
    std::vector<fs::path> keptCopies() const {
        std::vector<fs::path> copies;
        for (const auto& entry : fs::directory_iterator(folder_.path()))
            if (entry.path().filename().string().rfind("gala.json.bak-", 0) == 0)
                copies.push_back(entry.path());
        // Directory iteration has no fixed order, so the names are sorted before tests pick copies
        // by index.
        std::sort(copies.begin(), copies.end());
        return copies;
    }
    // Lists names that begin with a dot; the saving test expects none to be left over.
    std::vector<std::string> dotFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_.path()))
            if (entry.path().filename().string().front() == '.') names.push_back(entry.path().filename());
        return names;
    }

    TempFolder folder_;
    // Whole seconds since the epoch, shared with the stores that open() makes.
    std::shared_ptr<int64_t> now_ = std::make_shared<int64_t>(1'767'225'600);
};

TEST_F(GalaStoreTest, EmptyFolderGivesTheEmptyConfiguration) {
    const auto store = open();
    for (const char* name : {"media", "answers", "photos"})
        EXPECT_TRUE(fs::is_directory(file(name))) << name;
    // Opening makes "answers" but not "Answers". The two names differ in case alone, so this check
    // needs a file system that tells them apart.
    EXPECT_FALSE(fs::exists(file("Answers")));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(store->current(), GalaConfig{});
    // With neither brand nor forms there is no revision to report, although the internal number
    // already starts at the clock's time.
    EXPECT_EQ(store->revision(), std::nullopt);
    EXPECT_EQ(store->currentRevision(), *now_);
    EXPECT_EQ(store->configProblem(), std::nullopt);
    EXPECT_EQ(store->answersDirectory(), file("Answers"));
    EXPECT_EQ(store->configURL(), file());
    EXPECT_EQ(store->mediaDirectory(), file("media"));

    // Without a clock of its own the store uses the system's.
    const auto before = std::chrono::system_clock::now();
    const GalaStore system(folder_.path() / "other");
    const auto after = std::chrono::system_clock::now();
    // The revision counts whole seconds, so both bounds are rounded down as well; otherwise the
    // lower one could lie a fraction above a correct value.
    EXPECT_GE(system.currentRevision(),
              std::chrono::floor<std::chrono::seconds>(before).time_since_epoch().count());
    EXPECT_LE(system.currentRevision(),
              std::chrono::floor<std::chrono::seconds>(after).time_since_epoch().count());
}

TEST_F(GalaStoreTest, RevisionIsTheLaterOfNextAndNow) {
    const auto store = open();
    const int64_t start = *now_;
    struct Step {
        const char* what;
        GalaConfig config;
        int64_t clockMove;
        int64_t revision;
    };
    // A change takes the larger of the old revision plus one and the current time. The clock moves
    // add up: after +10 and -3600 it stands at start - 3590, so the fourth step counts on to start
    // + 3. Adding 7200 brings it to start + 3610, which is beyond start + 4 and is therefore used.
    const Step steps[] = {
        {"first change", withForms, 0, start + 1},
        {"second change in the same second", branded, 0, start + 2},
        {"an equal configuration keeps it", branded, 10, start + 2},
        {"clock set back an hour", withForms, -3600, start + 3},
        {"clock ahead of the revision", branded, 7200, start + 3610},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        *now_ += step.clockMove;
        store->save(step.config);
        EXPECT_EQ(store->current(), step.config);
        EXPECT_EQ(store->currentRevision(), step.revision);
    }
    // The file holds what was saved last, so reading it again is no change.
    EXPECT_FALSE(store->reload());
}

TEST_F(GalaStoreTest, RevisionOnlyWithBrandOrForms) {
    const auto store = open();
    // The third configuration sets a switch and nothing else, which does not count as having
    // content for devices.
    for (const auto& [config, has] : std::vector<std::pair<GalaConfig, bool>>{
             {branded, true}, {withForms, true}, {GalaConfig{.formsOnTV = true}, false}}) {
        store->save(config);
        EXPECT_EQ(store->revision().has_value(), has);
        if (has) {
            EXPECT_EQ(store->revision(), store->currentRevision());
        }
    }
}

TEST_F(GalaStoreTest, SavingWritesSortedPrettyJSONWithoutTemporaries) {
    const auto store = open();
    store->save(branded);
    const std::string written = AtomicFile::read(file()).value();
    // The bytes on disk are exactly what encode() gives, and decoding them gives back an equal
    // configuration.
    EXPECT_EQ(written, branded.encode());
    EXPECT_EQ(GalaConfig::decode(written), branded);
    EXPECT_TRUE(dotFiles().empty());
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    // Saving an equal configuration rewrites the file but changes nothing.
    const int64_t revision = store->currentRevision();
    ::unlink(file().c_str());
    // The file was removed just before, so its presence afterwards proves that an equal
    // configuration is still written, while the revision stays as it was.
    store->save(branded);
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_EQ(store->currentRevision(), revision);

    // A configuration that cannot be written leaves file and store as they were.
    GalaConfig bad{.brand = GalaBrand{.name = std::string("\xff")}};
    // The byte 0xFF cannot occur in UTF-8, so the name has no valid JSON form. The checks after
    // this show the old text on disk and the old values in memory.
    EXPECT_THROW(store->save(bad), std::runtime_error);
    EXPECT_EQ(AtomicFile::read(file()), written);
    EXPECT_EQ(store->current(), branded);
    EXPECT_EQ(store->currentRevision(), revision);
}

TEST_F(GalaStoreTest, ReloadIfChangedFollowsTheFile) {
    const auto store = open();
    store->save(withForms);
    const int64_t saved = store->currentRevision();
    EXPECT_FALSE(store->reloadIfChanged()) << "nothing happened since the save";

    touch(5);
    // The return value tells whether the configuration changed, not whether the file was touched.
    // The second call shows that the new modification time causes no change later either.
    EXPECT_FALSE(store->reloadIfChanged()) << "touched, same content";
    EXPECT_FALSE(store->reloadIfChanged());
    EXPECT_EQ(store->currentRevision(), saved);

    // Edited outside, even to the same size within the same second.
    const GalaConfig edited{.forms = {form("b")}};
    // Forms a and b encode to the same number of bytes, so the file's size does not give the edit
    // away.
    writeByHand(edited.encode());
    EXPECT_TRUE(store->reloadIfChanged());
    EXPECT_EQ(store->current(), edited);
    // The clock has not moved since the save, so each outside change adds exactly one.
    EXPECT_EQ(store->currentRevision(), saved + 1);

    ASSERT_EQ(::unlink(file().c_str()), 0);
    // A file that disappears counts as a change to the empty configuration; once that is in place,
    // its continued absence is none.
    EXPECT_TRUE(store->reloadIfChanged());
    EXPECT_EQ(store->current(), GalaConfig{});
    EXPECT_EQ(store->currentRevision(), saved + 2);
    EXPECT_FALSE(store->reloadIfChanged()) << "still missing";
}

// Whatever "gala.json" holds, the store runs with the empty configuration, says why, and devices
// get the empty document; mending the file brings the event back with a newer revision.
TEST_F(GalaStoreTest, BadFilesGiveTheEmptyConfigurationAndAProblem) {
    const std::string good = withForms.encode();
    struct Row {
        // Writes the bad content at a path that is free when it is called; the last row needs
        // that, as it makes a folder there.
        const char* what;
        std::function<void()> make;
        // A piece of the expected message, searched for rather than compared in full.
        const char* problem;
    };
    const std::vector<Row> rows = {
        {"truncated", [&] { writeByHand(good.substr(0, good.size() / 2)); }, "not valid JSON"},
        {"empty", [&] { writeByHand(""); }, "not valid JSON"},
        {"invalid UTF-8", [&] { writeByHand("{\"forms\": [], \"brand\": {\"name\": \"\xc0\xaf\"}}"); },
         "not valid JSON"},
        {"binary", [&] { writeByHand(std::string("\0\x01\x02", 3)); }, "not valid JSON"},
        {"wrong type", [&] { writeByHand(R"({"forms": [{"id": 1, "title": "T", "steps": []}]})"); },
         "forms[0].id"},
        {"not an object", [&] { writeByHand("[]"); }, "not an object"},
        {"deeply nested", [&] { writeByHand(std::string(1'000'000, '[') + std::string(1'000'000, ']')); },
         "nested"},
        {"100 MB",
         [&] {
             // The start is a valid document; truncate() then stretches the file to 100 MB without
             // writing that much data.
             writeByHand("{\"forms\": []}");
             ASSERT_EQ(::truncate(file().c_str(), 100 * 1024 * 1024), 0);
         },
         "larger than"},
        {"a folder", [&] { fs::create_directory(file()); }, "cannot be read"},
    };
    const auto store = open();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        writeByHand(good);
        // In the first round the good file is news to the store. Later rounds start with it
        // already loaded, since the end of the loop puts it back, so the second condition covers
        // those.
        ASSERT_TRUE(store->reloadIfChanged() || store->current() == withForms);
        const int64_t before = store->currentRevision();

        fs::remove_all(file());
        row.make();
        EXPECT_TRUE(store->reload());
        EXPECT_EQ(store->current(), GalaConfig{});
        // The revision must grow even when the content is lost, so that devices notice the switch
        // to the empty document.
        EXPECT_GT(store->currentRevision(), before);
        ASSERT_TRUE(store->configProblem());
        EXPECT_NE(store->configProblem()->find(row.problem), std::string::npos) << *store->configProblem();
        // Comparing the whole document shows that the problem text is not sent to devices and that
        // no brand is left.
        EXPECT_EQ(
            nlohmann::json::parse(store->wireData(false)),
            nlohmann::json({{"revision", store->currentRevision()}, {"forms", nlohmann::json::array()}}));

        // A fresh store over the bad file starts the same way.
        EXPECT_EQ(open()->current(), GalaConfig{});

        // Removes a folder as well as a file, which the last row needs: a folder cannot be opened
        // for writing.
        fs::remove_all(file());
        writeByHand(good);
        EXPECT_TRUE(store->reload());
        EXPECT_EQ(store->current(), withForms);
        EXPECT_EQ(store->configProblem(), std::nullopt);
    }
}

// The organiser edits "gala.json" by hand while the application saves the identity: whatever the
// timing, no edit is lost. Content the store does not hold in full is kept as a copy first.
TEST_F(GalaStoreTest, NoHandEditIsEverLost) {
    const std::string handEdit = GalaConfig{.forms = {form("hand")}}.encode();
    struct Row {
        const char* what;
        std::optional<std::string> onDisk; // absent: left as saved, or removed
        // Whether the store has read the edit before saving. Reading alone does not make a copy
        // needless: an unknown key, a null or a syntax error is still content that the store
        // cannot write back.
        bool reloadFirst;
        bool kept;
        bool removed = false;
    };
    // Layout does not count as content: {"forms":[]} without spaces is held in full once reloaded,
    // so no copy is made. The same file with an extra "note" key is copied.
    const Row rows[] = {
        {"edited, not yet reloaded", handEdit, false, true},
        {"edited within the same second, same size",
         std::string(withForms.encode()).replace(withForms.encode().find("Form a"), 6, "Form z"), false,
         true},
        {"edited with a syntax error and reloaded", "{\"forms\": [", true, true},
        {"edited with an unknown key and reloaded", R"({"forms": [], "note": "keep me"})", true, true},
        {"edited with a null and reloaded", R"({"forms": [], "brand": null})", true, true},
        {"edited and reloaded in full", R"({"forms":[]})", true, false},
        {"untouched since the last save", std::nullopt, false, false},
        {"removed", std::nullopt, false, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Starts each row with an empty folder, since copies left by an earlier row would spoil
        // the count.
        fs::remove_all(folder_.path());
        fs::create_directory(folder_.path());
        const auto store = open();
        store->save(withForms);
        if (row.onDisk) writeByHand(*row.onDisk);
        if (row.removed) ::unlink(file().c_str());
        if (row.reloadFirst) store->reload();

        // The save under test: it has to look at what is on disk before replacing it.
        store->save(branded);
        EXPECT_EQ(GalaConfig::decode(AtomicFile::read(file()).value()), branded);
        const auto copies = keptCopies();
        if (!row.kept) {
            EXPECT_TRUE(copies.empty());
            EXPECT_EQ(store->lastKeptCopy(), std::nullopt);
            continue;
        }
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(copies[0].filename(), "gala.json.bak-" + std::to_string(*now_));
        // The copy must match the hand-written bytes exactly, not a newly encoded form of them.
        EXPECT_EQ(AtomicFile::read(copies[0]), row.onDisk);
        EXPECT_EQ(store->lastKeptCopy(), copies[0]);
    }
}

TEST_F(GalaStoreTest, CopiesInTheSameSecondGetTheirOwnNames) {
    const auto store = open();
    for (int i = 0; i < 3; ++i) {
        // None of these texts is JSON and the store never reloads them, so every save meets
        // content it does not know.
        writeByHand("hand edit " + std::to_string(i));
        store->save(branded);
    }
    const auto copies = keptCopies();
    ASSERT_EQ(copies.size(), 3u);
    // The clock stands still, so all three copies want the same name. The first gets it plain, the
    // next two end in -2 and -3.
    const std::string base = "gala.json.bak-" + std::to_string(*now_);
    EXPECT_EQ(AtomicFile::read(file(base)), "hand edit 0");
    EXPECT_EQ(AtomicFile::read(file(base + "-2")), "hand edit 1");
    EXPECT_EQ(AtomicFile::read(file(base + "-3")), "hand edit 2");
}

// A store over a folder that cannot be made still answers; saving then reports the failure.
TEST_F(GalaStoreTest, UnusableFolderFailsOnlyTheSave) {
    writeByHand("a file where the event folder should be");
    // The parent of the store's folder is a plain file, so the folder cannot be created. The
    // constructor has to put up with that and leave the error to save().
    GalaStore store(file() / "Gala", [] { return int64_t(1); });
    EXPECT_EQ(store.current(), GalaConfig{});
    EXPECT_THROW(store.save(branded), std::system_error);
}

TEST_F(GalaStoreTest, ConcurrentReadersSeeWholeConfigurations) {
    const auto store = open();
    const GalaConfig first{.forms = {form("a"), form("b")}};
    const GalaConfig second{.brand = GalaBrand{.name = "B"}, .forms = {form("c")}};
    std::atomic<bool> done{false};
    // Counts configurations seen by readers that are a mixture of two saved ones. It is atomic
    // because three threads add to it.
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&, i] {
            while (!done) {
                const auto config = store->current();
                // The empty configuration is allowed, since a reader may look before the first
                // save.
                if (config != first && config != second && config != GalaConfig{}) ++torn;
                // Reloads compete with the saves on purpose, so the file is being read while the
                // main thread replaces it.
                store->reloadIfChanged();
                (void)store->wireData(i % 2 == 0);
            }
        });
    for (int i = 0; i < 50; ++i)
        store->save(i % 2 ? first : second);
    // Readers loop until this is set, so it must come before the joins or they would never return.
    done = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(torn, 0);
    store->reloadIfChanged();
    // The last round has i = 49, which is odd, so first is saved last. The reload before this
    // shows that the file agrees with memory.
    EXPECT_EQ(store->current(), first);
}

TEST(GalaFiles, CreateOnlyNeverReplaces) {
    TempFolder folder;
    const auto path = folder / "answers.json";
    GalaFiles::writeNew(path, "first");
    try {
        GalaFiles::writeNew(path, "second");
        // Reached when the second write did not throw, which means the first content was
        // overwritten.
        ADD_FAILURE() << "replaced";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_exists);
    }
    // A plain write next to it must not disturb the first file.
    GalaFiles::write(folder / "other.json", "x");
    EXPECT_EQ(AtomicFile::read(path), "first");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.path()))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    // The refused write is covered too: had it left a temporary file, the list would hold a third
    // name.
    EXPECT_EQ(names, (std::vector<std::string>{"answers.json", "other.json"})) << "no temporary left behind";
    EXPECT_THROW(GalaFiles::keepCopy(folder / "missing.json", 1), std::system_error);
}

} // namespace
