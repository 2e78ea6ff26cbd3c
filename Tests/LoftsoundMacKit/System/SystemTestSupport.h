#pragma once

#include "LoftsoundMacKit/App/AppTestSupport.h"
#include "LoftsoundMacKit/System/SystemHelpers.h"
#include "Support/Eventually.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

namespace loftsound::test {

// A temporary folder with a "bin" folder of fake tools that is the whole PATH while it lives, so a
// test never reaches the machine's pkexec, firewall-cmd or ufw.
class FakeTools {
public:
    FakeTools() {
        std::string pattern = (std::filesystem::temp_directory_path() / "loftsound-system-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        std::filesystem::create_directories(bin());
        if (const char* path = std::getenv("PATH")) savedPath_ = path;
        ::setenv("PATH", bin().c_str(), 1);
    }
    ~FakeTools() {
        ::setenv("PATH", savedPath_.c_str(), 1);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path bin() const { return root_ / "bin"; }

    // A /bin/sh script named `name` in bin; an empty body removes it.
    void tool(const std::string& name, const std::string& body) const {
        const auto path = bin() / name;
        std::filesystem::remove(path);
        if (body.empty()) return;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms(0755));
    }

private:
    std::filesystem::path root_;
    std::string savedPath_;
};

// The test's stand-in for the main thread: tasks posted to it run when the test drains it.
class MainQueue {
public:
    MainPoster poster() {
        return [this](std::function<void()> task) {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
            ready_.notify_all();
        };
    }
    // Runs posted tasks on this thread until `condition` holds (false at the deadline).
    template <class Condition>
    bool runUntil(Condition condition, std::chrono::seconds deadline = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!condition()) {
            std::unique_lock lock(mutex_);
            if (!ready_.wait_until(lock, end, [&] { return !tasks_.empty(); })) return condition();
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
};

inline bool containsLine(const std::vector<std::string>& lines, const std::string& message) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return messageOf(line) == message; });
}

inline bool hasError(const std::vector<std::string>& lines) {
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& line) { return line.find(" [ERROR] ") != std::string::npos; });
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline unsigned modeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

inline std::string helperPath(const char* name) {
    return std::string(LOFTSOUND_SOURCE_DIR) + "/Sources/LoftsoundMacKit/System/Helpers/" + name;
}

} // namespace loftsound::test
