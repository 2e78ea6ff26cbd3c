#include "LoftsoundCore/Gala/GalaStore.h"
#include "LoftsoundMacKit/App/AppTestSupport.h"
#include "LoftsoundMacKit/App/Preferences.h"
#include "LoftsoundMacKit/Models/FakeEngine.h"
#include "LoftsoundMacKit/Models/GalaModel.h"
#include "LoftsoundCore/Security/TempFolder.h"

#include <QDesktopServices>
#include <QImage>
#include <QSignalSpy>
#include <QUrl>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace loftsound {
namespace {

struct Fixture {
    // Declared first, so removed last: the preferences below write their file as they go.
    TempFolder temp;
    std::filesystem::path folder = temp.path();
    std::shared_ptr<GalaStore> store = std::make_shared<GalaStore>(folder / "Gala");
    PreferenceStore preferences{folder / "Loftsound+.conf"};
    std::vector<std::filesystem::path> opened;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    int checks = 0, publishes = 0;
    std::optional<std::string> problem;

    Fixture() { test::qtApp(); }
    ~Fixture() { QThreadPool::globalInstance()->waitForDone(); }
    GalaModel::Environment environment() {
        GalaModel::Environment environment;
        environment.answers.answerCount = [](const std::string& form) { return int(form.size()); };
        environment.answers.checkAnswersFolder = [this] {
            ++checks;
            return problem;
        };
        environment.answers.publishAll = [this] { ++publishes; };
        environment.clock = [this] { return now; };
        environment.open = [this](const std::filesystem::path& path) { opened.push_back(path); };
        environment.defaultAnswersFolder = folder / "Documents" / "Loftsound+ Answers";
        return environment;
    }
    std::unique_ptr<GalaModel> make() {
        auto model = std::make_unique<GalaModel>(store, preferences, environment());
        settle(*model);
        return model;
    }
    static void settle(GalaModel&) {
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
    }
    std::filesystem::path image(const std::string& name, int grey, int alpha = 255) {
        QImage picture(80, 40, QImage::Format_ARGB32);
        picture.fill(QColor(grey, grey, grey, alpha));
        const auto path = folder / name;
        picture.save(QString::fromStdString(path.string()), "PNG");
        return path;
    }
};

GalaForm form(const std::string& id) {
    GalaForm form;
    form.id = id;
    form.title = "Form " + id;
    form.steps = {GalaStep{{}, {GalaQuestion{.id = "q", .type = GalaQuestionType::text, .text = "Say"}}}};
    return form;
}

TEST(GalaModel, HexColours) {
    struct Row {
        const char* text;
        std::optional<std::string> hex; // the colour's text, absent for no colour
    };
    const Row rows[] = {
        {"#1e1e24", "#1E1E24"}, {"#FFF", "#FFFFFF"}, {"#a0c", "#AA00CC"}, {"1E1E24", {}}, {"#12345", {}},
        {"#1234567", {}},       {"#12345G", {}},     {"#", {}},           {"", {}},       {"# 12345", {}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const QColor colour = GalaModel::colorFromHex(row.text);
        EXPECT_EQ(colour.isValid(), row.hex.has_value());
        if (row.hex) {
            EXPECT_EQ(GalaModel::hexText(colour), *row.hex);
        }
    }
    EXPECT_EQ(GalaModel::hexText(QColor::fromRgbF(0.5f, 0.0f, 1.0f)), "#8000FF"); // 127.5 rounds up
}

TEST(GalaModel, ApplyBuildsTheBrand) {
    Fixture f;
    GalaConfig start;
    start.forms = {form("a")};
    start.brand = GalaBrand{.name = "Gala", .colors = GalaColors{.accent = "#ff00aa"}};
    f.store->save(start);
    auto model = f.make();
    EXPECT_EQ(model->name(), "Gala");
    EXPECT_EQ(GalaModel::hexText(model->accent()), "#FF00AA");

    // Everything blank: no brand at all; the switches are saved as values.
    model->setName(" \t ");
    model->setAccent(QColor());
    model->apply();
    EXPECT_EQ(model->message(), "Sent to every device.");
    GalaConfig saved = f.store->current();
    EXPECT_FALSE(saved.brand);
    EXPECT_EQ(saved.formsOnTV, false);
    EXPECT_EQ(saved.welcomeOnTV, false);

    // Only a background: colours with only the background. A name keeps its blanks as typed.
    model->setBackground(GalaModel::colorFromHex("#abc"));
    model->apply();
    saved = f.store->current();
    ASSERT_TRUE(saved.brand && saved.brand->colors);
    EXPECT_EQ(*saved.brand->colors, GalaColors{.background = "#AABBCC"});
    EXPECT_FALSE(saved.brand->name);
    model->setName("  Spring Gala ");
    model->setFormsOnTV(true);
    model->apply();
    saved = f.store->current();
    EXPECT_EQ(saved.brand->name, "  Spring Gala ");
    EXPECT_EQ(saved.formsOnTV, true);
    // The store's forms are saved, not the list on screen.
    EXPECT_EQ(saved.forms, std::vector<GalaForm>{form("a")});
}

TEST(GalaModel, HandEditsReachTheFormsOnly) {
    Fixture f;
    f.store->save(GalaConfig{.brand = GalaBrand{.name = "Gala"}, .forms = {form("a")}});
    auto model = f.make();
    model->setName("Edited here");
    GalaConfig edited{.brand = GalaBrand{.name = "Edited on disk"},
                      .forms = {form("b"), form("b"), form("cc")}};
    std::ofstream(f.store->configURL()) << edited.encode();
    QSignalSpy forms(model.get(), &GalaModel::formsChanged);
    model->refresh();
    EXPECT_GE(forms.count(), 1);
    EXPECT_EQ(model->forms().size(), 3u);
    EXPECT_EQ(model->name(), "Edited here");
    // Two forms with one id: one entry.
    EXPECT_EQ(model->answerCounts(), (std::map<std::string, int>{{"b", 1}, {"cc", 2}}));
}

// What the store cannot use or keep reaches the forms card at the next tick, and leaves it once
// mended.
TEST(GalaModel, StoreProblemsFollowTheStore) {
    Fixture f;
    f.store->save(GalaConfig{.forms = {form("a")}});
    auto model = f.make();
    EXPECT_FALSE(model->storeProblem());
    QSignalSpy changed(model.get(), &GalaModel::storeProblemChanged);
    std::ofstream(f.store->configURL()) << "{\"forms\": [";
    model->refresh();
    ASSERT_TRUE(model->storeProblem());
    EXPECT_EQ(model->storeProblem(), f.store->configProblem());
    EXPECT_EQ(changed.count(), 1);
    model->refresh(); // unchanged: no second signal
    EXPECT_EQ(changed.count(), 1);

    // Forms whose ids give one file name: the later is refused, and said so.
    std::ofstream(f.store->configURL()) << GalaConfig{.forms = {form("a b"), form("a_b")}}.encode();
    model->refresh();
    ASSERT_TRUE(model->storeProblem());
    EXPECT_NE(model->storeProblem()->find("\"a_b\" takes no answers"), std::string::npos);

    std::ofstream(f.store->configURL()) << GalaConfig{.forms = {form("a")}}.encode();
    model->refresh();
    EXPECT_FALSE(model->storeProblem());
}

TEST(GalaModel, LogoCopyAndPlate) {
    struct Row {
        const char* background;
        int grey;
        std::optional<std::string> plate;
    };
    const Row rows[] = {{"#FFFFFF", 230, "#1E1E24"}, {"#1E1E24", 51, "#FFFFFF"}, {"#FFFFFF", 128, {}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.grey);
        Fixture f;
        auto model = f.make();
        model->setBackground(GalaModel::colorFromHex(row.background));
        model->chooseLogo(f.image("Chosen.PNG", row.grey));
        EXPECT_EQ(model->logoName(), "logo.png");
        EXPECT_TRUE(std::filesystem::exists(f.store->mediaDirectory() / "logo.png"));
        EXPECT_EQ(model->logoPlate().isValid(), row.plate.has_value());
        if (row.plate) {
            EXPECT_EQ(GalaModel::hexText(model->logoPlate()), *row.plate);
            EXPECT_EQ(model->message(), "The logo would not stand out on this background, so it has a plate. "
                                        "Change it under Logo plate.");
        } else {
            EXPECT_FALSE(model->message());
        }
    }
    // A transparent logo gets no suggestion.
    EXPECT_FALSE(GalaModel::averageBrightness(Fixture().image("clear.png", 255, 0)));
}

TEST(GalaModel, ReplacingTheLogoNeverLosesTheOldOne) {
    Fixture f;
    auto model = f.make();
    std::ofstream(f.store->mediaDirectory() / "logo.webp") << "older";
    model->chooseLogo(f.image("first.png", 10));
    const auto target = f.store->mediaDirectory() / "logo.png";
    const auto firstSize = std::filesystem::file_size(target);
    // A copy that fails leaves the logo in place and the name unchanged.
    model->chooseLogo(f.folder / "missing.png");
    EXPECT_EQ(model->message()->rfind("Could not copy the logo: ", 0), 0u);
    EXPECT_EQ(model->logoName(), "logo.png");
    EXPECT_EQ(std::filesystem::file_size(target), firstSize);
    // Only pictures: a typed name with another extension is refused before any copy.
    std::ofstream(f.folder / "page.html") << "<script></script>";
    model->chooseLogo(f.folder / "page.html");
    EXPECT_EQ(model->message(), "Could not copy the logo: choose a PNG, JPEG or WebP picture.");
    EXPECT_EQ(model->logoName(), "logo.png");
    EXPECT_FALSE(std::filesystem::exists(f.store->mediaDirectory() / "logo.html"));
    // A good one replaces it; the other extension stays; no temporary file is left.
    QImage big(300, 300, QImage::Format_ARGB32);
    big.fill(Qt::red);
    big.save(QString::fromStdString((f.folder / "second.png").string()));
    model->chooseLogo(f.folder / "second.png");
    EXPECT_NE(std::filesystem::file_size(target), firstSize);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(f.store->mediaDirectory()))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 2u);
}

