#pragma once

#include "LoftsoundCore/Presence/MDNSClient.h"
#include "LoftsoundCore/Presence/PresenceSystem.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace loftsound {

class SerialQueue;

// A ".local" name of the user's choice for this computer, independent of its own host name: one A
// record per LAN IPv4 address, each on its own interface, kept in step with the address list and
// withdrawn together. Single-use: start once, stop once (presence makes a new alias per start).
//
// Everything runs on the alias's own queue ("loftsound.mdns"); `status` and `stop` hop onto it
// synchronously and must not be called from it.
class MDNSHostAlias {
public:
    struct Status {
        enum class Kind { failed, starting, active, conflict };
        Kind kind = Kind::starting;
        std::int32_t code = 0; // with `failed`: the daemon library's error code, or -1 for no daemon

        static Status failed(std::int32_t code) { return {Kind::failed, code}; }
        static Status starting() { return {Kind::starting, 0}; }
        static Status active() { return {Kind::active, 0}; }
        static Status conflict() { return {Kind::conflict, 0}; }
        bool operator==(const Status&) const = default;
    };

    // `label` becomes "<label>.local". Starts nothing.
    explicit MDNSHostAlias(const std::string& label);
    MDNSHostAlias(const std::string& label, PresenceSystem system);
    // Stops first.
    ~MDNSHostAlias();
    MDNSHostAlias(const MDNSHostAlias&) = delete;
    MDNSHostAlias& operator=(const MDNSHostAlias&) = delete;

    // Registers the records and starts the periodic address check, asynchronously on the queue.
    void start();
    // Cancels the check and withdraws the records; the status is left as it was.
    void stop();
    Status status() const;
    const std::string& hostName() const { return hostName_; }

    // 1 to 63 ASCII letters, digits or hyphens, no hyphen at either end.
    static bool isValidLabel(std::string_view label);

    // Whether a device other than this one answers for "<label>.local", asked by multicast for up to
    // `timeout` seconds. Blocks the caller; answers carrying one of this machine's own addresses do
    // not count; every doubtful case (no daemon, a query that cannot start, the time running out)
    // answers false.
    static bool isTakenByAnotherDevice(std::string_view label, double timeout);
    static bool isTakenByAnotherDevice(std::string_view label, double timeout, const PresenceSystem& system);

    // How one report of the daemon on the records changes the status; absent: it does not.
    static std::optional<Status> statusAfter(MDNSGroupState state, int error);

    struct Impl;

private:
    std::string hostName_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<Impl> impl_;
};

std::string toString(const MDNSHostAlias::Status& status);

} // namespace loftsound
