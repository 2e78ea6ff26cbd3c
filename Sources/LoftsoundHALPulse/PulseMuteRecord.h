#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace loftsound {

// The file that remembers which playback streams a muted tap moved to its private null sink and
// where they came from, so that a later run can put them back when this one died. Every change
// rewrites the file atomically; access within the process is serialised.
class PulseMuteRecord {
public:
    struct MuteSink {
        uint32_t module = 0;
        std::map<uint32_t, std::string> inputs; // stream index -> the sink it came from
    };
    using Sinks = std::map<std::string, MuteSink>;

    explicit PulseMuteRecord(std::string path) : path_(std::move(path)) {}

    void addSink(const std::string& sink, uint32_t module);
    void addInput(const std::string& sink, uint32_t input, const std::string& originalSink);
    void removeInput(const std::string& sink, uint32_t input);
    void removeSink(const std::string& sink);
    // An unreadable or malformed file reads as empty.
    Sinks load() const;

private:
    template <class Change> void update(Change change);
    void save(const Sinks& sinks) const;
    std::string path_;
};

} // namespace loftsound