TEST(GalaModel, AnswersFolderChecksAndRetries) {
    Fixture f;
    auto model = f.make();
    EXPECT_EQ(model->answersFolder(), f.folder / "Documents" / "Loftsound+ Answers");
    EXPECT_EQ(f.store->answersDirectory(), model->answersFolder());
    EXPECT_EQ(f.checks, 1);
    EXPECT_EQ(f.publishes, 1);

    f.problem = "The folder cannot be written";
    model->chooseAnswersFolder(f.folder / "elsewhere");
    Fixture::settle(*model);
    EXPECT_EQ(model->folderProblem(), "The folder cannot be written");
    EXPECT_EQ(f.publishes, 1); // nothing republished into a folder that fails
    EXPECT_EQ(f.preferences.textValue(Preferences::galaAnswersFolder), (f.folder / "elsewhere").string());
    f.problem.reset();
    model->verifyFolder();
    Fixture::settle(*model);
    EXPECT_FALSE(model->folderProblem());
    EXPECT_EQ(f.publishes, 2);
}

TEST(GalaModel, PublishingProblemRetriesAtMostEveryFiveSeconds) {
    Fixture f;
    std::optional<std::string> publishing;
    auto environment = f.environment();
    environment.answers.publishProblem = [&] { return publishing; };
    GalaModel model(f.store, f.preferences, environment);
    Fixture::settle(model);
    EXPECT_EQ(f.checks, 1);
    model.refresh(); // no publishing problem: no check
    publishing = "answers.csv: disk full";
    f.problem = "answers.csv: disk full";
    model.refresh();
    Fixture::settle(model);
    EXPECT_EQ(model.folderProblem(), "answers.csv: disk full");
    EXPECT_EQ(f.checks, 2);
    f.now += std::chrono::seconds(5);
    model.refresh();
    EXPECT_EQ(f.checks, 2);
    f.now += std::chrono::seconds(1);
    f.problem.reset();
    model.refresh();
    Fixture::settle(model);
    EXPECT_EQ(f.checks, 3);
    EXPECT_FALSE(model.folderProblem()); // a good check clears it and republishes
    EXPECT_EQ(f.publishes, 2);
}

