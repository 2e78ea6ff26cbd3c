#pragma once

#include "LoftsoundHAL/AudioBackend.h"

#include <map>
#include <mutex>

namespace loftsound {

// A backend held entirely in memory, for tests: the test fills in devices, defaults and processes,
// may make tap creation fail, sees the taps and streams made, and pushes input by hand with
// deliver(), which runs the stream callbacks on the calling thread.
class FakeAudioBackend : public AudioBackend {
public:
    struct Stream {
        BackendSource source;
        UInt32 bufferFrames = 0;
        BackendInputCallback callback;
    };

    void setDevices(std::vector<BackendDevice> devices);
    void setDefaultInputUID(std::optional<std::string> uid);
    void setDefaultOutputUID(std::optional<std::string> uid);
    void setProcesses(std::vector<BackendProcess> processes);
    // The next createTap / startInput calls answer this status (0: succeed).
    void setCreateTapStatus(OSStatus status);
    void setStartInputStatus(OSStatus status);

    std::map<uint64_t, BackendTapDescription> taps() const;
    std::map<uint64_t, Stream> streams() const;

    // Runs the callback of every running stream of the source; returns how many ran.
    int deliver(const BackendSource& source, const float* interleaved, UInt32 frames, UInt32 channels,
                UInt64 hostTime);
    // The same for the stream of a tap, whatever it is.
    int deliverToTap(uint64_t tap, const float* interleaved, UInt32 frames, UInt32 channels, UInt64 hostTime);

    std::vector<BackendDevice> devices() override;
    std::optional<std::string> defaultInputUID() override;
    std::optional<std::string> defaultOutputUID() override;
    std::vector<BackendProcess> processes() override;
    OSStatus createTap(const BackendTapDescription& description, uint64_t& outTap) override;
    void destroyTap(uint64_t tap) override;
    OSStatus startInput(const BackendSource& source, UInt32 bufferFrames, BackendInputCallback callback,
                        uint64_t& outStream) override;
    void stopInput(uint64_t stream) override;

private:
    // Held while callbacks run, so that stopInput waits for a delivery in flight.
    mutable std::recursive_mutex mutex_;
    std::vector<BackendDevice> devices_;
    std::optional<std::string> defaultInput_;
    std::optional<std::string> defaultOutput_;
    std::vector<BackendProcess> processes_;
    OSStatus createTapStatus_ = 0;
    OSStatus startInputStatus_ = 0;
    uint64_t nextHandle_ = 1;
    std::map<uint64_t, BackendTapDescription> taps_;
    std::map<uint64_t, Stream> streams_;
};

} // namespace loftsound
