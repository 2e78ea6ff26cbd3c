#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace loftsound {

// One peer label with its smallest last round-trip time (the server's ping table).
struct RuntimePing {
    std::string label;
    std::optional<double> rttMs;
};

// One statistics snapshot of a running engine. The figures from `ioCallbacks` to `dropped` cover
// the time since the same reader's previous snapshot.
struct RuntimeStats {
    int64_t listeners = 0;      // PCM listeners
    int64_t aacListeners = 0;   // HTTP AAC streams
    int64_t talkListeners = 0;  // talk listeners
    int64_t videoListeners = 0; // video viewers
    uint64_t ioCallbacks = 0;
    double ioMaxGapMs = 0;
    uint64_t ioLateCallbacks = 0;
    float ioPeakLevel = 0;
    double senderMaxGapMs = 0;
    double senderPeakBurstMs = 0;
    double clientBacklogMs = 0;
    int64_t dropped = 0;
    std::vector<RuntimePing> pings;

    // Everyone who hears the sound; video viewers are not counted.
    int64_t totalListeners() const { return listeners + aacListeners + talkListeners; }
};

// The windowed figures as the sources hand them out: every source resets on reading, so one
// reading must be shared by every reader that wants a window of its own.
struct RuntimeStatsFigures {
    uint64_t ioCallbacks = 0;
    double ioMaxGapMs = 0;
    uint64_t ioLateCallbacks = 0;
    float ioPeakLevel = 0;
    double senderMaxGapMs = 0;
    int64_t senderPeakChunkBytes = 0;
    int64_t clientPeakPendingBytes = 0;
    int64_t dropped = 0;

    // Counts add up, peaks keep the larger.
    void fold(const RuntimeStatsFigures& other);
};

// Keeps one accumulation per reader. The sources reset whenever anyone reads them (the shell reads
// every 2 s for its models and every 5 s for its log line); folding every reading into every
// reader's window lets each reader see exactly the time since its own previous reading, and
// nothing is counted twice for one reader or lost for another.
class RuntimeStatsWindows {
public:
    using ReaderID = int;
    static constexpr ReaderID defaultReader = 0;

    // A new reader whose first window starts now.
    ReaderID addReader();
    // Folds `fresh` (just taken from the sources) into every window, then hands out and clears
    // `reader`'s window. An unknown reader gets a window of its own from now on.
    RuntimeStatsFigures take(ReaderID reader, const RuntimeStatsFigures& fresh);
    // Clears every window (a new run starts with no history).
    void clear();

private:
    std::mutex lock_;
    std::map<ReaderID, RuntimeStatsFigures> windows_{{defaultReader, {}}};
    ReaderID nextReader_ = defaultReader + 1;
};

} // namespace loftsound