// An answers folder unusable at launch (a file in its place) and mended afterwards, over the real
// store: nothing fails to publish, so the problem found by the launch's check ends only through the
// checks repeated while it lasts, at most every 5 s.
TEST(GalaModel, AFolderBlockedAtLaunchIsCheckedUntilItIsMended) {
    Fixture f;
    const auto answers = f.folder / "Answers";
    std::ofstream(answers) << "in the way";
    auto environment = f.environment();
    environment.answers = {};
    environment.defaultAnswersFolder = answers;
    GalaModel model(f.store, f.preferences, environment);
    Fixture::settle(model);
    ASSERT_TRUE(model.folderProblem());
    EXPECT_TRUE(model.folderProblem()->starts_with("Cannot write to " + answers.string()))
        << *model.folderProblem();

    std::filesystem::remove(answers);
    model.refresh(); // the first tick with a problem checks at once
    Fixture::settle(model);
    EXPECT_FALSE(model.folderProblem());
    EXPECT_TRUE(std::filesystem::is_directory(answers));

    // Blocked again and mended again: checked while the problem lasts, not more often than every 5 s.
    std::filesystem::remove_all(answers);
    std::ofstream(answers) << "in the way";
    model.verifyFolder();
    Fixture::settle(model);
    ASSERT_TRUE(model.folderProblem());
    std::filesystem::remove(answers);
    f.now += std::chrono::seconds(5);
    model.refresh();
    Fixture::settle(model);
    EXPECT_TRUE(model.folderProblem());
    f.now += std::chrono::seconds(1);
    model.refresh();
    Fixture::settle(model);
    EXPECT_FALSE(model.folderProblem());
}

