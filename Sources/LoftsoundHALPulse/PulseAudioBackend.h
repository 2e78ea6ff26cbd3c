#pragma once

#include "LoftsoundHAL/AudioBackend.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace loftsound {

class PulseContext;

// The machine's sound system through PulseAudio (or pipewire-pulse), for the hardware layer:
// sinks and sources as devices (monitors and our own private devices hidden), the default sink
// and source followed through the server's change events, processes from the playback streams,
// process taps (PulseTap) whose input runs on a clock of their own, and device inputs delivered as
// the server hands them over, stamped with their capture time.
//
// Without a server every query answers empty and taps fail with kAudioHardwareNotRunningError; a
// connection is tried again at most every `retryInterval`, each try bounded by a short deadline,
// and never spawns a server.
class PulseAudioBackend : public AudioBackend {
public:
    struct Options {
        std::chrono::milliseconds connectTimeout{1000};
        std::chrono::milliseconds retryInterval{1000};
        std::string muteRecordPath; // empty: PulseTap::defaultMuteRecordPath()
    };
    enum class Change { devices, defaultOutput, defaultInput, processes };
    using ChangeHandler = std::function<void(Change)>;
    using ConnectionHandler = std::function<void(const std::shared_ptr<PulseContext>&)>;

    PulseAudioBackend();
    explicit PulseAudioBackend(Options options);
    ~PulseAudioBackend() override;

    // Whether a server is connected now (tries to connect when the retry interval allows).
    bool isAvailable();
    // The connection, for the virtual devices that share it; null without a server.
    std::shared_ptr<PulseContext> context();
    // Called on the backend's event queue after the server announced a change.
    void setChangeHandler(ChangeHandler handler);
    // Called on the backend's event queue with every new connection: the first one (at once when
    // there is one already) and each one after the server went away and came back. While any such
    // handler is registered and no server answers, the backend tries again every retry interval
    // by itself. No call runs after removeConnectionHandler returned (unless made from a handler).
    uint64_t addConnectionHandler(ConnectionHandler handler);
    void removeConnectionHandler(uint64_t token);

    std::vector<BackendDevice> devices() override;
    std::optional<std::string> defaultInputUID() override;
    std::optional<std::string> defaultOutputUID() override;
    std::vector<BackendProcess> processes() override;
    OSStatus createTap(const BackendTapDescription& description, uint64_t& outTap) override;
    void destroyTap(uint64_t tap) override;
    OSStatus startInput(const BackendSource& source, UInt32 bufferFrames, BackendInputCallback callback,
                        uint64_t& outStream) override;
    void stopInput(uint64_t stream) override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace loftsound
