/*
 * Holds an editable copy of the store's configuration for a view and writes it back as a whole.
 * The constructor reads the identity, forms and switches from the store, edits gather in the
 * members, and `apply` builds a new configuration from them; a chosen logo is copied at once, but
 * its name is saved only then. `refresh` compares forms, answer counts and problems with what was
 * last shown and signals the differences. The answers folder is checked on a pool thread, and a
 * generation number decides whether a result still counts.
 */
#include "LoftsoundMacKit/Models/GalaModel.h"

#include "LoftsoundCore/Gala/GalaLogoPlate.h"
#include "LoftsoundCore/Gala/GalaStore.h"
#include "LoftsoundMacKit/App/Preferences.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QImage>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>

namespace loftsound {

namespace {

// Only spaces and tabs count, so a line break makes the text non-blank; an empty text is blank.
bool isBlank(const QString& text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c == ' ' || c == '\t'; });
}

// Blank text becomes no value, so the saved configuration lacks the field instead of holding an
// empty one. Other text is kept as typed, outer spaces included.
std::optional<std::string> typed(const QString& text) {
    if (isBlank(text)) return std::nullopt;
    return text.toStdString();
}

QString field(const std::optional<GalaBrand>& brand, std::optional<std::string> GalaBrand::*member) {
    return brand && (*brand).*member ? QString::fromStdString(*((*brand).*member)) : QString();
}

// An invalid colour stands for "not set" throughout the model, and `hexOrNone` turns it back into
// no value. A stored text that cannot be parsed also ends up invalid, so the next `apply` leaves
// it out.
QColor color(const std::optional<GalaBrand>& brand, std::optional<std::string> GalaColors::*member) {
    if (!brand || !brand->colors || !((*brand->colors).*member)) return {};
    return GalaModel::colorFromHex(*((*brand->colors).*member));
}

