#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace loftsound {

// What one run of a command-line tool gave back.
struct ChildOutcome {
    bool started = false;          // false: the program could not be started (`startError` says why)
    int startError = 0;            // errno of the failed start (ENOENT: no such program on PATH)
    bool timedOut = false;         // ended by us at the deadline
    std::optional<int> exitStatus; // absent when it ended by a signal (or was ended by us)
    std::string out;               // standard output, up to the cap
    std::string err;               // standard error, up to the cap

    // The last non-blank line of standard error, trimmed; else of standard output; else "" (for a
    // program that could not be started: "could not start <program>: <reason>").
    std::string lastMessageLine() const;
    std::string program;
};

// Runs a program (looked up on PATH when the name has no slash) with exactly these arguments,
// never through a shell, with standard input from /dev/null. Both output pipes are read as they
// fill, so a talkative tool cannot block on a full pipe. With a deadline, a tool still running
// then is killed (its whole process group, which it leads) and reaped. Blocks the calling thread:
// callers on the main thread hand it to another thread.
ChildOutcome runChild(const std::vector<std::string>& argv,
                      std::optional<std::chrono::milliseconds> deadline = std::nullopt,
                      size_t outputCap = 64 * 1024);

} // namespace loftsound
