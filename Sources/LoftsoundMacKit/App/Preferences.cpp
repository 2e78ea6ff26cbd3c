/*
 * Keeps the user's settings in an INI-backed QSettings and turns them into values the engine can
 * take. Reads check the type QSettings hands back, so a value of the wrong kind comes out as
 * absent and is not converted. The functions in Preferences and restoredOptions sit on top: they
 * fetch by key, validate the result and fall back to a default. One mutex guards the settings
 * object; it is not recursive, so a method that holds it must not call another that takes it.
 */
#include "LoftsoundMacKit/App/Preferences.h"

#include "LoftsoundCore/Presence/MDNSHostAlias.h"
#include "LoftsoundMacKit/App/Edition.h"

#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <QVariant>

#include <algorithm>
#include <charconv>

namespace loftsound {

namespace {

QString qKey(std::string_view key) {
    return QString::fromUtf8(key.data(), qsizetype(key.size()));
}

// The whole text must be consumed: "500" gives 500, while "500ms" stops early and gives nothing,
// as do an empty text, " 500", "+500" and a number beyond 64 bits.
std::optional<int64_t> parseInteger(const std::string& text) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace

PreferenceStore::PreferenceStore(const std::filesystem::path& file)
    : settings_(std::make_unique<QSettings>(QString::fromStdString(file.string()), QSettings::IniFormat)) {}

// Defined here, where QSettings is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
PreferenceStore::~PreferenceStore() = default;

PreferenceStore& PreferenceStore::standard() {
    static PreferenceStore store(Edition::current().preferencesFile());
    return store;
}

// A value set in this process comes back with its type; one read from the file comes back as text.
std::optional<bool> PreferenceStore::boolValue(std::string_view key) const {
    std::lock_guard guard(lock_);
    const QVariant value = settings_->value(qKey(key));
    if (value.typeId() == QMetaType::Bool) return value.toBool();
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    const QString text = value.toString();
    if (text == QLatin1String("true")) return true;
    if (text == QLatin1String("false")) return false;
    return std::nullopt;
}

std::optional<int64_t> PreferenceStore::intValue(std::string_view key) const {
    std::lock_guard guard(lock_);
    const QVariant value = settings_->value(qKey(key));
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
        return value.toLongLong();
    case QMetaType::QString:
        return parseInteger(value.toString().toStdString());
    default:
        return std::nullopt;
    }
}

std::optional<std::string> PreferenceStore::textValue(std::string_view key) const {
    std::lock_guard guard(lock_);
    const QVariant value = settings_->value(qKey(key));
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    return value.toString().toStdString();
}

void PreferenceStore::set(std::string_view key, bool value) {
    std::lock_guard guard(lock_);
    settings_->setValue(qKey(key), value);
}

void PreferenceStore::set(std::string_view key, int64_t value) {
    std::lock_guard guard(lock_);
    // Stored as a qlonglong so that intValue, reading it back in this process, finds a LongLong,
    // one of the two integer types it accepts.
    settings_->setValue(qKey(key), qlonglong(value));
}

void PreferenceStore::set(std::string_view key, const std::string& value) {
    std::lock_guard guard(lock_);
    settings_->setValue(qKey(key), QString::fromStdString(value));
}

void PreferenceStore::remove(std::string_view key) {
    std::lock_guard guard(lock_);
    settings_->remove(qKey(key));
}

void PreferenceStore::sync() {
    std::lock_guard guard(lock_);
    settings_->sync();
}

namespace Preferences {

std::optional<Runtime::VideoQuality> videoPreset(int64_t maxHeight) {
    return VideoQuality::fromRawValue(maxHeight);
}

std::string forwardingPage(const PreferenceStore& store) {
    std::string page = Preference<std::string>{std::string(qrForwardingPage), ""}.value(store);
    const bool web = page.rfind("https://", 0) == 0 || page.rfind("http://", 0) == 0;
    // '#' is refused because the link is appended after "/p#", and an earlier '#' would already
    // have begun the fragment. Bytes above 0x7f pass; as unsigned char they can't compare as
    // negative and be taken for blanks.
    const bool clean = std::none_of(page.begin(), page.end(),
                                    [](unsigned char c) { return c <= 0x20 || c == 0x7f || c == '#'; });
    if (!web || !clean) return {};
    const size_t host = page.find("://") + 3;
    // Trims only behind the scheme: there "host/x//" becomes "host/x", while a lone "/" shrinks to
    // nothing and fails the check below.
    while (page.size() > host && page.back() == '/')
        page.pop_back();
    // An address needs a host; nothing after the scheme (or only slashes) is no page.
    if (page.size() <= host || page[host] == '/') return {};
    return page;
}

std::filesystem::path defaultAnswersFolder() {
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty()) documents = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    return std::filesystem::path(documents.toStdString()) / "Loftsound+ Answers";
}

std::filesystem::path answersFolder(const PreferenceStore& store) {
    const auto stored = store.textValue(galaAnswersFolder);
    return stored && !stored->empty() ? std::filesystem::path(*stored) : defaultAnswersFolder();
}

} // namespace Preferences

Runtime::Options restoredOptions(const PreferenceStore& store) {
    auto flag = [&](std::string_view key) { return store.boolValue(key).value_or(false); };
    Runtime::Options options;

    const std::string label = store.textValue(Preferences::hostLabel).value_or("loftsound");
    options.hostLabel = MDNSHostAlias::isValidLabel(label) ? label : "loftsound";
    options.openAccess = flag(Preferences::openAccess);
    // An absent or mistyped value already gives 720 through the preference's default; value_or
    // covers a stored number that is no preset. The inner dereference is unchecked, so 720 must
    // remain a preset.
    options.videoQuality = Preferences::videoPreset(Preferences::videoQuality.value(store))
                               .value_or(*Preferences::videoPreset(720));
    options.tvScreen = flag(Preferences::tvScreen);
    options.hevcVideo = flag(Preferences::hevcVideo);
    options.videoPerDevice = flag(Preferences::videoPerDevice);
    options.lowDataMode = flag(Preferences::lowDataMode);
    options.syncEnabled = flag(Preferences::syncEnabled);
    const int64_t delay = store.intValue(Preferences::syncDelayMs).value_or(500);
    const auto& choices = Preferences::syncDelayChoices;
    // The delay is narrowed to int only after it matched an offered choice, so it can't overflow:
    // 1000 passes, 750 becomes 500.
    options.syncDelayMs =
        std::find(std::begin(choices), std::end(choices), delay) != std::end(choices) ? int(delay) : 500;
    // Comparing optionals sends an absent codec to "pcm" along with unknown text; the match is
    // exact, so "AAC" gives "pcm" too.
    options.syncCodec =
        store.textValue(Preferences::syncCodec) == std::optional<std::string>("aac") ? "aac" : "pcm";
    return options;
}

} // namespace loftsound