std::optional<std::string> hexOrNone(const QColor& color) {
    if (!color.isValid()) return std::nullopt;
    return GalaModel::hexText(color);
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Checks that `folder` exists (made with its parents) and takes a new file (while the store has no
// check of its own).
[[maybe_unused]] std::optional<std::string> checkWritable(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return "The answers folder " + folder.string() + " cannot be made: " + error.message();
    const auto probe = folder / (".loftsound-check-" + std::to_string(::getpid()));
    // O_EXCL makes the call fail rather than open a file that is already there, and the process id
    // in the name keeps two programs checking the same folder apart.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return "The answers folder " + folder.string() + " cannot be written: " + std::strerror(errno);
    ::close(fd);
    std::filesystem::remove(probe, error);
    return std::nullopt;
}

// The store's own counting, folder check and publishing where it has them; otherwise no counts, a
// check that the folder can be made and written, and nothing to republish.
template <class Store> GalaAnswers answersOf(std::shared_ptr<Store> store) {
    GalaAnswers answers;
    // The test depends on the template parameter, so a store without these functions selects the
    // other branch instead of failing to compile. All three must be there for the first branch to
    // be taken. The lambdas share ownership of the store, which keeps it alive for a check that
    // outlasts the model.
    if constexpr (requires(Store & s, const std::string& form) {
                      s.answerCount(form);
                      s.checkAnswersFolder();
                      s.publishAll();
                  }) {
        answers.answerCount = [store](const std::string& form) { return int(store->answerCount(form)); };
        answers.checkAnswersFolder = [store] { return store->checkAnswersFolder(); };
        answers.publishAll = [store] { store->publishAll(); };
    } else {
        answers.answerCount = [](const std::string&) { return 0; };
        answers.checkAnswersFolder = [store] { return checkWritable(store->answersDirectory()); };
        answers.publishAll = [] {};
    }
    answers.publishProblem = [store] { return store->publishProblem(); };
    return answers;
}

} // namespace

GalaAnswers GalaAnswers::basic(std::shared_ptr<GalaStore> store) {
    return answersOf(std::move(store));
}

GalaModel::GalaModel(std::shared_ptr<GalaStore> store, PreferenceStore& preferences, Environment environment,
                     QObject* parent)
    : QObject(parent), store_(std::move(store)), preferences_(preferences),
      environment_(std::move(environment)) {
    // Each function is filled in on its own, so a caller may supply just some of them. From here
    // on they are called without a test for empty.
    const GalaAnswers basic = GalaAnswers::basic(store_);
    auto& answers = environment_.answers;
    if (!answers.answerCount) answers.answerCount = basic.answerCount;
    if (!answers.checkAnswersFolder) answers.checkAnswersFolder = basic.checkAnswersFolder;
    if (!answers.publishAll) answers.publishAll = basic.publishAll;
    if (!answers.publishProblem) answers.publishProblem = basic.publishProblem;
    if (!environment_.clock) environment_.clock = [] { return std::chrono::steady_clock::now(); };
    if (!environment_.open)
        environment_.open = [](const std::filesystem::path& path) {
            QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path.string())));
        };

    const auto stored = preferences_.textValue(Preferences::galaAnswersFolder);
    // An empty stored folder counts as none; then the environment's default comes first and the
    // built-in one last.
    answersFolder_ = stored && !stored->empty()
                         ? std::filesystem::path(*stored)
                         : environment_.defaultAnswersFolder.value_or(defaultAnswersFolder());
    // Has to come before the check below: the fallback check asks the store for its folder.
    store_->setAnswersDirectory(answersFolder_);

    const GalaConfig config = store_->current();
    const auto& brand = config.brand;
    name_ = field(brand, &GalaBrand::name);
    top_ = field(brand, &GalaBrand::top);
    bottom_ = field(brand, &GalaBrand::bottom);
    welcome_ = field(brand, &GalaBrand::welcome);
    logoName_ = brand ? brand->logo : std::nullopt;
    accent_ = color(brand, &GalaColors::accent);
    background_ = color(brand, &GalaColors::background);
    text_ = color(brand, &GalaColors::text);
    logoPlate_ = color(brand, &GalaColors::logoBackground);
    forms_ = config.forms;
    formsOnTV_ = config.formsOnTV.value_or(false);
    welcomeOnTV_ = config.welcomeOnTV.value_or(false);

    refresh();
    verifyFolder();
}

GalaModel::~GalaModel() = default;

std::filesystem::path GalaModel::defaultAnswersFolder() {
    return Preferences::defaultAnswersFolder();
}

// ---- colours ----

QColor GalaModel::colorFromHex(std::string_view hex) {
    // Takes "#" with three or six hex digits in either case; anything else gives an invalid
    // colour. Three digits are doubled one by one: "#1AF" becomes 11AAFF, which is 17, 170, 255.
    if (hex.empty() || hex.front() != '#') return {};
    std::string digits(hex.substr(1));
    if (digits.size() == 3) digits = {digits[0], digits[0], digits[1], digits[1], digits[2], digits[2]};
    if (digits.size() != 6) return {};
    unsigned value = 0;
    for (char c : digits) {
        const int digit = std::isdigit((unsigned char)c) ? c - '0'
                          : (c >= 'a' && c <= 'f')       ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F')       ? c - 'A' + 10
                                                         : -1;
        if (digit < 0) return {};
        value = value * 16 + unsigned(digit);
    }
    return QColor::fromRgb(int(value >> 16 & 0xFF), int(value >> 8 & 0xFF), int(value & 0xFF));
}

std::string GalaModel::hexText(const QColor& color) {
    // An invalid colour would come out as black, so callers for whom "not set" matters go through
    // `hexOrNone`. Colours in another model, such as HSV, are converted before their parts are
    // read.
    const QColor rgb = color.isValid() ? color.toRgb() : QColor(Qt::black);
    auto byte = [](float component) {
        // Rounded, not cut off: 0.2 gives 51, written as 33. The clamp keeps each part within two
        // hex digits, so "#", six digits and the terminator fill the eight characters below
        // exactly.
        return int(std::lround(std::clamp(double(component), 0.0, 1.0) * 255));
    };
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", byte(rgb.redF()), byte(rgb.greenF()),
                  byte(rgb.blueF()));
    return text;
}

