#pragma once

#include "LoftsoundCore/Runtime/Runtime.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

class QSettings;

namespace loftsound {

// The user's settings: an INI file (QSettings) read strictly by type. INI keeps every value as text,
// so each read parses the text as the key's type: a Bool is exactly "true" or "false", an integer is
// a whole decimal number and nothing else; a value of another kind reads as absent, and the caller
// takes its default. Safe from any thread.
class PreferenceStore {
public:
    explicit PreferenceStore(const std::filesystem::path& file);
    ~PreferenceStore();
    PreferenceStore(const PreferenceStore&) = delete;
    PreferenceStore& operator=(const PreferenceStore&) = delete;

    // The current edition's file (Edition::preferencesFile), opened at the first use.
    static PreferenceStore& standard();

    std::optional<bool> boolValue(std::string_view key) const;
    std::optional<int64_t> intValue(std::string_view key) const;
    std::optional<std::string> textValue(std::string_view key) const;

    // Fire and forget: written to the file soon (and at exit).
    void set(std::string_view key, bool value);
    void set(std::string_view key, int64_t value);
    void set(std::string_view key, const std::string& value);
    void remove(std::string_view key);
    // Writes pending changes now.
    void sync();

private:
    mutable std::mutex lock_;
    std::unique_ptr<QSettings> settings_;
};

// One key with its default: `value` is the stored value when it has the right type, else the default.
template <class T> struct Preference {
    std::string key;
    T defaultValue;
    T value(const PreferenceStore& store = PreferenceStore::standard()) const {
        if constexpr (std::is_same_v<T, bool>)
            return store.boolValue(key).value_or(defaultValue);
        else if constexpr (std::is_integral_v<T>)
            return T(store.intValue(key).value_or(defaultValue));
        else
            return store.textValue(key).value_or(defaultValue);
    }
};

namespace Preferences {

// Restored into the engine's options at launch.
inline constexpr std::string_view hostLabel = "hostLabel";
inline constexpr std::string_view openAccess = "openAccess";
inline const Preference<int64_t> videoQuality{"videoQuality", 720};
inline constexpr std::string_view tvScreen = "tvScreen";
inline constexpr std::string_view hevcVideo = "hevcVideo";
inline constexpr std::string_view videoPerDevice = "videoPerDevice";
inline constexpr std::string_view lowDataMode = "lowDataMode";
inline constexpr std::string_view syncEnabled = "syncEnabled";
inline constexpr std::string_view syncDelayMs = "syncDelayMs";
inline constexpr std::string_view syncCodec = "syncCodec";
// One-time flags of the permission prompts, and the event edition's answers folder.
inline constexpr std::string_view askedScreenRecording = "askedScreenRecording";
inline constexpr std::string_view localNetworkOnboardingExplained = "LocalNetworkOnboardingExplained";
inline constexpr std::string_view galaAnswersFolder = "GalaAnswersFolder";

// The web page outside the network that the QR code goes through: its address, to which "/p#" and
// the pairing link are appended. Empty (the default): the QR code carries the pairing link itself.
inline constexpr std::string_view qrForwardingPage = "qrForwardingPage";
// The stored page when it is an http(s) address without blanks or control characters (trailing
// slashes dropped); empty otherwise.
std::string forwardingPage(const PreferenceStore& store = PreferenceStore::standard());

// The event edition's answers folder: the one the organiser picked, else "Loftsound+ Answers" in the
// user's documents folder (home when there is none).
std::filesystem::path defaultAnswersFolder();
std::filesystem::path answersFolder(const PreferenceStore& store = PreferenceStore::standard());

// The shared delays offered for Broadcast mode, in milliseconds, and the video presets by their
// maximum height (the values the engine accepts).
inline constexpr int syncDelayChoices[] = {300, 500, 1000, 2000, 5000, 10000, 30000, 60000};
std::optional<Runtime::VideoQuality> videoPreset(int64_t maxHeight);

} // namespace Preferences

// The engine's options as the user left them: the default record with the ten restored keys, each
// validated (a label the ".local" name refuses, a quality that is no preset, a delay not offered or
// a codec other than "aac" reads as the default). Every other field keeps its default.
Runtime::Options restoredOptions(const PreferenceStore& store = PreferenceStore::standard());

} // namespace loftsound
