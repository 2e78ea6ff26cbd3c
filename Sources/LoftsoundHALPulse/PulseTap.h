#pragma once

#include "LoftsoundHALPulse/PulseTypes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace loftsound {

class PulseContext;

// A process tap with its private aggregate device, PulseAudio style: either the whole machine (the
// default sink's monitor, re-aimed when the default sink changes) or chosen processes (one
// monitor stream per playback stream of those processes; streams they open later join while the
// tap lives). Every stream delivers 48 kHz stereo float into a ring of its own; read() mixes the
// rings on the caller's clock, so the tap's audio runs on the aggregate device's own clock.
//
// A muted app tap moves the processes' playback streams to a private null sink (muting a stream
// would also silence its monitor) and moves them back when the tap stops. The moves are written
// to `muteRecordPath` first, so that restoreMutedInputs() can put them back at the next start
// when the program died with the tap running.
class PulseTap : public std::enable_shared_from_this<PulseTap> {
public:
    enum class Kind {
        wholeMachine, // the default sink's monitor, following the default sink
        apps,         // the playback streams of `pids`
        device,       // one source by name (`device`), as an ordinary input
    };
    struct Options {
        Kind kind = Kind::wholeMachine;
        std::vector<int32_t> pids;  // app taps: the processes to capture
        std::string device;         // Kind::device: the source's name
        bool muted = false;         // app taps: silence the processes while they are captured
        std::string muteRecordPath; // empty = defaultMuteRecordPath()
    };
    using IOHandler = std::function<void(const float* frames, size_t count)>;

    static constexpr size_t maxStreams = 32;

    // nullptr when the server is gone, the private null sink of a muted tap cannot be made, or the
    // first stream (whole machine, device) cannot be opened. An app tap may start with no stream.
    static std::shared_ptr<PulseTap> start(const std::shared_ptr<PulseContext>& context,
                                           const Options& options);
    ~PulseTap();

    // Real-time safe: fills `count` interleaved stereo frames with the mix of every stream's
    // waiting frames, silence where none wait.
    void read(float* out, size_t count);

    // Optional clock of our own for callers without one: a thread that reads `bufferFrames` every
    // bufferFrames / 48000 s (absolute deadlines) and hands them to `handler`.
    // Only one clock at a time; false when one runs already.
    bool startClock(size_t bufferFrames, IOHandler handler);
    // Ends the clock; no handler call runs once it returned. Not from the handler itself.
    void stopClock();
    // Ends the clock, the streams and, for a muted tap, moves the streams back. Safe to call twice;
    // not from the clock's own handler.
    void stop();

    // Monitor streams currently open (for diagnostics and tests).
    size_t streamCount() const;
    // Blocks until pending re-aims ran (tests use it after changing the server).
    void settle();

    // Where muted taps record their moves: $XDG_RUNTIME_DIR/loftsound/muted-inputs.json, else a
    // folder in /tmp named after the user id.
    static std::string defaultMuteRecordPath();
    // Moves back the streams a dead run left on its private null sinks and unloads them.
    static void restoreMutedInputs(const std::shared_ptr<PulseContext>& context,
                                   const std::string& recordPath);

    struct Impl;

private:
    PulseTap();
    std::unique_ptr<Impl> impl_;
};

} // namespace loftsound