// ---- refresh and apply ----

void GalaModel::setMessage(std::string text) {
    // Signalled even when the text is the same, so a second successful save is announced again.
    message_ = std::move(text);
    emit messageChanged();
}

void GalaModel::setForms(std::vector<GalaForm> forms) {
    forms_ = std::move(forms);
    emit formsChanged();
}

void GalaModel::refresh() {
    // A hand edit of "gala.json" reaches the forms only: the identity keeps what is being edited.
    if (store_->reloadIfChanged()) setForms(store_->current().forms);
    // Counted afresh for the forms now listed, so a form that was removed also drops its count.
    // The counts are part of `qForms`, hence the forms signal when they differ.
    std::map<std::string, int> counts;
    for (const auto& form : forms_)
        counts[form.id] = environment_.answers.answerCount(form.id);
    if (counts != answerCounts_) {
        answerCounts_ = std::move(counts);
        emit formsChanged();
    }
    std::optional<std::string> storeProblem;
    // The store can have both problems at once; they are joined with a line break and compared as
    // one text.
    for (const auto& problem : {store_->configProblem(), store_->storageProblem()})
        if (problem) storeProblem = storeProblem ? *storeProblem + "\n" + *problem : *problem;
    if (storeProblem != storeProblem_) {
        storeProblem_ = std::move(storeProblem);
        emit storeProblemChanged();
    }
    auto problem = environment_.answers.publishProblem();
    if (problem && folderProblem_ != problem) {
        folderProblem_ = std::move(problem);
        emit folderProblemChanged();
    }
    // While the folder has a problem, whether publishing or the last check found it, it is checked
    // again at most every 5 s: only a check clears it (a folder blocked at launch and mended since
    // publishes new answers without a failure, which alone would never end the problem).
    if (folderProblem_) {
        const auto now = environment_.clock();
        // The first retry runs at once, as there is no earlier time to measure from. With a
        // problem first seen at 0 s, a refresh at 3 s does nothing and one at 6 s checks again.
        if (!retried_ || now - lastRetry_ > std::chrono::seconds(5)) {
            retried_ = true;
            lastRetry_ = now;
            verifyFolder();
        }
    }
}

void GalaModel::apply() {
    GalaBrand brand;
    brand.name = typed(name_);
    brand.top = typed(top_);
    brand.bottom = typed(bottom_);
    brand.welcome = typed(welcome_);
    brand.logo = logoName_;
    GalaColors colors{hexOrNone(accent_), hexOrNone(background_), hexOrNone(text_), hexOrNone(logoPlate_)};
    // Colours with nothing set are left out, and so is the brand below: clearing every field
    // removes the whole section rather than saving an empty one.
    if (colors != GalaColors{}) brand.colors = colors;

    GalaConfig config;
    if (brand != GalaBrand{}) config.brand = brand;
    config.forms = store_->current().forms; // the store's forms, not the list on screen
    config.formsOnTV = formsOnTV_;
    config.welcomeOnTV = welcomeOnTV_;
    // A failed save leaves the members as they are, so the edits are still there for another
    // `apply`.
    try {
        store_->save(config);
        setMessage("Sent to every device.");
    } catch (const std::exception& error) {
        setMessage(std::string("Could not save: ") + error.what());
    }
}

// ---- the logo ----

