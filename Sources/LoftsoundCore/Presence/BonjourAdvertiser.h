#pragma once

#include "LoftsoundCore/Presence/MDNSClient.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace loftsound {

class SerialQueue;

// Owns the one service registration that makes the server findable: "_loftsound._tcp" on every
// interface, with a TXT record that names the host links should use. Registration happens on the
// advertiser's queue ("loftsound.bonjour"); failures are dropped (the service is then simply not
// advertised). When another device already uses the instance name, the next free alternative
// ("Name #2", ...) is taken.
class BonjourAdvertiser {
public:
    static constexpr const char* serviceType = "_loftsound._tcp";

    BonjourAdvertiser();
    explicit BonjourAdvertiser(MDNSClientFactory makeClient);
    // Withdraws the registration (stop).
    ~BonjourAdvertiser();
    BonjourAdvertiser(const BonjourAdvertiser&) = delete;
    BonjourAdvertiser& operator=(const BonjourAdvertiser&) = delete;

    // Asynchronously on the queue: replaces any registration with one for `name` on `port`, whose
    // TXT record carries "host=<host>".
    void start(const std::string& name, std::uint16_t port, const std::string& host);
    // Synchronously on the queue: withdraws the registration. Not to be called from the queue.
    void stop();

    // The instance name currently registered (after any renaming); empty when none is.
    std::string registeredName() const;

    // The TXT strings for `host`: "host=<host>", left out when the pair does not fit the 255 bytes
    // of one TXT string.
    static std::vector<std::string> txtRecord(const std::string& host);

    struct Impl;

private:
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<Impl> impl_;
};

} // namespace loftsound
