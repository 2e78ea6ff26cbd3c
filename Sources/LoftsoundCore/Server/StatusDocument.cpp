/*
 * Turns the status fields into one JSON object. Optional values are left out when absent, not
 * written as null, so a reader must test for each key. The address part works from the peer label:
 * it yields the client's IPv4 address if there is one, then picks which local address to show.
 */
#include "LoftsoundCore/Server/StatusDocument.h"

#include "LoftsoundCore/Network/NetInfo.h"

#include <arpa/inet.h>

namespace loftsound {

namespace {

bool isDottedIPv4(const std::string& text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

} // namespace

nlohmann::json StatusDocument::json() const {
    nlohmann::json document = nlohmann::json::object();
    document["ok"] = true;
    document["listeners"] = listeners;
    document["build"] = build;
    if (syncDelayMs) {
        // A whole number of milliseconds is written as an integer, as the pages compare it with theirs.
        nlohmann::json delay = *syncDelayMs;
        // 250.0 survives the round trip through int64_t and is written as 250; 250.5 does not and
        // stays a floating-point number.
        if (*syncDelayMs == static_cast<double>(static_cast<int64_t>(*syncDelayMs)))
            delay = static_cast<int64_t>(*syncDelayMs);
        document["sync"] = {{"delayMs", delay}, {"enabled", true}};
    } else if (lowDataMode) {
        document["lowData"] = true;
    }
    if (galaRevision) document["gala"] = *galaRevision;
    if (computerName) document["mac"] = *computerName;

    std::string clientIP = peer;
    if (clientIP.rfind("::ffff:", 0) == 0) clientIP.erase(0, 7);
    const bool hasClientIP = isDottedIPv4(clientIP) && clientIP.rfind("127.", 0) != 0;
    if (hasClientIP) document["clientIP"] = clientIP;

    if (!localAddresses.empty()) {
        const std::optional<LocalAddress> sharing = NetInfo::address(peer, localAddresses);
        const LocalAddress& shown = sharing ? *sharing : localAddresses.front();
        document["macIP"] = shown.ip;
        document["prefix"] = shown.prefixLength;
        if (sharing) {
            document["sameNetwork"] = true;
        } else if (hasClientIP) {
            // Without a match, false is written only for a non-loopback IPv4 client; for other
            // peers the key is left out, meaning unknown.
            document["sameNetwork"] = false;
        }
    }
    return document;
}

} // namespace loftsound
