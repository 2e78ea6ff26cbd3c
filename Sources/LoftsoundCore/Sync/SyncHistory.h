#pragma once

#include "LoftsoundCore/Sync/SyncWire.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace loftsound {

// What a device that joins Broadcast mode late needs to start playing at once: the synced PCM and
// AAC frames of the last `keepAudioMs`, the video frames back to a usable keyframe and the newest
// reference PCM chunks. Frames are stored as given (finished WebSocket frames) and replayed
// unchanged. Every operation holds the history's own mutex for its list work only and calls out to
// nothing, so callers may hold their own locks around it. Any thread.
class SyncHistory {
public:
    static constexpr size_t maxReferenceChunks = 200;
    static constexpr size_t referencePacketChunks = 40;
    static constexpr size_t referencePacketBack = 100;
    // Video frames further back than this behind the newest are let go even when no newer keyframe
    // has come (an encoder that keys only on request would otherwise grow the list without end); it
    // covers the largest delay choice with the joiners' margins.
    static constexpr double maxVideoKeepMs = 70000;

    explicit SyncHistory(double keepAudioMs);
    SyncHistory(const SyncHistory&) = delete;
    SyncHistory& operator=(const SyncHistory&) = delete;

    // To the AAC list when `codec` is exactly "aac", else to the PCM list; then trims that list to
    // the frames at most `keepAudioMs` older than this one.
    void remember(const std::string& codec, double macMs, SyncBytes frame);
    // Keeps the newest 200 plain PCM chunks.
    void rememberReference(double macMs, SyncBytes pcm);
    // Appends and lets go of what lies before the newest keyframe at or before `keepFromMs`.
    void rememberVideo(double macMs, SyncBytes frame, bool isKey, double keepFromMs);

    // The frames from the first (oldest first) stamped at or after `fromMs` to the newest.
    std::vector<SyncBytes> backlog(const std::string& codec, double fromMs) const;
    // From the newest keyframe at or before `fromMs` (else the oldest keyframe) to the newest frame;
    // empty without a keyframe.
    std::vector<SyncBytes> videoBacklog(double fromMs) const;
    // The type-4 packet: up to 40 reference chunks starting 100 back from the newest; none when no
    // chunk is stored.
    std::optional<std::vector<uint8_t>> referencePacket() const;

    // Empties the PCM, AAC and video lists; the reference chunks stay.
    void clear();

    struct Counts {
        size_t pcm = 0, aac = 0, video = 0, reference = 0;
    };
    Counts counts() const;
    double keepAudioMs() const { return keepAudioMs_; }

private:
    struct Entry {
        double macMs;
        SyncBytes frame;
        bool isKey;
    };
    // A list with a note of whether its stamps never go down, so that the common trim and backlog
    // look only at the ends (stamps go down only after the time line jumps back).
    struct List {
        std::deque<Entry> entries;
        bool ordered = true;
        void append(Entry entry);
        void dropBefore(double cutoff);
    };
    static std::vector<SyncBytes> framesFrom(const std::deque<Entry>& entries, size_t first);

    const double keepAudioMs_;
    mutable std::mutex lock_;
    List pcm_, aac_;
    std::deque<Entry> video_;
    std::deque<Entry> reference_;
};

} // namespace loftsound