// Overlapping checks: only the newest decides, whatever order they finish in.
TEST(GalaModel, OnlyTheNewestFolderCheckDecides) {
    Fixture f;
    auto model = f.make();
    std::mutex lock;
    std::condition_variable wake;
    bool release = false;
    int started = 0;
    auto environment = f.environment();
    f.store->setAnswersDirectory(f.folder);
    GalaModel::Environment slow = environment;
    slow.answers.checkAnswersFolder = [&]() -> std::optional<std::string> {
        std::unique_lock guard(lock);
        if (++started == 1) {
            wake.notify_all();
            wake.wait(guard, [&] { return release; });
            return "the old folder's problem";
        }
        return std::nullopt;
    };
    // The blocked check holds one worker; the newer one needs another even on a one-core machine.
    QThreadPool::globalInstance()->setMaxThreadCount(
        std::max(4, QThreadPool::globalInstance()->maxThreadCount()));
    GalaModel overlapping(f.store, f.preferences, slow); // its first check blocks
    {
        std::unique_lock guard(lock);
        wake.wait(guard, [&] { return started == 1; });
    }
    overlapping.chooseAnswersFolder(f.folder / "new"); // the second passes at once
    QSignalSpy checked(&overlapping, &GalaModel::folderChecked);
    ASSERT_TRUE(checked.wait(10000));
    EXPECT_FALSE(overlapping.folderProblem());
    {
        std::lock_guard guard(lock);
        release = true;
    }
    wake.notify_all();
    ASSERT_TRUE(checked.wait(10000));
    EXPECT_FALSE(overlapping.folderProblem());
}

// Records the URLs the desktop is asked to open.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.push_back(url); }
};

// Without an opener of its own the model hands the desktop a file URL of the path: quotes,
// semicolons and "$(...)" in a folder name stay part of the name and are never run.
TEST(GalaModel, DefaultOpenerHandsTheDesktopTheFilesURL) {
    Fixture f;
    const auto awkward = f.folder / "it's; $(touch pwned) \"Gala\"";
    auto store = std::make_shared<GalaStore>(awkward);
    auto environment = f.environment();
    environment.open = {};
    environment.defaultAnswersFolder = awkward / "Answers #1";
    UrlRecorder desktop;
    QDesktopServices::setUrlHandler("file", &desktop, "open");
    {
        GalaModel model(store, f.preferences, environment);
        Fixture::settle(model);
        model.openFormsFile();
        model.showAnswersFolder();
    }
    QDesktopServices::unsetUrlHandler("file");
    ASSERT_EQ(desktop.opened.size(), 2);
    EXPECT_EQ(desktop.opened[0].toLocalFile().toStdString(), store->configURL().string());
    EXPECT_EQ(desktop.opened[1].toLocalFile().toStdString(), (awkward / "Answers #1").string());
    EXPECT_TRUE(std::filesystem::is_directory(awkward / "Answers #1"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(GalaModel, OpenFormsFileWritesTheExampleOnce) {
    Fixture f;
    auto model = f.make();
    model->openFormsFile();
    ASSERT_EQ(f.store->current().forms, std::vector<GalaForm>{GalaModel::exampleForm()});
    EXPECT_EQ(model->forms().size(), 1u);
    const auto revision = f.store->currentRevision();
    model->openFormsFile();
    EXPECT_EQ(f.store->currentRevision(), revision);
    EXPECT_EQ(f.opened, (std::vector<std::filesystem::path>{f.store->configURL(), f.store->configURL()}));
    const GalaForm example = GalaModel::exampleForm();
    ASSERT_EQ(example.steps.size(), 2u);
    EXPECT_EQ(example.steps[1].questions[0].options,
              (std::vector<std::string>{"Keynote", "Workshop", "Panel"}));
    EXPECT_EQ(example.steps[0].questions[1].max, 10);
}

} // namespace
} // namespace loftsound

#include "GalaModelTests.moc"
