#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace loftsound {

class PulseContext;

// Every stream we open is 48000 Hz, stereo, 32-bit float, whatever the device runs at: the
// server resamples, so the frames we hand on are always in the engine's rate.
namespace PulseFormat {
constexpr uint32_t sampleRate = 48000;
constexpr uint32_t channels = 2;
constexpr size_t bytesPerFrame = channels * sizeof(float);
} // namespace PulseFormat

// A capture stream from a source, or from one playback stream only (a per-input monitor).
// Its handlers run on the connection's main loop thread; they must only copy and return.
class PulseRecordStream {
public:
    struct Options {
        std::string name = "Loftsound capture";
        std::string device;                       // a source name; empty = the default source
        std::optional<uint32_t> monitorSinkInput; // record only this playback stream
        size_t fragmentFrames = 480;
        std::chrono::milliseconds timeout{5000};
    };
    using DataHandler = std::function<void(const float* frames, size_t count)>;
    // Also given the host time (host clock ticks) at which the first of the frames was captured:
    // now minus the stream's latency as the server reports it (interpolated between its reports).
    using TimedDataHandler = std::function<void(const float* frames, size_t count, uint64_t hostTime)>;
    using EndHandler = std::function<void()>;

    // nullptr when the stream could not be made or did not become ready before the time-out.
    static std::unique_ptr<PulseRecordStream> open(const std::shared_ptr<PulseContext>& context,
                                                   const Options& options, DataHandler onData,
                                                   EndHandler onEnd = {});
    // The same, with each delivery stamped with its capture time.
    static std::unique_ptr<PulseRecordStream> openTimed(const std::shared_ptr<PulseContext>& context,
                                                        const Options& options, TimedDataHandler onData,
                                                        EndHandler onEnd = {});
    ~PulseRecordStream();
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    // The source the server connected us to.
    const std::string& deviceName() const;
    // Safe to call twice; no handler runs after it returned.
    void close();

    struct Impl;

private:
    explicit PulseRecordStream(std::unique_ptr<Impl> impl);
    static std::unique_ptr<PulseRecordStream> open(const std::shared_ptr<PulseContext>& context,
                                                   const Options& options, std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A playback stream into a sink that pulls its frames from a handler whenever the server asks.
class PulsePlaybackStream {
public:
    struct Options {
        std::string name = "Loftsound playback";
        std::string device; // a sink name; empty = the default sink
        size_t latencyFrames = 4800;
        std::chrono::milliseconds timeout{5000};
        bool timed = false; // keep the server's timing up to date (latencyTicksInHandler)
    };
    // Fills exactly `count` frames (silence where nothing is waiting).
    using PullHandler = std::function<void(float* frames, size_t count)>;

    static std::unique_ptr<PulsePlaybackStream> open(const std::shared_ptr<PulseContext>& context,
                                                     const Options& options, PullHandler onPull);
    ~PulsePlaybackStream();
    PulsePlaybackStream(const PulsePlaybackStream&) = delete;
    PulsePlaybackStream& operator=(const PulsePlaybackStream&) = delete;

    // The index of our stream as the server lists it among the sink inputs.
    uint32_t sinkInputIndex() const;
    // From inside the pull handler: how long until the first frame it is filling now is heard, in
    // host clock ticks; none before the server reported its timing.
    std::optional<uint64_t> latencyTicksInHandler() const;
    void close();

    struct Impl;

private:
    explicit PulsePlaybackStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace loftsound
