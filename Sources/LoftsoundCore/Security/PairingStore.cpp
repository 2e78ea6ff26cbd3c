/*
 * Remembers paired devices and recognises them by a signed cookie. Construction makes the folder,
 * then loads or makes the signing key, then reads the device list. `issueCredential` adds a
 * device, saves the list and returns its id, issue time and HMAC joined by dots. On a later
 * request `hasValidCredential` finds the cookie, checks signature and age, and looks the id up, so
 * both a good signature and a listed device are needed. `devicesLock_` guards the list and is
 * released before the file is written.
 */
#include "LoftsoundCore/Security/PairingStore.h"

#include "LoftsoundCore/Security/AtomicFile.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace loftsound {

namespace {

constexpr size_t keyLength = 32;
constexpr double referenceEpoch = 978'307'200.0; // 2001-01-01 00:00:00 UTC in Unix seconds

// Fills the whole buffer or throws, so callers never go on with partly random bytes. They ask for
// 32 bytes at most, well within the int that RAND_bytes takes.
void secureRandom(unsigned char* out, size_t count) {
    // A store without a working random source must not hand out guessable codes or keys.
    if (RAND_bytes(out, static_cast<int>(count)) != 1)
        throw std::runtime_error("secure random source failed");
}

// The pieces are views into `text`, which must outlive them. Empty ones are dropped: "a..b" gives
// "a" and "b".
std::vector<std::string_view> nonEmptyPieces(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        // With no separator left, `end` becomes the text's size and `start` then passes it, which
        // ends the loop.
        const size_t end = std::min(text.find(separator, start), text.size());
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::string_view trimWhitespace(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A decimal integer with an optional leading sign and nothing else.
std::optional<int64_t> parseInteger(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    // from_chars accepts a minus but no plus, so the sign is taken off here and only a minus is
    // put back.
    if (!text.empty() && (text.front() == '+' || negative)) text.remove_prefix(1);
    // A digit must follow the sign: "+-5" is cut to "-5" and refused here.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::string signedText = negative ? "-" + std::string(text) : std::string(text);
    text = signedText;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number beyond 64 bits sets `error`, and trailing text as in "12x" leaves `end` short of
    // the end; both are refused.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

int64_t unixSeconds(PairingStore::TimePoint time) {
    // duration_cast truncates toward zero, as the credential format wants.
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

} // namespace

PairingStore::PairingStore(const std::filesystem::path& directory, Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      devicesFile_(directory / devicesFileName) {
    // The folder must exist before `loadOrMakeKey` can write a new key into it.
    AtomicFile::createDirectories(directory, 0700);
    loadOrMakeKey(directory);
    loadDevices();
}

void PairingStore::loadOrMakeKey(const std::filesystem::path& directory) {
    const auto keyFile = directory / keyFileName;
    if (const auto existing = AtomicFile::read(keyFile); existing && existing->size() == keyLength) {
        signingKey_ = *existing;
        return;
    }
    // Missing, unreadable or the wrong size: a new key, which invalidates every credential issued
    // before while the device list stays. Written 0600 from its first byte.
    std::string key(keyLength, '\0');
    secureRandom(reinterpret_cast<unsigned char*>(key.data()), key.size());
    AtomicFile::write(keyFile, key, 0600);
    signingKey_ = std::move(key);
}

void PairingStore::loadDevices() {
    const auto text = AtomicFile::read(devicesFile_);
    if (!text) return;
    // Filled on the side and moved into `devices_` only when every entry is good, so an early
    // return never leaves half a list.
    std::map<std::string, TrustedDevice> loaded;
    try {
        const auto json = nlohmann::json::parse(*text);
        if (!json.is_object()) return;
        for (const auto& [key, value] : json.items()) {
            // One incomplete member spoils the whole file: the next pairing rewrites it.
            if (!value.is_object()) return;
            const auto id = value.find("deviceId");
            const auto issued = value.find("issuedAt");
            const auto seen = value.find("lastSeen");
            if (id == value.end() || !id->is_string()) return;
            if (issued == value.end() || !issued->is_number()) return;
            if (seen == value.end() || !seen->is_number()) return;
            TrustedDevice device{id->get<std::string>(), fromReferenceSeconds(issued->get<double>()),
                                 fromReferenceSeconds(seen->get<double>()), std::nullopt};
            // A missing or null label means the device has none; a label of another type spoils
            // the file.
            if (const auto label = value.find("label"); label != value.end() && !label->is_null()) {
                if (!label->is_string()) return;
                device.label = label->get<std::string>();
            }
            loaded[key] = std::move(device);
        }
    } catch (const nlohmann::json::exception&) {
        // Text that is not JSON counts as no list, so a damaged file does not stop the store from
        // starting.
        return;
    }
    std::lock_guard lock(devicesLock_);
    devices_ = std::move(loaded);
}

void PairingStore::persistDevices() {
    std::map<std::string, TrustedDevice> copy;
    {
        std::lock_guard lock(devicesLock_);
        // The copy lets the slow file write run without the lock, so requests checking their
        // credential do not wait for the disk.
        copy = devices_;
    }
    try {
        nlohmann::json json = nlohmann::json::object();
        for (const auto& [id, device] : copy) {
            nlohmann::json entry = {{"deviceId", device.deviceId},
                                    {"issuedAt", referenceSeconds(device.issuedAt)},
                                    {"lastSeen", referenceSeconds(device.lastSeen)}};
            if (device.label) entry["label"] = *device.label;
            json[id] = std::move(entry);
        }
        AtomicFile::write(devicesFile_, json.dump(), 0600);
    } catch (const std::exception&) {
        // The list in memory stays authoritative; the next pairing tries the file again.
    }
}

// The device is listed before its credential is handed out, so the first request that brings the
// cookie finds it.
std::string PairingStore::issueCredential() {
    const std::string id = randomToken();
    const TimePoint issued = now();
    {
        std::lock_guard lock(devicesLock_);
        devices_[id] = TrustedDevice{id, issued, issued, std::nullopt};
    }
    // Called after the lock is released, because `persistDevices` takes it again.
    persistDevices();
    return credentialCookieValue(id, issued);
}

size_t PairingStore::deviceCount() const {
    std::lock_guard lock(devicesLock_);
    return devices_.size();
}

// Lower-case hex of the HMAC-SHA256: 32 bytes give 64 characters. Throws on failure, so an empty
// text never passes for a signature.
std::string PairingStore::signature(std::string_view payload) const {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), signingKey_.data(), static_cast<int>(signingKey_.size()),
             reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest,
             &length) == nullptr)
        throw std::runtime_error("HMAC-SHA256 failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xAF becomes "af".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xF];
    }
    return text;
}

std::string PairingStore::credentialCookieValue(const std::string& deviceId, TimePoint issuedAt) const {
    // The signature covers both id and time, so neither can be changed without the key. The dots
    // work as separators because `randomToken` produces none.
    const std::string payload = deviceId + "." + std::to_string(unixSeconds(issuedAt));
    return payload + "." + signature(payload);
}

std::optional<std::string> PairingStore::validDeviceId(std::string_view fromCredential) const {
    const auto pieces = nonEmptyPieces(fromCredential, '.');
    if (pieces.size() != 3) return std::nullopt;
    const auto issued = parseInteger(pieces[1]);
    if (!issued) return std::nullopt;
    // Rebuilt from the parsed number in the form `credentialCookieValue` signs, so a time written
    // "+5" is checked as "5".
    const std::string payload = std::string(pieces[0]) + "." + std::to_string(*issued);
    if (!constantTimeEqual(signature(payload), pieces[2])) return std::nullopt;
    // Compared in floating point so that no issue time, however absurd, overflows; a time in the
    // future is accepted (the signature already proves we issued it).
    const double age = static_cast<double>(unixSeconds(now())) - static_cast<double>(*issued);
    // A credential exactly `credentialLifetime` seconds old is already refused.
    if (!(age < static_cast<double>(credentialLifetime))) return std::nullopt;
    return std::string(pieces[0]);
}

std::optional<std::string>
PairingStore::validDeviceIdFromCookieHeader(const std::optional<std::string>& header) const {
    if (!header) return std::nullopt;
    for (const auto piece : nonEmptyPieces(*header, ';')) {
        // Split at the first "=", so a value may contain more of them.
        const auto equals = piece.find('=');
        if (equals == std::string_view::npos) continue;
        const auto name = piece.substr(0, equals);
        const auto value = piece.substr(equals + 1);
        // A cookie with an empty value is passed over and does not count as the first of our name.
        if (name.empty() || value.empty()) continue;
        // In "a=1; b=2" the second piece starts with a space, hence the trimming; the value is
        // used as it stands.
        if (trimWhitespace(name) != cookieName) continue;
        // Only the first cookie of our name decides; a later one cannot rescue a bad first one.
        return validDeviceId(value);
    }
    return std::nullopt;
}

bool PairingStore::hasValidCredential(const std::optional<std::string>& cookieHeader) {
    const auto id = validDeviceIdFromCookieHeader(cookieHeader);
    if (!id) return false;
    std::lock_guard lock(devicesLock_);
    // A device no longer in the list is refused even though its signature is still good.
    const auto found = devices_.find(*id);
    if (found == devices_.end()) return false;
    // Changes only the memory; the file gets the new time when `persistDevices` next runs.
    found->second.lastSeen = now();
    return true;
}

// The time taken depends on the lengths but not on where the first difference lies, so it does not
// reveal how much of a guess was right.
bool PairingStore::constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// 16 random bytes make 24 Base64 characters, the last two of them "=". Without these, 22 remain.
std::string PairingStore::randomToken() {
    unsigned char bytes[16];
    secureRandom(bytes, sizeof bytes);
    // EVP_EncodeBlock writes 24 characters and a closing zero byte, 25 in all.
    unsigned char encoded[32] = {};
    const int length = EVP_EncodeBlock(encoded, bytes, sizeof bytes);
    std::string token;
    for (int i = 0; i < length; ++i) {
        const char c = static_cast<char>(encoded[i]);
        if (c == '=') continue;
        // The URL-safe alphabet, so a token can stand in a link or cookie without escaping.
        token += c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return token;
}

std::string PairingStore::randomCode() {
    // Rejection sampling: only draws below the largest multiple of 10^6 that fits in 32 bits are
    // used, so every code is equally likely (a plain modulo would favour the low codes).
    constexpr uint32_t range = 1'000'000;
    // 2^32 / 1'000'000 is 4294 in whole numbers, so the limit is 4'294'000'000 and about one draw
    // in 4,400 is repeated.
    constexpr uint32_t limit = static_cast<uint32_t>((uint64_t{1} << 32) / range * range);
    for (;;) {
        unsigned char bytes[4];
        secureRandom(bytes, sizeof bytes);
        const uint32_t draw =
            uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
        if (draw >= limit) continue;
        char text[8];
        // Zeros are padded on the left: a draw of 4'000'042 leaves 42 and gives "000042". Six
        // digits and the zero byte fit in the 8 characters.
        std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(draw % range));
        return text;
    }
}

// The device file counts seconds from 2001, fractions kept: Unix time 978'307'201.5 is stored as
// 1.5.
double PairingStore::referenceSeconds(TimePoint time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count() - referenceEpoch;
}

PairingStore::TimePoint PairingStore::fromReferenceSeconds(double seconds) {
    // Kept inside what the clock can represent (about 1678-2262), so that no stored number, however
    // strange, overflows the conversion.
    constexpr double limit = 9.0e9;
    double unix = seconds + referenceEpoch;
    if (!(unix > -limit)) unix = -limit; // also catches NaN
    if (unix > limit) unix = limit;
    const auto sinceUnix = std::chrono::duration<double>(unix);
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(sinceUnix));
}

} // namespace loftsound
