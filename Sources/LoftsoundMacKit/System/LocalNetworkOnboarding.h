#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace loftsound {

// After a successful engine start: one HTTP request to the engine's own "/health" on its local
// address, a self-check whose answer lands in the log. Linux asks no permission for the local
// network, so no explanation is shown; the once-per-user flag is still kept (set on the first run).
namespace LocalNetworkOnboarding {

// The per-user flag "LocalNetworkOnboardingExplained".
struct Flag {
    std::function<bool()> isSet;
    std::function<void()> set;
};

// Sets the flag when it is not set, then probes. Any thread; returns once the request is on its way
// (its answer is logged from a thread of its own).
void run(const std::string& host, uint16_t port, const Flag& explained);

// "http://<host>:<port>/health" (an IPv6 literal in brackets); absent when the host is no name or
// address (blanks, slashes, '@', control characters ...).
std::optional<std::string> healthAddress(const std::string& host, uint16_t port);

// Sends the request (3 s time-out) and logs "local-network onboarding: probing <address>", then
// "… probe succeeded, status <status>" or "… probe finished with error (expected if not yet
// permitted): <error>". A host that yields no address is skipped without a line. `finished`, when
// given, runs after the answer's line (tests).
void probe(const std::string& host, uint16_t port, std::function<void()> finished = nullptr);

} // namespace LocalNetworkOnboarding

} // namespace loftsound
