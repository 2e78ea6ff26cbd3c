/*
 * Runs a tool, collects what it writes to both output streams and reports its exit status, start
 * error or timeout. runChild() spawns the tool on two pipes, reads them until they close, then
 * reaps the process, with one deadline covering both phases. It blocks the calling thread
 * throughout. lastMessageLine() then picks one line of the outcome to show.
 */
#include "LoftsoundMacKit/System/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace loftsound {

namespace {

// Owns both ends. -1 marks a closed end, so closing twice is harmless and the early returns leak
// nothing.
struct Pipe {
    int fd[2] = {-1, -1};
    bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    void closeEnd(int end) {
        if (fd[end] >= 0) ::close(fd[end]);
        fd[end] = -1;
    }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
};

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Walks back from the end to the last line that is not blank. For "failed\n  \n" it skips the
// empty tail and the line of spaces, then returns "failed".
std::string lastLine(const std::string& text) {
    size_t end = text.size();
    while (end > 0) {
        const size_t start = text.rfind('\n', end - 1);
        const size_t from = start == std::string::npos ? 0 : start + 1;
        auto line = trimmed(std::string_view(text).substr(from, end - from));
        if (!line.empty()) return line;
        if (start == std::string::npos) break;
        end = start;
    }
    return {};
}

} // namespace

std::string ChildOutcome::lastMessageLine() const {
    if (!started) return "could not start " + program + ": " + std::strerror(startError);
    auto line = lastLine(err);
    return line.empty() ? lastLine(out) : line;
}

ChildOutcome runChild(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> deadline,
                      size_t outputCap) {
    ChildOutcome outcome;
    if (argv.empty()) {
        outcome.startError = EINVAL;
        return outcome;
    }
    outcome.program = argv.front();
    Pipe out, err;
    if (!out.open() || !err.open()) {
        outcome.startError = errno;
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The duplicates lose the close-on-exec flag, so the tool keeps them while the original pipe
    // ends close.
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
    // Nothing else of ours: a tool that outlives the application (pkexec's dialog) must not hold
    // its listening sockets or files.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so that a tool that started helpers of its own is ended with them.
    posix_spawnattr_setpgroup(&attributes, 0);
    // An ignored SIGPIPE would be inherited by the tool, so it is set back to its default.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The calling thread may block signals (queue threads do); the tool starts with none blocked.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // Returns the error number itself and does not rely on errno.
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        outcome.startError = spawned;
        return outcome;
    }
    outcome.started = true;
    // Our copies of the write ends must close, or the reads below would never see the end of the
    // output.
    out.closeEnd(1);
    err.closeEnd(1);

    const auto end = deadline ? std::chrono::steady_clock::now() + *deadline
                              : std::chrono::steady_clock::time_point::max();
    // Both pipes are watched together: reading one to its end first could block forever once the
    // tool fills the other.
    pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int openPipes = 2;
    while (openPipes > 0) {
        int timeout = -1;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                outcome.timedOut = true;
                break;
            }
            // Rounds up so that poll() does not wake just before the deadline: 5.7 ms left is cut
            // to 5 and waits 6.
            timeout = int(left.count()) + 1;
        }
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                // poll() skips negative descriptors; the Pipe still closes the real one.
                fds[i].fd = -1;
                --openPipes;
                continue;
            }
            // Past the cap the bytes are drained and dropped.
            const size_t room = outputCap > sinks[i]->size() ? outputCap - sinks[i]->size() : 0;
            // With a cap of 5000 and 4096 bytes held, the next 4096 read add only 904. Reading
            // goes on so that the tool never stalls on a full pipe.
            sinks[i]->append(buffer, std::min(room, size_t(got)));
        }
    }
    int status = 0;
    // A tool may close its pipes and still run: wait for its exit up to the deadline too.
    while (!outcome.timedOut) {
        // With a deadline this only looks, about every 5 ms; without one it sleeps until the exit.
        const pid_t done = ::waitpid(pid, &status, deadline ? WNOHANG : 0);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return outcome;
        if (done == 0) {
            if (std::chrono::steady_clock::now() >= end) {
                outcome.timedOut = true;
                break;
            }
            ::usleep(5000);
        }
    }
    // The negative pid ends the whole group. The wait after it reaps the tool, so no zombie
    // remains.
    if (outcome.timedOut) {
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // A tool ended by a signal has no exit code, so exitStatus is left unset here.
    if (!outcome.timedOut && WIFEXITED(status)) outcome.exitStatus = WEXITSTATUS(status);
    return outcome;
}

} // namespace loftsound
