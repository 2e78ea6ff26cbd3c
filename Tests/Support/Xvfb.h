#pragma once

// A private X server (Xvfb) for tests and benchmarks, and the small child-process plumbing it
// needs. Everything started here is stopped by its process id.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace loftsound::test {

// Reads one line from fd, waiting at most `deadline`; empty when none came.
inline std::string readLine(int fd, std::chrono::milliseconds deadline) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + deadline;
    char ch = 0;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (poll(&p, 1, int(std::max<int64_t>(1, left.count()))) <= 0) continue;
        if (read(fd, &ch, 1) != 1) break;
        if (ch == '\n') return line;
        line += ch;
    }
    return {};
}

// A child with its standard input and output on pipes, ended with SIGTERM by its pid.
class Child {
public:
    // withFd3: the child also gets descriptor 3, the write end of a pipe whose read end is fd3().
    Child(const std::vector<std::string>& args, bool withFd3 = false) {
        int in[2], out[2], three[2] = {-1, -1};
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || (withFd3 && pipe2(three, O_CLOEXEC)))
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (withFd3) posix_spawn_file_actions_adddup2(&actions, three[1], 3);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        if (withFd3) close(three[1]);
        input_ = in[1];
        output_ = out[0];
        fd3_ = three[0];
        if (rc != 0) throw std::runtime_error("could not start " + args[0]);
    }
    ~Child() {
        close(input_);
        close(output_);
        if (fd3_ >= 0) close(fd3_);
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Sends one command line and returns the answer line (empty when none came in time).
    std::string ask(const std::string& command) {
        const std::string line = command + "\n";
        if (write(input_, line.data(), line.size()) != ssize_t(line.size())) return {};
        return readLine(output_, std::chrono::seconds(20));
    }
    int fd3() const { return fd3_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
    int input_ = -1, output_ = -1, fd3_ = -1;
};

// Xvfb on a display number it picks itself (-displayfd), so parallel runs never collide.
class Xvfb {
public:
    Xvfb(int width, int height)
        : child_({"Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0",
                  std::to_string(width) + "x" + std::to_string(height) + "x24"},
                 true) {
        const std::string number = readLine(child_.fd3(), std::chrono::seconds(30));
        if (number.empty()) throw std::runtime_error("Xvfb did not start");
        display_ = ":" + number;
    }
    const std::string& display() const { return display_; }

private:
    Child child_;
    std::string display_;
};

} // namespace loftsound::test
