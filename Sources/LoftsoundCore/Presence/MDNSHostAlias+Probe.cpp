#include "LoftsoundCore/Presence/MDNSHostAlias.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>

namespace loftsound {

namespace {

// What the answer handler and the waiting caller share for one probe.
struct ProbeAnswers {
    std::mutex lock;
    std::condition_variable changed;
    bool fromAnotherDevice = false;
};

// The longest wait a probe takes (about 24.8 days); longer time-outs are cut to it.
constexpr double longestProbeSeconds = 2147483.647;

} // namespace

bool MDNSHostAlias::isTakenByAnotherDevice(std::string_view label, double timeout) {
    return isTakenByAnotherDevice(label, timeout, PresenceSystem::live());
}

bool MDNSHostAlias::isTakenByAnotherDevice(std::string_view label, double timeout,
                                           const PresenceSystem& system) {
    // A time-out of 0 or less (or not a number) has nothing to wait for: no query is sent.
    if (!(timeout > 0)) return false;
    timeout = std::min(timeout, longestProbeSeconds);

    std::set<std::string> ownIPs;
    for (const auto& address : system.localAddresses())
        ownIPs.insert(address.ip);

    int error = 0;
    auto client = system.makeClient(nullptr, error);
    if (!client) return false;

    auto answers = std::make_shared<ProbeAnswers>();
    auto query = client->queryAddresses(
        std::string(label) + ".local",
        [answers, ownIPs](const std::string& ip) {
            if (ownIPs.count(ip)) return; // this machine's own records (its own alias, for one)
            std::lock_guard hold(answers->lock);
            answers->fromAnotherDevice = true;
            answers->changed.notify_all();
        },
        error);
    if (!query) return false;

    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(timeout));
    bool taken;
    {
        std::unique_lock hold(answers->lock);
        answers->changed.wait_until(hold, deadline, [&] { return answers->fromAnotherDevice; });
        taken = answers->fromAnotherDevice;
    }
    query.reset(); // before its client
    client.reset();
    return taken;
}

} // namespace loftsound
