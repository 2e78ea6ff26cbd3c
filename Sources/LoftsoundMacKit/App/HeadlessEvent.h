#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace loftsound {

class GalaStore;

// The event edition without a display, where no event model exists: on the shell's refresh tick it
// does what the model does on its ticks, and prints to the organiser what the settings window would
// show. It rereads "gala.json" when the file changes, checks the answers folder at the first tick
// and republishes every form when it can be written, and while the folder or publishing has a
// problem checks and republishes again every `retryInterval`. Each problem of the store (the configuration,
// keeping answers, publishing them) is printed when it appears or changes, and its end once it clears. Main
// thread only (the tick's file work is small and nothing else waits on it there).
class HeadlessEvent {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Printer = std::function<void(const std::string& line)>;

    HeadlessEvent(std::shared_ptr<GalaStore> store, Printer print, Clock clock = {});

    void tick();

    static constexpr std::chrono::seconds retryInterval{5};

private:
    void report(const std::string& topic, const std::optional<std::string>& problem);

    std::shared_ptr<GalaStore> store_;
    Printer print_;
    Clock clock_;
    bool checked_ = false;
    std::chrono::steady_clock::time_point lastCheck_{};
    std::optional<std::string> folderProblem_;
    // The problem last printed per topic.
    std::map<std::string, std::string> printed_;
};

// The shell's: lines on standard output (where the organiser reads the pairing block) and in the
// application log.
std::unique_ptr<HeadlessEvent> makeHeadlessEvent(std::shared_ptr<GalaStore> store);

} // namespace loftsound
