#pragma once

#include "LoftsoundMacKit/App/AppLog.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace loftsound::test {

// Gives this test process a state folder of its own before anything logs, so "app.log" lands in a
// fresh temporary folder (each ctest case is a process of its own). A death test's child process
// keeps its parent's folder.
// Without a runtime folder of the session, Qt makes one in the system's temporary folder and leaves
// it there: the test's own goes inside the state folder.
inline void privateRuntimeFolder(const std::filesystem::path& stateHome) {
    if (const char* session = std::getenv("XDG_RUNTIME_DIR"); session && *session) return;
    const auto run = stateHome / "run";
    ::mkdir(run.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
}

inline std::filesystem::path privateStateHome() {
    static const std::filesystem::path folder = [] {
        if (const char* inherited = std::getenv("LOFTSOUND_TEST_STATE_HOME")) {
            ::setenv("XDG_STATE_HOME", inherited, 1);
            privateRuntimeFolder(inherited);
            return std::filesystem::path(inherited);
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "loftsound-app-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return std::filesystem::path();
        ::setenv("XDG_STATE_HOME", pattern.c_str(), 1);
        ::setenv("LOFTSOUND_TEST_STATE_HOME", pattern.c_str(), 1);
        privateRuntimeFolder(pattern);
        // Removed at exit by the process that made it (not by a death test's child).
        static const pid_t owner = ::getpid();
        static const std::string made = pattern;
        std::atexit([] {
            std::error_code ignored;
            if (::getpid() == owner) std::filesystem::remove_all(made, ignored);
        });
        return std::filesystem::path(pattern);
    }();
    return folder;
}

// Set up before main runs, in every test program that includes this header.
inline const std::filesystem::path stateHome = privateStateHome();

inline std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

// The application log's lines written since `from` lines were there.
inline std::vector<std::string> logLinesSince(size_t from) {
    auto lines = readLines(AppLog::fileURL());
    return from < lines.size() ? std::vector<std::string>(lines.begin() + long(from), lines.end())
                               : std::vector<std::string>{};
}

inline size_t logLineCount() {
    return readLines(AppLog::fileURL()).size();
}

// The message part of a file line ("<date> <time> [LEVEL] message").
inline std::string messageOf(const std::string& line) {
    const size_t close = line.find("] ");
    return close == std::string::npos ? std::string() : line.substr(close + 2);
}

} // namespace loftsound::test
