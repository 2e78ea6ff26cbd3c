#include "LoftsoundCore/Security/PairingStore.h"

#include <algorithm>
#include <cmath>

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

void PairingStore::rotateIfExpired() {
    const TimePoint time = now();
    if (activeCode_ && time < codeExpiry_) return;
    // Code and token always change together, so a renewed code also retires old pairing links.
    activeCode_ = randomCode();
    activeLinkToken_ = randomToken();
    codeExpiry_ = time + seconds(codeLifetime);
}

PairingStore::Code PairingStore::currentCode() {
    std::lock_guard lock(codeLock_);
    rotateIfExpired();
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

PairingStore::CodeResult PairingStore::submitCode(std::string_view code, const std::string& sourceIP) {
    {
        std::lock_guard lock(rateLimitLock_);
        const auto entry = failures_.find(sourceIP);
        const TimePoint time = now();
        // While locked out the submitted code is not even looked at.
        if (entry != failures_.end() && time < entry->second.until)
            return CodeResult::lockedOut(secondsBetween(time, entry->second.until));
    }
    std::string active;
    TimePoint expiry;
    {
        std::lock_guard lock(codeLock_);
        rotateIfExpired();
        active = *activeCode_;
        expiry = codeExpiry_;
    }
    const TimePoint time = now();
    const bool matches = time < expiry && constantTimeEqual(code, active);
    {
        std::lock_guard lock(rateLimitLock_);
        if (!matches) {
            Failures& entry = failures_[sourceIP];
            const int n = entry.count + 1;
            entry.count = n;
            if (n < maxAttempts) {
                entry.until = TimePoint::min();
            } else {
                // 30 s at the fifth wrong code, doubling up to the eleventh and staying there.
                const int exponent = std::min(n - maxAttempts, 6);
                entry.until = time + seconds(std::min(baseLockout * std::ldexp(1.0, exponent), maxLockout));
            }
            return CodeResult::wrongCode();
        }
        failures_.erase(sourceIP);
    }
    return CodeResult::accepted(issueCredential());
}

} // namespace loftsound
