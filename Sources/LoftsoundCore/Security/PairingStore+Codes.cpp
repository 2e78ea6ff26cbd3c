/*
 * Hands out a short-lived pairing code and link token, and trades a right code for a credential.
 * `submitCode` first refuses a peer that is locked out, then compares against a snapshot of the
 * code, updates that peer's failures, and finally charges a wrong guess to the code itself.
 * `codeLock_` guards the code, token, expiry, generation and guess count, while `rateLimitLock_`
 * guards the failure tables. The two are never held together here, so they cannot deadlock against
 * each other.
 */
#include "LoftsoundCore/Security/PairingStore.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <arpa/inet.h>

namespace loftsound {

namespace {

std::chrono::system_clock::duration seconds(double value) {
    return std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(value));
}

double secondsBetween(PairingStore::TimePoint from, PairingStore::TimePoint to) {
    return std::chrono::duration<double>(to - from).count();
}

} // namespace

// The caller holds `codeLock_`. An expiry of TimePoint::min() makes the test below fail, which is
// how `renewCode` and `chargeWrongGuess` force a new code.
void PairingStore::rotateIfExpired() {
    const TimePoint time = now();
    if (activeCode_ && time < codeExpiry_) return;
    // Code and token always change together, so a renewed code also retires old pairing links.
    activeCode_ = randomCode();
    activeLinkToken_ = randomToken();
    codeExpiry_ = time + seconds(codeLifetime);
    ++codeGeneration_;
    wrongGuesses_ = 0;
}

PairingStore::Code PairingStore::currentCode() {
    std::lock_guard lock(codeLock_);
    rotateIfExpired();
    // `rotateIfExpired` always leaves a code set, so the dereference is valid.
    return {*activeCode_, codeExpiry_};
}

std::string PairingStore::currentLinkToken() {
    std::lock_guard lock(codeLock_);
    rotateIfExpired();
    return activeLinkToken_;
}

PairingStore::Code PairingStore::renewCode() {
    {
        std::lock_guard lock(codeLock_);
        codeExpiry_ = TimePoint::min();
    }
    // If another thread rotates the code between the two locks, this call finds it fresh and
    // returns it instead of making a second one.
    std::lock_guard lock(codeLock_);
    rotateIfExpired();
    return {*activeCode_, codeExpiry_};
}

bool PairingStore::tokenMatches(const std::optional<std::string>& token) {
    if (!token) return false;
    std::string current;
    {
        std::lock_guard lock(codeLock_);
        rotateIfExpired();
        current = activeLinkToken_;
    }
    return constantTimeEqual(*token, current);
}

std::string PairingStore::peerKey(const std::string& sourceIP) {
    const size_t percent = sourceIP.find('%');
    const std::string address = sourceIP.substr(0, percent);
    const std::string zone = percent == std::string::npos ? "" : sourceIP.substr(percent);
    unsigned char bytes[16];
    char text[INET6_ADDRSTRLEN];
    if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
        static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(bytes, mapped, sizeof mapped) == 0 &&
            ::inet_ntop(AF_INET, bytes + 12, text, sizeof text))
            return text;
        // A device can pick the lower 64 bits of its IPv6 address itself, so they are cleared;
        // otherwise each new address would start with a fresh count.
        std::memset(bytes + 8, 0, 8);
        if (::inet_ntop(AF_INET6, bytes, text, sizeof text)) return std::string(text) + "/64" + zone;
    }
    if (::inet_pton(AF_INET, address.c_str(), bytes) == 1 && ::inet_ntop(AF_INET, bytes, text, sizeof text))
        return text;
    return sourceIP;
}

// The caller holds `rateLimitLock_`. Each peer in `failures_` has exactly one entry in
// `failureAges_`, and ages only grow, so the first age there belongs to the peer whose last
// failure is oldest.
PairingStore::Failures PairingStore::recordFailure(const std::string& peer, TimePoint time) {
    auto [entry, added] = failures_.try_emplace(peer);
    Failures& failures = entry->second;
    if (!added) failureAges_.erase(failures.age);
    failures.age = nextFailureAge_++;
    failureAges_.emplace(failures.age, peer);
    const int n = failures.count + 1;
    failures.count = n;
    if (n < maxAttempts) {
        failures.until = TimePoint::min();
    } else {
        // 30 s at the fifth wrong code, doubling up to the eleventh and staying there.
        const int exponent = std::min(n - maxAttempts, 6);
        // ldexp gives 2 to the exponent, so the factor runs 1, 2, 4 up to 64 before `maxLockout`
        // caps the result.
        failures.until = time + seconds(std::min(baseLockout * std::ldexp(1.0, exponent), maxLockout));
    }
    const Failures result = failures;
    // Bounded, whatever the number of addresses: the peer quiet for longest is forgotten first.
    while (failures_.size() > maxTrackedPeers) {
        const auto oldest = failureAges_.begin();
        failures_.erase(oldest->second);
        failureAges_.erase(oldest);
    }
    return result;
}

// Counts wrong guesses from all peers together against one code, so spreading them over many
// addresses does not help. Returns true when this guess used up the budget and the code was
// replaced.
bool PairingStore::chargeWrongGuess(uint64_t generation) {
    std::lock_guard lock(codeLock_);
    // A guess held against a code that has been replaced meanwhile costs the new one nothing.
    if (generation != codeGeneration_ || ++wrongGuesses_ < codeGuessBudget) return false;
    codeExpiry_ = TimePoint::min();
    rotateIfExpired();
    return true;
}

PairingStore::CodeResult PairingStore::submitCode(std::string_view code, const std::string& sourceIP) {
    const std::string peer = peerKey(sourceIP);
    {
        std::lock_guard lock(rateLimitLock_);
        const auto entry = failures_.find(peer);
        const TimePoint time = now();
        // While locked out the submitted code is not even looked at.
        if (entry != failures_.end() && time < entry->second.until)
            return CodeResult::lockedOut(secondsBetween(time, entry->second.until));
    }
    std::string active;
    TimePoint expiry;
    uint64_t generation = 0;
    {
        std::lock_guard lock(codeLock_);
        rotateIfExpired();
        active = *activeCode_;
        expiry = codeExpiry_;
        // Lets `chargeWrongGuess` tell later whether the code compared here is still the current
        // one.
        generation = codeGeneration_;
    }
    // Read again after the snapshot, so a code that ran out in between does not match.
    const TimePoint time = now();
    const bool matches = time < expiry && constantTimeEqual(code, active);
    int triesLeft = 0;
    double lockedFor = 0.0;
    {
        std::lock_guard lock(rateLimitLock_);
        if (matches) {
            const auto entry = failures_.find(peer);
            if (entry != failures_.end()) {
                // A right code wipes the peer's history; both maps must lose the entry together.
                failureAges_.erase(entry->second.age);
                failures_.erase(entry);
            }
        } else {
            const Failures failures = recordFailure(peer, time);
            // The count keeps growing past `maxAttempts` during later lockouts, hence the floor of
            // 0.
            triesLeft = std::max(0, maxAttempts - failures.count);
            if (failures.until > time) lockedFor = secondsBetween(time, failures.until);
        }
    }
    // Runs after `rateLimitLock_` is released, since `chargeWrongGuess` takes `codeLock_`.
    if (!matches) return CodeResult::wrongCode(chargeWrongGuess(generation), triesLeft, lockedFor);
    return CodeResult::accepted(issueCredential());
}

} // namespace loftsound
