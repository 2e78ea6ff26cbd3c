/*
 * Exercises code pairing, lockouts, signed credentials and the files behind them, without waiting
 * for real time. A store is opened on a temporary folder with a clock that the test moves by hand,
 * so expiries and lockouts can be checked to the second. Opening another store on the same folder
 * plays the part of a restart: what it knows then comes from the key file and the device file. The
 * usual path is to read the current code, submit it from a peer address, and present the returned
 * credential as a cookie.
 */
#include "LoftsoundCore/Security/PairingStore.h"

#include "LoftsoundCore/Security/AtomicFile.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <set>

#include <sys/stat.h>

using namespace loftsound;
using namespace std::chrono_literals;
using Kind = PairingStore::CodeResult::Kind;

namespace {

// 2026-01-01 00:00:00 UTC.
const PairingStore::TimePoint start{std::chrono::seconds(1'767'225'600)};

// Holds the folder and the clock that the stores of one test share. GoogleTest builds a new
// fixture for each test, so nothing carries over from one test to the next.
class PairingStoreTest : public ::testing::Test {
protected:
    // The lambda captures the shared pointer by value and reads through it on each call. A store
    // that is already open therefore sees later calls of advance, and the time point lives as long
    // as any store using it.
    std::unique_ptr<PairingStore> open() {
        auto clock = now_;
        return std::make_unique<PairingStore>(folder_.path() / "support", [clock] { return *clock; });
    }
    void advance(std::chrono::system_clock::duration by) { *now_ += by; }
    std::filesystem::path file(const char* name) const { return folder_.path() / "support" / name; }
    // The mask removes the file type but keeps the set-ID and sticky bits, so comparing with 0600
    // is exact. If stat fails, the zeroed struct yields mode 0, which matches none of the expected
    // modes.
    static mode_t modeOf(const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }
    static std::string cookie(const std::string& credential) { return "loftsound_auth=" + credential; }
    static bool allOf(const std::string& text, size_t length, std::string_view alphabet) {
        return text.size() == length && text.find_first_not_of(alphabet) == std::string::npos;
    }
    // The result is still six digits, so it is refused for its value and not for its form. The
    // special case for "000000" guarantees that it differs from the given code.
    static std::string wrongCodeFor(const std::string& code) {
        return code == "000000" ? "000001" : "000000";
    }

    TempFolder folder_;
    std::shared_ptr<PairingStore::TimePoint> now_ = std::make_shared<PairingStore::TimePoint>(start);
};

} // namespace

TEST_F(PairingStoreTest, AFreshStoreWritesAPrivateKeyAndNoDeviceFile) {
    const auto store = open();
    const auto key = AtomicFile::read(file(PairingStore::keyFileName));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    EXPECT_EQ(modeOf(file(PairingStore::keyFileName)), 0600u);
    EXPECT_EQ(modeOf(folder_.path() / "support"), 0700u);
    EXPECT_FALSE(std::filesystem::exists(file(PairingStore::devicesFileName)));
    EXPECT_EQ(store->deviceCount(), 0u);
    // No temporary file is left beside the key.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder_.path() / "support"))
        ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(PairingStoreTest, CodesAreSixDigitsAndTokensUrlSafe) {
    const std::string_view digits = "0123456789";
    const std::string_view urlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::set<std::string> codes;
    for (int i = 0; i < 300; ++i) {
        const auto code = PairingStore::randomCode();
        EXPECT_TRUE(allOf(code, 6, digits)) << code;
        codes.insert(code);
        const auto t = PairingStore::randomToken();
        EXPECT_TRUE(allOf(t, 22, urlSafe)) << t;
    }
    EXPECT_GT(codes.size(), 290u); // 300 draws from a million rarely collide
}

// The expiry moment itself no longer belongs to the lifetime: at 599 seconds the pair is
// unchanged, at 600 it is replaced. Renewal happens when the code or token is read, so no timer
// needs to run.
TEST_F(PairingStoreTest, CodeAndTokenLiveSixHundredSecondsAndRotateTogether) {
    const auto store = open();
    const auto first = store->currentCode();
    const auto token = store->currentLinkToken();
    EXPECT_EQ(first.expiresAt, start + 600s);
    EXPECT_TRUE(store->tokenMatches(token));
    EXPECT_FALSE(store->tokenMatches(std::nullopt));
    EXPECT_FALSE(store->tokenMatches(token.substr(1)));

    advance(599s);
    EXPECT_EQ(store->currentCode().code, first.code);
    EXPECT_EQ(store->currentLinkToken(), token);

    advance(1s); // at the expiry: both renewed, valid for 600 s from now
    const auto second = store->currentCode();
    // The new lifetime counts from the moment of renewal, 600 + 600 = 1200 seconds after the
    // start. Only the tokens are then compared for being different, since a fresh six-digit code
    // may by chance equal the old one.
    EXPECT_EQ(second.expiresAt, start + 1200s);
    EXPECT_NE(store->currentLinkToken(), token);
    EXPECT_FALSE(store->tokenMatches(token));
}

TEST_F(PairingStoreTest, RenewalDrawsAFreshCodeAndRetiresTheOldLink) {
    const auto store = open();
    store->currentCode();
    const auto token = store->currentLinkToken();
    advance(100s);
    const auto renewed = store->renewCode();
    // A forced renewal does not keep the old expiry: drawn at 100 seconds, the code lasts until
    // 700. The link token has to change along with it, or a link handed out earlier would go on
    // working.
    EXPECT_EQ(renewed.expiresAt, start + 700s);
    EXPECT_EQ(store->currentCode().code, renewed.code);
    EXPECT_FALSE(store->tokenMatches(token));
    EXPECT_TRUE(store->tokenMatches(store->currentLinkToken()));
}

// The first four wrong codes cost nothing, the fifth locks for 30 seconds, and each further one
// doubles the time until it stays at 1920, which is 30 times 2 to the sixth. Serving a lockout
// does not reset the count, so one more wrong code afterwards climbs to the next step.
TEST_F(PairingStoreTest, WrongCodesClimbTheLockoutLadder) {
    const auto store = open();
    const std::string peer = "192.168.1.50";
    // The lockout in seconds after the n-th consecutive wrong code (n = 1, 2, ...); 0 for none.
    const int ladder[] = {0, 0, 0, 0, 30, 60, 120, 240, 480, 960, 1920, 1920, 1920};
    for (size_t i = 0; i < std::size(ladder); ++i) {
        // The code is read again in each round because the waits add up beyond its 600 seconds:
        // the first five lockouts alone take 930. Wrong guesses also count towards its renewal.
        const auto code = store->currentCode().code;
        const auto wrong = store->submitCode(wrongCodeFor(code), peer);
        EXPECT_EQ(wrong.kind, Kind::wrongCode) << "wrong code " << i + 1;
        // Each wrong code says how many more may follow before one locks the peer out (the page
        // warns at the last), and the one that locks it says for how long.
        EXPECT_EQ(wrong.triesLeft, std::max(0, 4 - int(i))) << "wrong code " << i + 1;
        EXPECT_DOUBLE_EQ(wrong.retryAfter, ladder[i]) << "wrong code " << i + 1;
        if (ladder[i] == 0) continue;
        // Locked: even the right code is refused, and the retry time counts down.
        auto probe = store->submitCode(store->currentCode().code, peer);
        ASSERT_EQ(probe.kind, Kind::lockedOut) << "wrong code " << i + 1;
        EXPECT_DOUBLE_EQ(probe.retryAfter, ladder[i]) << "wrong code " << i + 1;
        // Stops one second short of the end to show that the peer is still refused with 1.0 left.
        // The advance by one second at the bottom of the loop then lands exactly on the end of the
        // lockout, where the next attempt must be judged again.
        advance(std::chrono::seconds(ladder[i] - 1));
        probe = store->submitCode(store->currentCode().code, peer);
        ASSERT_EQ(probe.kind, Kind::lockedOut);
        EXPECT_DOUBLE_EQ(probe.retryAfter, 1.0);
        // Another address is not affected.
        const auto other = store->submitCode(wrongCodeFor(store->currentCode().code), "10.0.0.9");
        EXPECT_EQ(other.kind, Kind::wrongCode);
        store->submitCode(store->currentCode().code, "10.0.0.9"); // clears that address again
        advance(1s);
    }
    // After the last lockout the right code is accepted and clears the count.
    EXPECT_EQ(store->submitCode(store->currentCode().code, peer).kind, Kind::accepted);
    // Four wrong codes without a lockout are possible only if the accepted code set the count back
    // to zero. Had the old count remained, the first of them would have locked the peer for 1920
    // seconds and the second would be refused.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(store->submitCode(wrongCodeFor(store->currentCode().code), peer).kind, Kind::wrongCode);
    EXPECT_EQ(store->submitCode(store->currentCode().code, peer).kind, Kind::accepted);
}

// One code is used to the end, so the seven wrong guesses made here must not be enough to renew
// it.
TEST_F(PairingStoreTest, ARightCodeAfterThreeWrongOnesPairsAndClearsTheCount) {
    const auto store = open();
    const auto code = store->currentCode().code;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(store->submitCode(wrongCodeFor(code), "p").kind, Kind::wrongCode);
    const auto accepted = store->submitCode(code, "p");
    ASSERT_EQ(accepted.kind, Kind::accepted);
    // The result's setCookie holds the bare credential, so the helper has to put the cookie name
    // in front of it.
    EXPECT_TRUE(store->hasValidCredential(cookie(accepted.setCookie)));
    // Four more wrong codes still give no lockout: the count started again.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(store->submitCode(wrongCodeFor(code), "p").kind, Kind::wrongCode);
    EXPECT_EQ(store->submitCode(code, "p").kind, Kind::accepted);
}

// The loop makes one guess fewer than the budget, and the guess after it is the one that triggers
// renewal. That guess still reports wrongCode, with codeRenewed as an additional flag, so callers
// must look at both.
TEST_F(PairingStoreTest, ACodeIsRenewedAfterItsBudgetOfWrongGuessesFromAllAddresses) {
    const auto store = open();
    const auto first = store->currentCode();
    const auto token = store->currentLinkToken();
    // One wrong code per address: no address is ever locked out, but the code as a whole is.
    for (int i = 1; i < PairingStore::codeGuessBudget; ++i) {
        const auto result = store->submitCode(wrongCodeFor(first.code), "10.1.0." + std::to_string(i));
        EXPECT_EQ(result.kind, Kind::wrongCode);
        EXPECT_FALSE(result.codeRenewed) << "guess " << i;
    }
    EXPECT_TRUE(store->tokenMatches(token));
    const auto last = store->submitCode(wrongCodeFor(first.code), "10.1.0.200");
    EXPECT_EQ(last.kind, Kind::wrongCode);
    EXPECT_TRUE(last.codeRenewed);
    // Code and link token were drawn anew, valid for a full lifetime from now.
    EXPECT_FALSE(store->tokenMatches(token));
    const auto renewed = store->currentCode();
    // The clock has not moved, so this equals the first code's expiry and does not show a renewal
    // by itself. The token that stopped matching does.
    EXPECT_EQ(renewed.expiresAt, start + 600s);

    // A new address pairs with the new code only; the old one now counts against the new budget.
    if (renewed.code != first.code) {
        EXPECT_EQ(store->submitCode(first.code, "10.2.0.1").kind, Kind::wrongCode);
    }
    EXPECT_EQ(store->submitCode(renewed.code, "10.2.0.2").kind, Kind::accepted);

    // Attempts refused by a lockout are not guesses: they use up nothing.
    for (int i = 0; i < PairingStore::maxAttempts; ++i)
        store->submitCode(wrongCodeFor(store->currentCode().code), "10.3.0.1");
    const auto code = store->currentCode().code;
    // Twice the budget is sent from the locked address, which would renew the code at least once
    // if refused attempts were counted. An address under lockout therefore cannot keep changing
    // the code for everyone else.
    for (int i = 0; i < 2 * PairingStore::codeGuessBudget; ++i)
        EXPECT_EQ(store->submitCode(wrongCodeFor(code), "10.3.0.1").kind, Kind::lockedOut);
    EXPECT_EQ(store->currentCode().code, code);
}

// The key decides who shares a failure count. An IPv4-mapped address reduces to plain IPv4, so a
// peer has one count whichever form it arrives in. Other IPv6 addresses are cut to their first 64
// bits in lower-case short form, with the zone name kept after the prefix. Text that is no
// address, such as "?", is its own key.
TEST_F(PairingStoreTest, PeersAreCountedByAddressAndIPv6ByItsSlash64) {
    const std::pair<std::string, std::string> cases[] = {
        {"192.168.1.5", "192.168.1.5"},
        {"::ffff:192.168.1.5", "192.168.1.5"}, // an IPv4 peer on the dual-stack listener
        {"2001:db8:1:2:a:b:c:d", "2001:db8:1:2::/64"},
        {"2001:DB8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"fe80::1%eth0", "fe80::/64%eth0"}, // each link its own
        {"::1", "::/64"},
        {"?", "?"},
    };
    for (const auto& [address, key] : cases)
        EXPECT_EQ(PairingStore::peerKey(address), key) << address;

    // Addresses of one /64 share a lockout; the next /64 does not.
    const auto store = open();
    // Each wrong code comes from a different address, yet all of them fall under
    // 2001:db8:1:2::/64. The last address of that range is then locked without ever having
    // guessed.
    for (int i = 1; i <= PairingStore::maxAttempts; ++i)
        EXPECT_EQ(
            store->submitCode(wrongCodeFor(store->currentCode().code), "2001:db8:1:2::" + std::to_string(i))
                .kind,
            Kind::wrongCode);
    EXPECT_EQ(store->submitCode(store->currentCode().code, "2001:db8:1:2:ffff:ffff:ffff:ffff").kind,
              Kind::lockedOut);
    EXPECT_EQ(store->submitCode(store->currentCode().code, "2001:db8:1:3::1").kind, Kind::accepted);
}

// The clock stands still throughout, so no lockout can run out and an accepted code can only mean
// that the entry was dropped. It also means that the sequence of wrong codes, not their times,
// settles which entry is the oldest.
TEST_F(PairingStoreTest, TheFailuresTableForgetsTheLongestQuietPeerFirst) {
    const auto store = open();
    for (int i = 0; i < PairingStore::maxAttempts; ++i)
        store->submitCode(wrongCodeFor(store->currentCode().code), "10.9.9.9");
    const auto others = [&](size_t from, size_t count) {
        for (size_t i = from; i < from + count; ++i)
            store->submitCode(wrongCodeFor(store->currentCode().code),
                              "10.8." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    };
    // A full table still holds the locked peer...
    others(0, PairingStore::maxTrackedPeers - 1);
    EXPECT_EQ(store->submitCode(store->currentCode().code, "10.9.9.9").kind, Kind::lockedOut);
    // ...and one more peer pushes out the entry whose latest wrong code is oldest: that one.
    others(PairingStore::maxTrackedPeers, 1);
    EXPECT_EQ(store->submitCode(store->currentCode().code, "10.9.9.9").kind, Kind::accepted);
    // The peer that came next after it is still counted.
    for (int i = 1; i < PairingStore::maxAttempts; ++i)
        store->submitCode(wrongCodeFor(store->currentCode().code), "10.8.0.0");
    EXPECT_EQ(store->submitCode(store->currentCode().code, "10.8.0.0").kind, Kind::lockedOut);
}

// The code is compared as text and not as a number. For a code such as 048213, both " 48213" and
// "48213" would parse to the same value, and both must fail. A code without leading zeros has no
// shorter spelling, so the last case then uses an ordinary wrong code.
TEST_F(PairingStoreTest, OnlyTheExactSixCharactersMatch) {
    const auto store = open();
    const auto code = store->currentCode().code;
    const std::string cases[] = {code.substr(0, 5),
                                 code + "0",
                                 "0" + code,
                                 "",
                                 " " + code.substr(1),
                                 std::to_string(std::stoi(code)) == code ? wrongCodeFor(code)
                                                                         : std::to_string(std::stoi(code))};
    int peer = 0; // one address per case, so that no lockout hides the answer
    for (const auto& submitted : cases)
        EXPECT_EQ(store->submitCode(submitted, "10.0.0." + std::to_string(++peer)).kind, Kind::wrongCode)
            << submitted;
}

// The first store is destroyed at the end of the inner block, so the second one can know the
// devices only from the file. Using a code does not spend it, which lets a second device pair five
// seconds later.
TEST_F(PairingStoreTest, OneCodePairsSeveralDevicesThatSurviveAReload) {
    std::string first, second;
    {
        const auto store = open();
        const auto code = store->currentCode().code;
        const auto a = store->submitCode(code, "192.168.1.2");
        advance(5s);
        const auto b = store->submitCode(code, "192.168.1.3");
        ASSERT_EQ(a.kind, Kind::accepted);
        ASSERT_EQ(b.kind, Kind::accepted);
        first = a.setCookie;
        second = b.setCookie;
        // The first 22 characters are the device id, so this compares the identities and not the
        // issue times or signatures, which would differ anyway.
        EXPECT_NE(first.substr(0, 22), second.substr(0, 22));
        EXPECT_EQ(store->deviceCount(), 2u);
        EXPECT_EQ(modeOf(file(PairingStore::devicesFileName)), 0600u);
    }
    const auto reloaded = open();
    EXPECT_EQ(reloaded->deviceCount(), 2u);
    EXPECT_TRUE(reloaded->hasValidCredential(cookie(first)));
    EXPECT_TRUE(reloaded->hasValidCredential("theme=dark; " + cookie(second)));
    // The file holds the issue times as seconds since 2001 with fractions kept.
    const auto json = AtomicFile::read(file(PairingStore::devicesFileName));
    ASSERT_TRUE(json);
    // The start is 1,767,225,600 in Unix time, and 2001 began at 978,307,200, which leaves
    // 788,918,400. The credential itself carries the Unix value, so the two forms must not be
    // mixed up.
    EXPECT_NE(json->find("\"issuedAt\":788918400.0"), std::string::npos) << *json;
    EXPECT_EQ(json->find("label"), std::string::npos);
}

// Each altered credential changes one part and keeps the old signature. The signature covers the
// issue time as a number: "+1767225600" passes because it parses to the signed value, while
// 1767225601 does not. Splitting ignores empty pieces, so doubled or trailing dots do no harm, but
// exactly three pieces must remain.
TEST_F(PairingStoreTest, ACredentialIsCheckedForSignatureAgeAndTrust) {
    const auto store = open();
    const auto credential = store->issueCredential();
    // device id "." issue time "." signature
    const auto dot1 = credential.find('.');
    const auto dot2 = credential.find('.', dot1 + 1);
    ASSERT_NE(dot2, std::string::npos) << credential;
    const std::string id = credential.substr(0, dot1), time = credential.substr(dot1 + 1, dot2 - dot1 - 1),
                      sig = credential.substr(dot2 + 1);
    EXPECT_TRUE(allOf(id, 22, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")) << id;
    EXPECT_EQ(time, "1767225600");
    EXPECT_TRUE(allOf(sig, 64, "0123456789abcdef")) << sig;
    std::string upperSig = sig;
    for (auto& c : upperSig)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The replacement differs from the old character in every case and is valid both in an id and
    // in a hexadecimal signature, so the rejection comes from the signature check and not from the
    // form.
    auto flip = [](std::string text, size_t at) {
        text[at] = text[at] == 'a' ? 'b' : 'a';
        return text;
    };
    // The upper-case entry works out its own expectation: a signature that happens to contain
    // digits only is unchanged by upper-casing and stays valid.
    struct Case {
        const char* why;
        std::string credential;
        bool valid;
    } cases[] = {
        {"as issued", credential, true},
        {"altered device id", flip(id, 3) + "." + time + "." + sig, false},
        {"altered issue time", id + ".1767225601." + sig, false},
        {"altered signature", id + "." + time + "." + flip(sig, 10), false},
        {"upper-case signature", id + "." + time + "." + upperSig, upperSig == sig},
        {"a leading plus on the time", id + ".+" + time + "." + sig, true},
        {"a double sign", id + ".+-" + time + "." + sig, false},
        {"a fourth piece", credential + ".x", false},
        {"a missing piece", id + "." + time, false},
        {"empty pieces are dropped", id + ".." + time + "." + sig + ".", true},
        {"not a number", id + ".12x." + sig, false},
        {"empty", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store->validDeviceId(c.credential).has_value(), c.valid) << c.why << ": " << c.credential;
    EXPECT_EQ(store->validDeviceId(credential), id);

    // Valid for 400 days less a second, then never again.
    advance(std::chrono::seconds(PairingStore::credentialLifetime - 1));
    EXPECT_TRUE(store->hasValidCredential(cookie(credential)));
    advance(1s);
    EXPECT_FALSE(store->hasValidCredential(cookie(credential)));
    // A time in the future carries a valid signature only if we issued it then: accepted.
    *now_ = start - 3600s;
    EXPECT_TRUE(store->hasValidCredential(cookie(credential)));
}

// Shows that a credential passes two separate checks. validDeviceId needs just the key, while
// hasValidCredential also requires the device to be listed. Losing the list therefore unpairs
// every device, and the unreadable file does not stop the store from opening.
TEST_F(PairingStoreTest, ACorrectlySignedCredentialOfAnUnknownDeviceFails) {
    std::string credential;
    {
        const auto store = open();
        credential = store->issueCredential();
    }
    // The device list is lost (an unreadable file): the key still signs, but the device is unknown.
    std::ofstream(file(PairingStore::devicesFileName)) << "{not json";
    const auto store = open();
    EXPECT_EQ(store->deviceCount(), 0u);
    EXPECT_TRUE(store->validDeviceId(credential));
    EXPECT_FALSE(store->hasValidCredential(cookie(credential)));
}

// The first cookie with the right name decides alone: a bad one followed by a good one fails, and
// the reverse passes. Names are matched by case after leading spaces are removed, and empty parts
// between semicolons are skipped.
TEST_F(PairingStoreTest, ReadsOnlyTheFirstAuthCookie) {
    const auto store = open();
    const auto good = store->issueCredential();
    // Only the last signature digit changes, and it always becomes a different one, so the bad
    // cookie is well formed and fails on its signature alone.
    const auto bad = good.substr(0, good.size() - 1) + (good.back() == '0' ? "1" : "0");
    struct Case {
        std::optional<std::string> header;
        bool valid;
    } cases[] = {
        {std::nullopt, false},
        {"loftsound_auth=" + good, true},
        {"a=1; b=2;  loftsound_auth=" + good, true},
        {"loftsound_auth=" + good + "; other=x", true},
        {"loftsound_auth=" + bad + "; loftsound_auth=" + good, false},
        {"loftsound_auth=" + good + "; loftsound_auth=" + bad, true},
        {"loftsound_auth=", false},
        {"loftsound_auth", false},
        {"loftsound_auth= " + good, false}, // the value is not trimmed
        {"LOFTSOUND_AUTH=" + good, false},
        {";;loftsound_auth=" + good + ";;", true},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store->hasValidCredential(c.header), c.valid) << c.header.value_or("(absent)");
}

// The reopening with an untouched key comes first as a baseline: it shows that the later refusals
// come from the new key and not from the restart.
TEST_F(PairingStoreTest, AKeyOfTheWrongSizeIsReplacedAndOldCredentialsFail) {
    std::string credential;
    {
        const auto store = open();
        credential = store->issueCredential();
    }
    const auto original = AtomicFile::read(file(PairingStore::keyFileName));
    {
        const auto store = open(); // same key: still valid
        EXPECT_TRUE(store->hasValidCredential(cookie(credential)));
    }
    // The sizes lie one below and one above the required 32 bytes, plus an empty file. Each file
    // is written with mode 0644, so finding 0600 afterwards shows that replacing the key also
    // restores its permissions.
    for (const size_t size : {31u, 33u, 0u}) {
        AtomicFile::write(file(PairingStore::keyFileName), std::string(size, 'k'), 0644);
        const auto store = open();
        const auto key = AtomicFile::read(file(PairingStore::keyFileName));
        ASSERT_TRUE(key);
        EXPECT_EQ(key->size(), 32u) << size;
        EXPECT_NE(*key, *original);
        EXPECT_EQ(modeOf(file(PairingStore::keyFileName)), 0600u) << size;
        // The device is still listed, yet its credential fails because the new key no longer
        // confirms the signature. Such a device has to pair again.
        EXPECT_EQ(store->deviceCount(), 1u); // the device list stays
        EXPECT_FALSE(store->hasValidCredential(cookie(credential))) << size;
    }
}

// The file is accepted as a whole or not at all: one entry without lastSeen discards the valid one
// next to it as well. Unreadable content counts as zero devices and does not throw. Only the label
// may be missing or null, and whole numbers are accepted as times alongside fractions.
TEST_F(PairingStoreTest, AnIncompleteDeviceFileIsTreatedAsEmpty) {
    const std::string good = R"({"deviceId":"d1","issuedAt":788918400.5,"lastSeen":788918401})";
    struct Case {
        const char* why;
        std::string text;
        size_t devices;
    } cases[] = {
        {"valid", "{\"d1\":" + good + "}", 1},
        {"valid with a label", R"({"d1":{"deviceId":"d1","issuedAt":1,"lastSeen":2,"label":"Phone"}})", 1},
        {"null label counts as absent", R"({"d1":{"deviceId":"d1","issuedAt":1,"lastSeen":2,"label":null}})",
         1},
        {"one member without lastSeen spoils all",
         "{\"d1\":" + good + R"(,"d2":{"deviceId":"d2","issuedAt":1}})", 0},
        {"a time as text", R"({"d1":{"deviceId":"d1","issuedAt":"1","lastSeen":2}})", 0},
        {"a label that is not text", R"({"d1":{"deviceId":"d1","issuedAt":1,"lastSeen":2,"label":5}})", 0},
        {"an array", "[" + good + "]", 0},
        {"not JSON", "{", 0},
        {"an absurd time is clamped, not an overflow",
         R"({"d1":{"deviceId":"d1","issuedAt":1e300,"lastSeen":-1e300}})", 1},
    };
    for (const auto& c : cases) {
        {
            const auto store = open(); // makes the folder
        }
        std::ofstream(file(PairingStore::devicesFileName), std::ios::trunc) << c.text;
        // A new store is opened after the write because the one in the block above was constructed
        // before this text was in place.
        EXPECT_EQ(open()->deviceCount(), c.devices) << c.why;
    }
}

// A new store starts with open access off, so letting everyone in takes an explicit call.
TEST_F(PairingStoreTest, OpenAccessIsASwitch) {
    const auto store = open();
    EXPECT_FALSE(store->openAccess());
    store->setOpenAccess(true);
    EXPECT_TRUE(store->openAccess());
}

// Length is part of the comparison: "12345" does not equal "123456" although it is a prefix, and
// an empty text equals only another empty one. Leading zeros count too. The cases check the
// results, not the time taken.
TEST(PairingStoreCompare, ComparesSecretsByContentAndLength) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {{"", "", true},
                 {"123456", "123456", true},
                 {"123456", "123457", false},
                 {"12345", "123456", false},
                 {"023456", "23456", false},
                 {"a", "", false}};
    for (const auto& c : cases)
        EXPECT_EQ(PairingStore::constantTimeEqual(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

// A regular file stands where a parent folder would be needed, so the folder cannot be created
// whatever the user's permissions. The constructor reports this by throwing, so no store exists
// without a place for its key.
TEST(PairingStoreFolder, AFolderThatCannotBeMadeFailsTheConstruction) {
    TempFolder folder;
    std::ofstream(folder / "file") << "x";
    EXPECT_THROW(PairingStore(folder / "file" / "support"), std::system_error);
}