void GalaModel::chooseLogo(const std::filesystem::path& file) {
    if (file.empty()) return;
    const std::string extension = lowerCase(file.extension().string());
    // The pickers offer only pictures, but a typed name gets past their filters: anything else
    // would be served to the devices under the logo's name.
    if (extension != ".png" && extension != ".jpg" && extension != ".jpeg" && extension != ".webp") {
        setMessage("Could not copy the logo: choose a PNG, JPEG or WebP picture.");
        return;
    }
    // The name is fixed apart from the extension: "Photo.PNG" is stored as "logo.png" and replaces
    // an earlier PNG, while a JPEG gets a file of its own. `logoName_` says which one is used.
    const std::string name = "logo" + extension;
    const auto media = store_->mediaDirectory();
    const auto target = media / name;
    // Copied beside the target first, then renamed over it: the old logo stays until the new one
    // is complete, and a failed copy leaves it untouched.
    std::error_code error;
    // A failure here needs no test of its own, because the copy into a missing folder then fails
    // and is reported.
    std::filesystem::create_directories(media, error);
    const auto temporary = media / ("." + name + ".tmp-" + std::to_string(std::random_device()()));
    std::filesystem::copy_file(file, temporary, std::filesystem::copy_options::overwrite_existing, error);
    if (!error) std::filesystem::rename(temporary, target, error);
    if (error) {
        // A separate code, so that removing the temporary file does not overwrite the reason shown
        // in the message.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        setMessage("Could not copy the logo: " + error.message());
        return;
    }
    logoName_ = name;
    emit identityChanged();
    // Comes after the rename because the brightness is measured on the copied file.
    suggestPlate(target);
}

// Gives 0 for black to 1 for white, each pixel weighted by its opacity: an opaque white pixel
// beside a fully transparent one averages 1, not 0.5. No value comes back for a file that cannot
// be loaded.
std::optional<double> GalaModel::averageBrightness(const std::filesystem::path& file) {
    QImage image;
    if (!image.load(QString::fromStdString(file.string()))) return std::nullopt;
    // The rows are read as QRgb below, which needs this format; its colours are not premultiplied,
    // so the opacity is applied just once.
    image = image.convertToFormat(QImage::Format_ARGB32);
    const int larger = std::max(image.width(), image.height());
    // Samples a grid to bound the work on large pictures: 640 by 320 gives a step of 10 and 64 by
    // 32 samples. Whole-number division keeps the step at 1 up to 127 pixels, the most samples a
    // side can have.
    const int step = larger < 64 ? 1 : larger / 64;
    double alphaSum = 0, weighted = 0;
    for (int y = 0; y < image.height(); y += step) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); x += step) {
            const QRgb pixel = row[x];
            const double alpha = qAlpha(pixel) / 255.0;
            alphaSum += alpha;
            weighted +=
                alpha * (0.2126 * qRed(pixel) + 0.7152 * qGreen(pixel) + 0.0722 * qBlue(pixel)) / 255.0;
        }
    }
    // A fully transparent picture has no brightness, and the division would be by zero.
    if (alphaSum == 0) return std::nullopt;
    return weighted / alphaSum;
}

void GalaModel::suggestPlate(const std::filesystem::path& logo) {
    const auto brightness = averageBrightness(logo);
    // Without a readable logo or a background to compare with there is nothing to suggest, and the
    // present plate colour stays.
    if (!brightness || !background_.isValid()) return;
    const auto plate = GalaLogoPlate::suggest(*brightness, hexText(background_));
    if (!plate) return;
    // Replaces a plate colour set before. Like the rest of the identity, it reaches the store with
    // the next `apply`.
    logoPlate_ = colorFromHex(*plate);
    emit identityChanged();
    setMessage(
        "The logo would not stand out on this background, so it has a plate. Change it under Logo plate.");
}

// ---- the answers folder ----

void GalaModel::chooseAnswersFolder(const std::filesystem::path& folder) {
    if (folder.empty()) return;
    answersFolder_ = folder;
    emit answersFolderChanged();
    store_->setAnswersDirectory(folder);
    // Remembered before the check has a result: a folder that fails it stays chosen and shows up
    // as a folder problem.
    preferences_.set(Preferences::galaAnswersFolder, folder.string());
    verifyFolder();
}

