#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace loftsound {

// What the engine captures; kept in the runtime's options.
struct CaptureSource {
    enum class Kind {
        wholeMachine, // everything the machine plays except this application (the default)
        testTone,     // the test sweep of TestToneFeed
        silence,      // nothing is captured
        apps,         // the listed process objects only
    };
    Kind kind = Kind::wholeMachine;
    std::vector<uint32_t> processes; // for apps only

    static CaptureSource wholeMachine() { return {Kind::wholeMachine, {}}; }
    static CaptureSource testTone() { return {Kind::testTone, {}}; }
    static CaptureSource silence() { return {Kind::silence, {}}; }
    static CaptureSource apps(std::vector<uint32_t> list) { return {Kind::apps, std::move(list)}; }

    bool operator==(const CaptureSource&) const = default;
    // Whole machine and apps read a live device and get the health watchdog.
    bool needsLiveDevice() const { return kind == Kind::wholeMachine || kind == Kind::apps; }
    // "wholeMac", "testTone", "silence" or "apps([412, 418])"; written into the shell's log.
    std::string description() const;
};

class CaptureError : public std::runtime_error {
public:
    enum class Kind { processTapsUnavailable };
    explicit CaptureError(Kind kind);
    Kind kind() const { return kind_; }
    bool operator==(const CaptureError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

} // namespace loftsound
