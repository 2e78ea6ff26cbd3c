#include "LoftsoundCore/Security/CertStore.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace loftsound {

namespace {

// Owns a posix_spawn file-actions object for the length of one start.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// Starts `tool` with `arguments` (argv[0] is the path) and the process's own environment and working
// folder; standard output and error go to `outputFd` (both), or to the null device when it is -1.
// Standard input is the null device, so a tool that asks for something gets end of file instead of
// waiting forever. Returns the child's pid; throws std::system_error when it cannot start.
pid_t spawn(const std::filesystem::path& tool, const std::vector<std::string>& arguments, int outputFd) {
    FileActions files;
    posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (outputFd >= 0) {
        posix_spawn_file_actions_adddup2(&files.actions, outputFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&files.actions, outputFd, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&files.actions, STDOUT_FILENO, STDERR_FILENO);
    }
    // The tool gets nothing else of ours: an inherited listening socket would keep a port bound
    // for as long as the tool runs.
    posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1);
    std::vector<char*> argv;
    std::string path = tool.string();
    argv.push_back(path.data());
    std::vector<std::string> copies(arguments);
    for (auto& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int error = posix_spawn(&pid, path.c_str(), &files.actions, nullptr, argv.data(), environ);
    if (error != 0) throw std::system_error(error, std::generic_category(), "start " + path);
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

bool isValidUTF8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t codePoint = 0;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if ((byte & 0xE0) == 0xC0) {
            extra = 1;
            codePoint = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            extra = 2;
            codePoint = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            extra = 3;
            codePoint = byte & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false; // cut short
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            codePoint = codePoint << 6 | (next & 0x3F);
        }
        const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (codePoint < minimum[extra] || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

} // namespace

std::vector<std::filesystem::path> CertStore::defaultOpensslCandidates() {
    return {"/opt/homebrew/bin/openssl", "/usr/local/bin/openssl", "/usr/bin/openssl"};
}

std::optional<std::filesystem::path> CertStore::opensslPath() const {
    for (const auto& candidate : opensslCandidates_) {
        struct stat info {};
        if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (::access(candidate.c_str(), X_OK) != 0) continue;
        try {
            const int status = waitFor(spawn(candidate, {"version"}, -1));
            if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return candidate;
        } catch (const std::system_error&) {
            // A candidate that cannot start is skipped like one that fails.
        }
    }
    return std::nullopt;
}

std::string CertStore::run(const std::filesystem::path& tool, const std::vector<std::string>& arguments) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    pid_t pid = 0;
    try {
        pid = spawn(tool, arguments, pipeFds[1]);
    } catch (...) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        throw;
    }
    ::close(pipeFds[1]);
    // Read to the end before waiting: a tool that fills the pipe would otherwise never exit.
    std::string output;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    const int status = waitFor(pid);
    if (!isValidUTF8(output)) output.clear();
    if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
    throw CertError::commandFailed(arguments.empty() ? tool.string() : arguments.front(), output);
}

} // namespace loftsound