void GalaModel::showAnswersFolder() {
    std::error_code ignored;
    // Made first so there is something to open; if that fails, the open is tried all the same.
    std::filesystem::create_directories(answersFolder_, ignored);
    environment_.open(answersFolder_);
}

void GalaModel::verifyFolder() {
    // Starting a check makes earlier ones stale. If checks 1 and 2 overlap and 2 ends first, the
    // late result of 1 no longer matches and leaves the problem alone, though it still signals
    // that a check has ended.
    const uint64_t generation = ++checkGeneration_;
    QPointer<GalaModel> self(this);
    // The functions are copied into the task because the model may be destroyed while it runs; the
    // worker passes `self` along without looking into it.
    QThreadPool::globalInstance()->start([self, generation, answers = environment_.answers] {
        auto problem = answers.checkAnswersFolder();
        // Answers are published only into a folder that has just passed its check, and still on
        // the worker.
        if (!problem) answers.publishAll();
        // Posted to the application object, since the model may be gone by then; `self` is tested
        // only once the call runs on that object's thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, generation, problem = std::move(problem)] {
                if (!self) return;
                // An older check finishing late says nothing about the folder chosen since.
                if (generation == self->checkGeneration_ && self->folderProblem_ != problem) {
                    self->folderProblem_ = problem;
                    emit self->folderProblemChanged();
                }
                emit self->folderChecked();
            },
            Qt::QueuedConnection);
    });
}

// ---- the forms file ----

GalaForm GalaModel::exampleForm() {
    // The four questions each use a different type, spread over two steps: yes or no, a number
    // limited to 1 to 10, a choice that allows several picks, and free text. Only the first is
    // marked as required.
    GalaQuestion liked{
        .id = "liked", .type = GalaQuestionType::yesno, .text = "Did you enjoy it?", .required = true};
    GalaQuestion score{.id = "score", .type = GalaQuestionType::number, .text = "Score from 1 to 10"};
    score.min = 1;
    score.max = 10;
    GalaQuestion tracks{
        .id = "tracks", .type = GalaQuestionType::choice, .text = "Which sessions did you attend?"};
    tracks.options = std::vector<std::string>{"Keynote", "Workshop", "Panel"};
    tracks.multiple = true;
    GalaQuestion comment{.id = "comment", .type = GalaQuestionType::text, .text = "Anything to add?"};
    GalaForm form;
    form.id = "feedback";
    form.title = "Feedback";
    form.steps = {GalaStep{"About the event", {liked, score}}, GalaStep{"Tell us more", {tracks, comment}}};
    return form;
}

void GalaModel::openFormsFile() {
    // Starts from the store's configuration, so edits not yet applied are not saved along with the
    // example. The example is added only when there are no forms, which leaves existing ones
    // alone.
    GalaConfig config = store_->current();
    if (config.forms.empty()) {
        config.forms = {exampleForm()};
        try {
            store_->save(config);
        } catch (const std::exception&) {
            // The file opens all the same; the editor shows what is there.
        }
        // Read back from the store rather than taken from `config`, so after a failed save the
        // list shows what the store holds.
        setForms(store_->current().forms);
    }
    environment_.open(store_->configURL());
}

QVariantList GalaModel::qForms() const {
    QVariantList list;
    for (const auto& form : forms_) {
        // A form can be listed before it is counted: `refresh` signals new forms first and counts
        // them afterwards. Until then it shows 0.
        const auto count = answerCounts_.find(form.id);
        list.push_back(QVariantMap{{"id", QString::fromStdString(form.id)},
                                   {"title", QString::fromStdString(form.title)},
                                   {"open", form.isOpen()},
                                   {"answers", count == answerCounts_.end() ? 0 : count->second}});
    }
    return list;
}

} // namespace loftsound
