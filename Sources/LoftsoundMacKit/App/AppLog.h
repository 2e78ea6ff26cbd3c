#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace loftsound {

// The one log of the application shell: every line goes to the system journal (identifier = the
// current edition's subsystem, category "general") and to "app.log" in the edition's log folder.
// Callable from any thread; never fails and never throws.
//
// File line: "yyyy-MM-dd HH:mm:ss.SSS [INFO] message\n" in local time. Control characters and
// backslashes in the message are escaped, so a message that carries outside text (a path, a page
// text, a device name) stays one line and can never pose as another.
namespace AppLog {

enum class Level { info, error };

void info(const std::string& message);
void error(const std::string& message);

// "$XDG_STATE_HOME/<log folder>/app.log" of the current edition, fixed at the first use.
const std::filesystem::path& fileURL();

// The file line for `message` at `time` (local time), with its line feed.
std::string formatLine(Level level, std::string_view message, std::chrono::system_clock::time_point time);

// Also copies each line to standard error (the shell turns it on when that is a terminal).
void setMirrorToStandardError(bool on);

} // namespace AppLog

// An append-only text file kept open between writes. Before each write it checks that the open
// file still has a name (a removed file is made again at the next line), and at most every
// `pathCheckInterval` that the path still names it (a file moved away by log rotation is followed
// within that time; the lines meanwhile go to the moved file); either way it opens the path
// afresh, creating the file. A folder that is gone makes writes fail silently. Whole lines from
// any thread: each line is one write(2) on an O_APPEND descriptor, which the kernel appends in one
// piece; writers share the descriptor under a shared lock, and only a reopen takes it exclusively.
class AppendFile {
public:
    static constexpr std::chrono::milliseconds pathCheckInterval{200};

    explicit AppendFile(std::filesystem::path path);
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // True when the bytes reached the file.
    bool append(std::string_view bytes);
    const std::filesystem::path& path() const { return path_; }

private:
    bool isCurrent(bool checkPath) const;
    bool writeAll(std::string_view bytes) const;

    std::filesystem::path path_;
    std::shared_mutex lock_;
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    // When the path was last compared with the open file (steady clock ticks).
    std::atomic<int64_t> pathCheckedAt_{0};
};

} // namespace loftsound
