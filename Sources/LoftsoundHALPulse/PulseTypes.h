#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace loftsound {

// What the server reports about itself; the defaults are followed through change events.
struct PulseServerInfo {
    std::string serverName;
    std::string serverVersion;
    std::string defaultSinkName;
    std::string defaultSourceName;
    uint32_t sampleRate = 0;
};

// A sink or a source. Monitors (the sources that mirror a sink) carry the sink's index.
struct PulseDevice {
    uint32_t index = 0;
    std::string name;
    std::string description;
    std::string monitorSourceName;         // sinks: the source that mirrors them
    std::optional<uint32_t> monitorOfSink; // sources: set on monitors
    std::optional<uint32_t> ownerModule;
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    bool isSink = false;
    std::string bus;         // "device.bus": pci, usb, bluetooth, ... (empty for virtual devices)
    std::string deviceClass; // "device.class": sound, abstract, monitor, ...
};

// A playback stream of some client. Indices are never reused for a new stream; the process id
// and binary come from the stream's properties, else from its client's; they may be absent.
struct PulseSinkInput {
    uint32_t index = 0;
    uint32_t sink = 0;
    std::optional<uint32_t> client;
    int32_t pid = 0; // 0 when unknown
    std::string binary;
    std::string applicationName;
    bool corked = false;
    bool muted = false;
};

// A change the server announced (on the server's event thread; handlers must not block).
struct PulseEvent {
    enum class Facility { sink, source, sinkInput, client, server, connection };
    enum class Kind { added, changed, removed };
    Facility facility = Facility::server;
    Kind kind = Kind::changed;
    uint32_t index = 0;
};

} // namespace loftsound
