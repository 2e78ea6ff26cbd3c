#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace loftsound {

// Decides who may use the server: the six-digit pairing code and the link token of the pairing
// link (renewed together), growing lockouts for wrong codes per peer address, the trusted devices,
// and the signed credential a trusted device presents. Lives as long as the runtime, so codes,
// lockouts and devices survive engine restarts; devices and the signing key also survive the
// application's (they live in "paired-devices.json" and "pairing-key").
//
// The code space is small, so guessing is limited twice: per peer (an IPv6 peer counts by its
// /64, which one attacker owns whole) and per code, from all peers together: the code that has
// taken codeGuessBudget wrong guesses is renewed, so no code can be searched from many addresses.
//
// Called from the server's queue and the main thread. Three mutexes guard devices, code and
// failures; no operation holds two at once.
class PairingStore {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    // Where the store reads the time; tests drive it by hand.
    using Clock = std::function<TimePoint()>;

    struct TrustedDevice {
        std::string deviceId;
        TimePoint issuedAt;
        TimePoint lastSeen; // refreshed in memory on every valid credential, written with the next pairing
        std::optional<std::string> label;
    };

    struct CodeResult {
        enum class Kind { accepted, lockedOut, wrongCode };
        Kind kind = Kind::wrongCode;
        std::string setCookie;    // accepted: the new credential
        double retryAfter = 0.0;  // lockedOut, or a wrongCode that started a lockout: seconds until it ends
        bool codeRenewed = false; // wrongCode: this guess used up the code's budget; a new code is out
        // wrongCode: wrong codes the peer may still give before one locks it out (so the page can warn
        // at the last one); 0 once they lock it out at once.
        int triesLeft = 0;

        static CodeResult accepted(std::string setCookie) {
            return {Kind::accepted, std::move(setCookie), 0.0, false, 0};
        }
        static CodeResult lockedOut(double retryAfter) { return {Kind::lockedOut, {}, retryAfter, false, 0}; }
        static CodeResult wrongCode(bool codeRenewed = false, int triesLeft = 0, double retryAfter = 0.0) {
            return {Kind::wrongCode, {}, retryAfter, codeRenewed, triesLeft};
        }
    };

    struct Code {
        std::string code;
        TimePoint expiresAt;
    };

    static constexpr double codeLifetime = 600.0;
    static constexpr int maxAttempts = 5;
    static constexpr double baseLockout = 30.0;
    static constexpr double maxLockout = 3600.0;
    // Wrong guesses a code takes, from all peers together, before it is renewed.
    static constexpr int codeGuessBudget = 20;
    // Peers whose wrong codes are remembered; past this the longest quiet one is forgotten first.
    static constexpr size_t maxTrackedPeers = 4096;
    static constexpr int64_t credentialLifetime = 34'560'000; // 400 days
    static constexpr const char* keyFileName = "pairing-key";
    static constexpr const char* devicesFileName = "paired-devices.json";
    static constexpr const char* cookieName = "loftsound_auth";

    // Creates `directory` when missing (new folders 0700), reads or makes the signing key and reads
    // the trusted devices. Throws std::system_error when the folder or a new key cannot be made.
    explicit PairingStore(const std::filesystem::path& directory, Clock clock = {});

    bool openAccess() const { return openAccess_.load(); }
    void setOpenAccess(bool on) { openAccess_.store(on); }

    // The current code and its expiry, rotating an expired one (and the link token with it) first.
    Code currentCode();
    std::string currentLinkToken();
    // A fresh code and link token, valid for codeLifetime from now.
    Code renewCode();
    bool tokenMatches(const std::optional<std::string>& token);
    CodeResult submitCode(std::string_view code, const std::string& sourceIP);
    // The key that lockouts count under for a peer address text: an IPv4 address (also when
    // written IPv4-mapped, "::ffff:a.b.c.d") stands for itself, an IPv6 address for its /64 (its
    // zone kept, as each link has its own), other text for itself.
    static std::string peerKey(const std::string& sourceIP);

    // Adds a new trusted device and returns its credential.
    std::string issueCredential();
    // True when the Cookie header holds a valid credential of a trusted device.
    bool hasValidCredential(const std::optional<std::string>& cookieHeader);
    // The device id of a correctly signed, unexpired credential (whether or not it is trusted).
    std::optional<std::string> validDeviceId(std::string_view fromCredential) const;
    std::optional<std::string> validDeviceIdFromCookieHeader(const std::optional<std::string>& header) const;
    size_t deviceCount() const;

    // Equal bytes, in a time that depends only on the lengths.
    static bool constantTimeEqual(std::string_view a, std::string_view b);
    // 16 random bytes in unpadded URL-safe Base64 (22 characters).
    static std::string randomToken();
    // Six decimal digits, drawn uniformly from 000000-999999.
    static std::string randomCode();

    // Points in time in "paired-devices.json": seconds since 2001-01-01 00:00:00 UTC.
    static double referenceSeconds(TimePoint time);
    static TimePoint fromReferenceSeconds(double seconds);

private:
    struct Failures {
        int count = 0;
        TimePoint until = TimePoint::min();
        uint64_t age = 0; // key in failureAges_: the order of the latest wrong codes
    };

    TimePoint now() const { return clock_(); }
    void rotateIfExpired();                                      // caller holds codeLock_
    // Counts a wrong code of `peer`; gives its count and lockout after it. Caller holds rateLimitLock_.
    Failures recordFailure(const std::string& peer, TimePoint time);
    // Charges a wrong guess to the code of `generation`; true when that renewed the code.
    bool chargeWrongGuess(uint64_t generation);
    void persistDevices();
    std::string credentialCookieValue(const std::string& deviceId, TimePoint issuedAt) const;
    std::string signature(std::string_view payload) const;
    void loadOrMakeKey(const std::filesystem::path& directory);
    void loadDevices();

    Clock clock_;
    std::atomic<bool> openAccess_{false};
    std::string signingKey_; // 32 raw bytes
    std::filesystem::path devicesFile_;

    mutable std::mutex devicesLock_;
    std::map<std::string, TrustedDevice> devices_;

    std::mutex codeLock_;
    std::optional<std::string> activeCode_;
    std::string activeLinkToken_;
    TimePoint codeExpiry_ = TimePoint::min();
    uint64_t codeGeneration_ = 0; // counts rotations, so a guess is charged to the code it was held against
    int wrongGuesses_ = 0;        // against the current code, from all peers

    std::mutex rateLimitLock_;
    std::map<std::string, Failures> failures_; // by peerKey
    std::map<uint64_t, std::string> failureAges_;
    uint64_t nextFailureAge_ = 0;
};

} // namespace loftsound
