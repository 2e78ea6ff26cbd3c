// "app.log" lines per second from 8 threads. Baseline, in the same run: a plain loop of write(2)
// calls on one shared O_APPEND descriptor (the fastest way to append whole lines). Measured against
// it: the application log's kept-open file (a stat of the path before each line, so a removed or
// rotated file is made again), the same file opened and closed for every line (the way the log
// worked before), and the whole AppLog::info path (time stamp, escaping, journal, file).

#include "LoftsoundMacKit/App/AppLog.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace loftsound;

namespace {

constexpr int threads = 8;
constexpr int linesPerThread = 20000;

// Lines per second of `writeLine` called from 8 threads at once; the file is removed afterwards.
double linesPerSecond(const std::function<void(const std::string&)>& writeLine) {
    std::vector<std::thread> writers;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&, t] {
            const std::string line =
                "2026-01-01 12:00:00.000 [INFO] [server] 192.168.1.20:53122 GET /info -> 200 "
                "thread " +
                std::to_string(t) + "\n";
            for (int i = 0; i < linesPerThread; ++i)
                writeLine(line);
        });
    for (auto& writer : writers)
        writer.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return threads * linesPerThread / seconds;
}

} // namespace

int main() {
    char pattern[] = "/tmp/loftsound-log-bench-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(pattern);
    ::setenv("XDG_STATE_HOME", folder.c_str(), 1);
    const auto path = folder / "bench.log";

    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    const double plain = linesPerSecond([fd](const std::string& line) {
        [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
    });
    ::close(fd);
    std::filesystem::remove(path);

    AppendFile file(path);
    const double keptOpen = linesPerSecond([&file](const std::string& line) { file.append(line); });
    std::filesystem::remove(path);

    std::mutex lock;
    const double reopened = linesPerSecond([&](const std::string& line) {
        std::lock_guard guard(lock);
        const int each = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        [[maybe_unused]] ssize_t n = ::write(each, line.data(), line.size());
        ::close(each);
    });
    std::filesystem::remove(path);

    const double whole = linesPerSecond([](const std::string& line) { AppLog::info(line.substr(31)); });

    std::printf("app.log, %d threads x %d lines\n", threads, linesPerThread);
    std::printf("  baseline plain O_APPEND write loop : %10.0f lines/s\n", plain);
    std::printf("  AppendFile (kept open, checked)    : %10.0f lines/s  ratio %.2f of baseline\n", keptOpen,
                keptOpen / plain);
    std::printf("  open + append + close per line     : %10.0f lines/s  ratio %.2f of baseline\n", reopened,
                reopened / plain);
    std::printf("  AppLog::info (format, journal, file): %9.0f lines/s  ratio %.2f of baseline\n", whole,
                whole / plain);
    std::filesystem::remove_all(folder);
    return 0;
}
