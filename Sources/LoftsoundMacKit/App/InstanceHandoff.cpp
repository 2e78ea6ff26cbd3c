/*
 * Lets a new instance take over from those already running. The registry keeps one file per
 * process in a private folder, and the hand-off reads those entries, matches each against the live
 * process and drops the stale ones. The rest get a request to quit, a shared deadline and then a
 * kill. A process is identified by its id together with its start time, and is held through a
 * process descriptor from that check until the end of the hand-off.
 */
#include "LoftsoundMacKit/App/InstanceHandoff.h"

#include "LoftsoundMacKit/App/AppLog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace loftsound {

namespace {

int pidfdOpen(pid_t pid) {
    return int(::syscall(SYS_pidfd_open, pid, 0));
}
bool pidfdSignal(int fd, int signal) {
    return ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0;
}

// A process file descriptor reads as ready once its process has ended.
bool hasEnded(int pidfd) {
    // A zero timeout makes this a plain query that does not block. The same test serves the cancel
    // descriptor, which counts as raised once it is readable.
    pollfd entry{pidfd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

// Waits until every descriptor is ready or the deadline passes; false when `cancel` turned
// readable first.
bool waitUntilEnded(const std::vector<int>& pidfds, std::chrono::steady_clock::time_point deadline,
                    int cancel = -1) {
    for (;;) {
        if (cancel >= 0 && hasEnded(cancel)) return false;
        std::vector<pollfd> waiting;
        // Only processes still running are polled: an ended one stays readable and would make each
        // poll return at once, turning the loop into a busy one.
        for (int fd : pidfds)
            if (!hasEnded(fd)) waiting.push_back({fd, POLLIN, 0});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Also true when the deadline passed, so the caller has to ask hasEnded which processes
        // are left.
        if (waiting.empty() || left.count() <= 0) return true;
        // Added after the emptiness test, so that the cancel descriptor alone does not keep the
        // wait going. The poll below gets one millisecond more than the truncated remainder: 2.7
        // ms left gives 3, not an early wake at 2.
        if (cancel >= 0) waiting.push_back({cancel, POLLIN, 0});
        ::poll(waiting.data(), waiting.size(), int(std::min<int64_t>(left.count() + 1, 1000)));
    }
}

std::optional<uid_t> processOwner(pid_t pid) {
    struct stat info {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return std::nullopt;
    return info.st_uid;
}

// The whole text must be one unsigned decimal number: "12a", "-1", an empty text and a value
// beyond 64 bits all give nothing.
std::optional<uint64_t> parseNumber(std::string_view text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace

std::optional<uint64_t> processStartTime(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    if (!std::getline(file, content)) return std::nullopt;
    // The command name (field 2) may hold blanks and parentheses: count fields after its last ')'.
    const size_t close = content.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(content.substr(close + 1));
    std::string field;
    // The text after the parenthesis begins with field 3, hence the first index. In "42 (a) b) S 1
    // …" the last ')' is the one after b, so S counts as field 3.
    for (int index = 3; rest >> field; ++index)
        if (index == 22) return parseNumber(field);
    return std::nullopt;
}

std::filesystem::path InstanceRegistry::defaultFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
        return std::filesystem::path(runtime) / "Loftsound" / "instances";
    // The user id in the name keeps the folders of different users apart in the shared /tmp.
    return std::filesystem::path("/tmp") / ("loftsound-" + std::to_string(::getuid())) / "instances";
}

InstanceRegistry::InstanceRegistry(std::filesystem::path folder) : folder_(std::move(folder)) {}

// Only a folder of our own, writable by nobody else, is trusted: entries there decide which
// processes get signalled.
bool InstanceRegistry::folderIsOurs(bool create) const {
    // Makes at most the last two levels; what lies above them must exist. The results of mkdir are
    // ignored because the checks below decide, whether a folder was just made or was there before.
    if (create) {
        ::mkdir(folder_.parent_path().c_str(), 0700);
        ::mkdir(folder_.c_str(), 0700);
    }
    // The parent is checked as well, since whoever can write there could swap the folder inside
    // it.
    for (const auto& path : {folder_.parent_path(), folder_}) {
        struct stat info {};
        // lstat does not follow links, so a symbolic link in place of either folder is refused.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
        // The mask holds the write bits of group and others: mode 0755 passes, 0775 does not.
        if (info.st_uid != ::getuid() || (info.st_mode & 022) != 0) return false;
    }
    return true;
}

bool InstanceRegistry::registerSelf() const {
    const auto started = processStartTime(::getpid());
    if (!started || !folderIsOurs(true)) return false;
    const auto path = folder_ / std::to_string(::getpid());
    std::ofstream file(path, std::ios::trunc);
    file << *started << '\n';
    // Flushing here brings a failed write, such as on a full disk, into the answer.
    return bool(file.flush());
}

void InstanceRegistry::unregisterSelf() const {
    remove(::getpid());
}

void InstanceRegistry::remove(pid_t pid) const {
    std::error_code ignored;
    std::filesystem::remove(folder_ / std::to_string(pid), ignored);
}

std::vector<InstanceRegistry::Entry> InstanceRegistry::entries() const {
    std::vector<Entry> found;
    if (!folderIsOurs(false)) return found;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(folder_, error)) {
        const auto pid = parseNumber(item.path().filename().string());
        // Skips names that are not process ids; the upper bound keeps the conversion to pid_t
        // below from overflowing.
        if (!pid || *pid == 0 || *pid > uint64_t(INT32_MAX)) continue;
        std::ifstream file(item.path());
        std::string line;
        std::getline(file, line);
        // A file that is empty or holds no plain number is left out.
        if (const auto started = parseNumber(line)) found.push_back({pid_t(*pid), *started});
    }
    std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
        // Equal start times are ordered by process id, so the order does not depend on the
        // directory listing.
        return a.startTime != b.startTime ? a.startTime < b.startTime : a.pid < b.pid;
    });
    return found;
}

namespace InstanceHandoff {

bool waitForPreviousInstances(std::chrono::duration<double> timeout, const InstanceRegistry& registry,
                              int cancel) {
    struct Instance {
        pid_t pid;
        int pidfd;
    };
    std::vector<Instance> instances;
    for (const auto& entry : registry.entries()) {
        if (entry.pid == ::getpid()) continue;
        const int fd = pidfdOpen(entry.pid);
        // Checked after the descriptor is open: from here on it names this very process.
        const bool same = fd >= 0 && processStartTime(entry.pid) == entry.startTime &&
                          processOwner(entry.pid) == ::getuid();
        if (!same) {
            if (fd >= 0) ::close(fd);
            registry.remove(entry.pid); // the instance is gone; its id may now be someone else's
            continue;
        }
        instances.push_back({entry.pid, fd});
    }
    // With nobody to wait for, the launch goes on without the pause at the end.
    if (instances.empty()) return true;

    std::string pids;
    for (const auto& instance : instances)
        pids += (pids.empty() ? "" : ", ") + std::to_string(instance.pid);
    AppLog::info("waiting for previous instance(s) [" + pids + "] to exit");
    // All are asked before any wait begins, so they shut down side by side under one deadline
    // instead of one timeout each.
    for (const auto& instance : instances)
        pidfdSignal(instance.pidfd, SIGTERM);

    std::vector<int> fds;
    for (const auto& instance : instances)
        fds.push_back(instance.pidfd);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    // On a cancel the entries stay in the registry, because their processes may still be running
    // and a later launch has to find them. Only the descriptors are given back.
    if (!waitUntilEnded(fds, deadline, cancel)) {
        for (const auto& instance : instances)
            ::close(instance.pidfd);
        return false;
    }

    std::vector<int> killed;
    for (const auto& instance : instances) {
        if (hasEnded(instance.pidfd)) continue;
        AppLog::error("previous instance " + std::to_string(instance.pid) + " still running after " +
                      std::to_string(std::llround(timeout.count())) + "s — force-quitting");
        // Only processes that did get the signal are waited for below.
        if (pidfdSignal(instance.pidfd, SIGKILL)) killed.push_back(instance.pidfd);
    }
    // A killed process releases its ports as it ends; wait for that, briefly.
    waitUntilEnded(killed, std::chrono::steady_clock::now() + std::chrono::seconds(2));
    for (const auto& instance : instances) {
        // A killed process had no chance to drop its own entry, so it is done here for all of
        // them.
        registry.remove(instance.pid);
        ::close(instance.pidfd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return true;
}

} // namespace InstanceHandoff
} // namespace loftsound
