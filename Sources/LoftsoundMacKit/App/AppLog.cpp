#include "LoftsoundMacKit/App/AppLog.h"

#include "LoftsoundPlatform/Log.h"
#include "LoftsoundMacKit/App/Edition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace loftsound {

namespace {

// Long enough for every line the shell writes itself; outside text beyond it is cut.
constexpr size_t maxMessageLength = 8192;

std::atomic<bool> mirror{false};

struct LogState {
    std::string identifier = Edition::current().subsystem;
    // Where no journal runs, every send would fail after building its message: skip it. Checked
    // once; a journal that starts later is not picked up.
    bool journal = ::access("/run/systemd/journal/socket", W_OK) == 0;
    AppendFile file{Edition::current().logDirectory() / "app.log"};
    std::mutex mirrorLock;

    LogState() {
        std::error_code ignored;
        std::filesystem::create_directories(file.path().parent_path(), ignored);
    }
};

// Made once, at the first use from any thread (after the entry point has chosen the edition).
LogState& state() {
    static LogState made;
    return made;
}

void write(AppLog::Level level, const std::string& message) {
    const auto now = std::chrono::system_clock::now();
    LogState& log = state();
    const std::string safe = Log::escape(message, maxMessageLength);
    // The file is written whatever happens to the journal.
    if (log.journal)
        sd_journal_send("MESSAGE=%s", safe.c_str(), "PRIORITY=%i",
                        level == AppLog::Level::error ? LOG_ERR : LOG_INFO, "SYSLOG_IDENTIFIER=%s",
                        log.identifier.c_str(), "LOFTSOUND_CATEGORY=general", nullptr);
    const std::string line = AppLog::formatLine(level, safe, now);
    log.file.append(line);
    if (mirror.load(std::memory_order_relaxed)) {
        std::lock_guard guard(log.mirrorLock);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

} // namespace

namespace AppLog {

void info(const std::string& message) {
    write(Level::info, message);
}
void error(const std::string& message) {
    write(Level::error, message);
}

const std::filesystem::path& fileURL() {
    return state().file.path();
}

void setMirrorToStandardError(bool on) {
    mirror.store(on);
}

std::string formatLine(Level level, std::string_view message, std::chrono::system_clock::time_point time) {
    const auto sinceEpoch = time.time_since_epoch();
    const time_t seconds = time_t(std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count());
    const int millis = int(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000);
    tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[40];
    const size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(stamp + length, sizeof stamp - length, ".%03d", millis < 0 ? 0 : millis);
    std::string line;
    line.reserve(message.size() + 40);
    line += stamp;
    line += level == Level::error ? " [ERROR] " : " [INFO] ";
    line += message;
    line += '\n';
    return line;
}

} // namespace AppLog

AppendFile::AppendFile(std::filesystem::path path) : path_(std::move(path)) {}

AppendFile::~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Whether the open descriptor is still the file to write: it has a name, and (when `checkPath`)
// the path names it. Called under the lock.
bool AppendFile::isCurrent(bool checkPath) const {
    struct stat info {};
    if (fd_ < 0 || ::fstat(fd_, &info) != 0 || info.st_nlink == 0) return false;
    if (!checkPath) return true;
    return ::stat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_;
}

bool AppendFile::writeAll(std::string_view bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += size_t(written);
    }
    return true;
}

bool AppendFile::append(std::string_view bytes) {
    // One writer per interval also compares the path (a path walk costs more than the write).
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    int64_t checkedAt = pathCheckedAt_.load(std::memory_order_relaxed);
    const bool checkPath =
        now - checkedAt >= std::chrono::steady_clock::duration(pathCheckInterval).count() &&
        pathCheckedAt_.compare_exchange_strong(checkedAt, now, std::memory_order_relaxed);
    {
        std::shared_lock shared(lock_);
        if (isCurrent(checkPath)) return writeAll(bytes);
    }
    std::unique_lock exclusive(lock_);
    if (!isCurrent(true)) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return false;
        struct stat opened {};
        if (::fstat(fd_, &opened) == 0) {
            device_ = opened.st_dev;
            inode_ = opened.st_ino;
        }
    }
    return writeAll(bytes);
}

} // namespace loftsound
