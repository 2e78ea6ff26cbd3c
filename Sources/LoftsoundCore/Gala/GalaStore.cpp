/*
 * Loads, watches and saves the event's configuration and numbers its versions. File reading and
 * decoding happen outside the lock, and the result is then swapped in together with its stamp, its
 * bytes and any problem. The stamp lets reloadIfChanged skip an untouched file; the bytes let save
 * tell whether the file on disk holds something the store has not taken in. A save checks for such
 * edits, writes, and then goes through the same reload as a hand edit.
 */
#include "LoftsoundCore/Gala/GalaStore.h"

#include "LoftsoundCore/Gala/GalaConfigJSON.h"
#include "LoftsoundCore/Gala/GalaFiles.h"
#include "LoftsoundCore/Gala/GalaStoreInternal.h"
#include "LoftsoundCore/Gala/GalaText.h"
#include "LoftsoundCore/Security/AtomicFile.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <sys/stat.h>

namespace loftsound {

namespace {

int64_t systemUnixTime() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One signed 64-bit count makes stamps easy to compare; it holds times until the year 2262.
int64_t nanoseconds(const timespec& time) {
    return int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Forms whose ids differ but give the same file-safe name as an earlier form's would share its
// answers file and photos folder; such a form is refused (see `openFormLocked`) and named here.
std::optional<std::string> sharedAnswersFiles(const GalaConfig& config) {
    std::string problem;
    for (size_t i = 0; i < config.forms.size(); ++i)
        if (const auto earlier = earlierFormSharingFiles(config, i))
            problem += (problem.empty() ? "" : "; ") + std::string("forms \"") + *earlier + "\" and \"" +
                       config.forms[i].id + "\" share the answers file answers/" +
                       GalaText::fileSafe(config.forms[i].id) + ".json, so \"" + config.forms[i].id +
                       "\" takes no answers";
    if (problem.empty()) return std::nullopt;
    return problem;
}

} // namespace

// Looks only at forms before index, which must be a valid position, so the first form in
// configuration order keeps the file. If forms 0, 1 and 2 share a file-safe name, 0 gives nothing
// and both 1 and 2 give the id of form 0. A repeated identical id does not count as sharing.
std::optional<std::string> earlierFormSharingFiles(const GalaConfig& config, size_t index) {
    const std::string& id = config.forms[index].id;
    const std::string safe = GalaText::fileSafe(id);
    for (size_t i = 0; i < index; ++i)
        if (config.forms[i].id != id && GalaText::fileSafe(config.forms[i].id) == safe)
            return config.forms[i].id;
    return std::nullopt;
}

// What one read of the file gave. A missing file leaves all three at their defaults. A problem
// does not imply an empty configuration: forms that share an answers file are reported beside a
// configuration that is in use.
struct GalaStore::Loaded {
    GalaConfig config;
    // The bytes read, when `config` holds all of them.
    std::optional<std::string> bytes;
    std::optional<std::string> problem;
};

// directory_ is declared before answersFolder_ and so is set first, which the default answers
// folder relies on. That folder is not created here; publishing creates it when needed.
GalaStore::GalaStore(std::filesystem::path directory, UnixClock clock)
    : directory_(std::move(directory)), clock_(clock ? std::move(clock) : UnixClock()),
      answersFolder_(directory_ / "Answers") {
    for (const char* folder : {"media", "answers", "photos"}) {
        try {
            AtomicFile::createDirectories(directory_ / folder, GalaFiles::folderMode);
        } catch (const std::system_error&) {
            // The operations that write into the folder report their own failure.
        }
    }
    reload();
}

int64_t GalaStore::now() const {
    return clock_ ? clock_() : systemUnixTime();
}

double GalaStore::preciseNow() const {
    if (clock_) return double(clock_());
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Any failure of stat gives no stamp, so a file that stays missing compares equal and is not
// reloaded. Inode and change time also catch a file replaced by one of the same size and
// modification time.
std::optional<GalaStore::FileStamp> GalaStore::stampOf(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    return FileStamp{uint64_t(info.st_dev), uint64_t(info.st_ino), int64_t(info.st_size),
                     nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

GalaStore::Loaded GalaStore::load(const std::filesystem::path& file) {
    Loaded loaded;
    std::string bytes;
    try {
        bytes = AtomicFile::readOrThrow(file, maxConfigBytes);
    } catch (const std::system_error& error) {
        // An event without a configuration file is a normal start, not a problem.
        if (error.code() == std::errc::no_such_file_or_directory) return loaded;
        loaded.problem = error.code() == std::errc::file_too_large
                             ? std::string(configFileName) + " is larger than " +
                                   std::to_string(maxConfigBytes / (1024 * 1024)) + " MiB"
                             : std::string(configFileName) + " cannot be read: " + error.code().message();
        return loaded;
    }
    try {
        const auto document = GalaConfigJSON::parse(bytes);
        loaded.config = GalaConfigJSON::decode(document);
        // Keys the schema does not know, and nulls, would not survive a save.
        if (GalaConfigJSON::encode(loaded.config) == document) loaded.bytes = std::move(bytes);
        loaded.problem = sharedAnswersFiles(loaded.config);
    } catch (const GalaDecodeError& error) {
        loaded.config = GalaConfig{};
        loaded.problem = std::string(configFileName) + ": " + error.what();
    }
    return loaded;
}

GalaConfig GalaStore::current() const {
    std::lock_guard guard(lock_);
    return config_;
}

std::optional<int64_t> GalaStore::revision() const {
    const int64_t revision = announcedRevision_.load();
    if (revision == 0) return std::nullopt;
    return revision;
}

int64_t GalaStore::currentRevision() const {
    std::lock_guard guard(lock_);
    return currentRevision_;
}

std::optional<std::string> GalaStore::configProblem() const {
    std::lock_guard guard(lock_);
    return configProblem_;
}

bool GalaStore::reload() {
    const auto file = configURL();
    // The stamp is taken before the bytes: an edit in between leaves an older stamp, so the next
    // `reloadIfChanged` reads the file again rather than missing the edit.
    const auto stamp = stampOf(file);
    Loaded loaded = load(file);
    const int64_t time = now();
    std::lock_guard guard(lock_);
    // Updated even when the configuration turns out equal: a hand edit of spacing alone changes
    // the stamp and the bytes, and keeping the old ones would cause needless reloads and backup
    // copies.
    configStamp_ = stamp;
    configProblem_ = std::move(loaded.problem);
    loadedBytes_ = std::move(loaded.bytes);
    // The revision is 0 only during the constructor's load, which must go on even if the loaded
    // configuration equals the empty default, so that a revision is assigned.
    if (loaded.config == config_ && currentRevision_ != 0) return false;
    config_ = std::move(loaded.config);
    // Grows even within one second or after the clock is set back: with revision 1000, a change at
    // time 1000 or at time 900 gives 1001, and one at 1005 gives 1005.
    currentRevision_ = std::max(currentRevision_ + 1, time);
    announcedRevision_ = !config_.brand && config_.forms.empty() ? 0 : currentRevision_;
    return true;
}

// The lock is released before reload, which takes it again; the mutex is not recursive.
bool GalaStore::reloadIfChanged() {
    const auto stamp = stampOf(configURL());
    {
        std::lock_guard guard(lock_);
        if (stamp == configStamp_) return false;
    }
    return reload();
}

void GalaStore::save(const GalaConfig& config) {
    // Encoded before anything is touched, so a configuration that cannot be encoded leaves the
    // file as it was.
    const std::string bytes = config.encode();
    std::lock_guard saving(saving_);
    // Throws when a needed copy cannot be made, which stops the save before the file is
    // overwritten.
    keepUnloadedEdits();
    GalaFiles::write(configURL(), bytes);
    reload();
}

void GalaStore::keepUnloadedEdits() {
    const auto file = configURL();
    std::optional<std::string> onDisk;
    try {
        onDisk = AtomicFile::readOrThrow(file, maxConfigBytes);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) return; // nothing to lose
        // Unreadable or too large: kept below all the same.
    }
    {
        std::lock_guard guard(lock_);
        // The first test matters: two absent values compare equal, so without it an unreadable
        // file would pass for one already loaded and be overwritten without a copy.
        if (onDisk && onDisk == loadedBytes_) return;
    }
    try {
        const auto copy = GalaFiles::keepCopy(file, now());
        std::lock_guard guard(lock_);
        lastKeptCopy_ = copy;
    } catch (const std::system_error& error) {
        // A file that vanished since the read leaves nothing to keep. Other failures go on to save
        // and stop it.
        if (error.code() != std::errc::no_such_file_or_directory) throw; // removed meanwhile
    }
}

std::optional<std::filesystem::path> GalaStore::lastKeptCopy() const {
    std::lock_guard guard(lock_);
    return lastKeptCopy_;
}

std::filesystem::path GalaStore::answersDirectory() const {
    std::lock_guard guard(lock_);
    return answersFolder_;
}

// Only changes where later publications go; nothing is moved or published here.
void GalaStore::setAnswersDirectory(const std::filesystem::path& folder) {
    std::lock_guard guard(lock_);
    answersFolder_ = folder;
}

std::optional<std::string> GalaStore::publishProblem() const {
    std::lock_guard guard(lock_);
    return problem_;
}

} // namespace loftsound
