#pragma once

#include "LoftsoundHALPulse/PulseTypes.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace loftsound {

class PulseRecordStream;
class PulsePlaybackStream;

// One connection to the PulseAudio server (or pipewire-pulse) on a threaded main loop of its own.
// Queries block the caller until the answer comes or a deadline passes; they must not be called
// from a stream or event callback (those run on the main loop thread) and return nothing there.
// The server is never spawned: without one, connect() gives up after its deadline.
class PulseContext : public std::enable_shared_from_this<PulseContext> {
public:
    struct Options {
        std::string applicationName = "Loftsound";
        std::chrono::milliseconds connectTimeout{1000};
        std::chrono::milliseconds operationTimeout{2000};
    };
    using EventHandler = std::function<void(const PulseEvent&)>;

    // nullptr when no server accepts the connection before the deadline.
    static std::shared_ptr<PulseContext> connect(const Options& options);
    static std::shared_ptr<PulseContext> connect() { return connect(Options{}); }
    ~PulseContext();
    PulseContext(const PulseContext&) = delete;
    PulseContext& operator=(const PulseContext&) = delete;

    // False once the server went away; every query then answers empty.
    bool isConnected() const;

    std::optional<PulseServerInfo> serverInfo();
    std::vector<PulseDevice> sinks();
    std::vector<PulseDevice> sources();
    std::vector<PulseSinkInput> sinkInputs();
    std::optional<PulseDevice> sinkByName(const std::string& name);

    bool moveSinkInput(uint32_t input, const std::string& sinkName);
    // Returns the module index.
    std::optional<uint32_t> loadModule(const std::string& name, const std::string& arguments);
    bool unloadModule(uint32_t index);

    // Blocks until `condition()` holds: asks it now and again after every change the server
    // announces, until the deadline or the connection's end; returns its last answer. For what the
    // server does after it answered a request (PipeWire relinks moved streams and removes unloaded
    // modules a moment later). Not from the main loop thread.
    bool waitForChange(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

    // Handlers run on the main loop thread, and never after removeEventHandler returned.
    uint64_t addEventHandler(EventHandler handler);
    void removeEventHandler(uint64_t token);

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    PulseContext();
    std::unique_ptr<Impl> impl_;
};

} // namespace loftsound
