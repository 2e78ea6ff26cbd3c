#pragma once

#include <chrono>
#include <thread>

namespace loftsound::test {

// Polls `condition` until it holds or the deadline passes; true when it came. Tests wait on
// conditions, never a fixed sleep, with deadlines generous enough for a loaded 2-core machine.
// `poll` is the pause between looks (longer where a look is costly, e.g. runs a command).
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds deadline = std::chrono::seconds(30),
                std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return condition();
        std::this_thread::sleep_for(poll);
    }
    return true;
}

} // namespace loftsound::test
