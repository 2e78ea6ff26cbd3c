/*
 * Writes the JSON texts for the pages (test blips, tighten, hello) and folds their reports into
 * the listener table. The hub's lock covers the values that must agree within one message and each
 * listener update. Reports are parsed before the lock is taken, and an accepted one may return a
 * log line for the caller. Ordered JSON keeps the fields in the order they are set here.
 */
#include "LoftsoundCore/Sync/SyncHub.h"

#include "LoftsoundCore/AAC/AACEncoder.h"
#include "LoftsoundPlatform/Log.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>

namespace loftsound {

namespace {

// The pattern must hold exactly one conversion for a double. The text goes in front of the number
// and never through snprintf, so a percent sign in a listener's name is harmless.
std::string format(const char* pattern, const std::string& text, double value) {
    char number[64];
    std::snprintf(number, sizeof number, pattern, value);
    return text + number;
}

// The first `count` characters of UTF-8 text.
std::string firstCharacters(const std::string& text, size_t count) {
    size_t end = 0, seen = 0;
    while (end < text.size()) {
        // Bytes of the form 10xxxxxx continue a character and are not counted. Stopping at the
        // next lead byte keeps the last character whole: a two-byte letter followed by "ab", cut
        // to 2, gives 3 bytes.
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) {
            if (seen == count) break;
            ++seen;
        }
        ++end;
    }
    return text.substr(0, end);
}

} // namespace

// Whole units, rounded down: 1500 gives "1 s" and 90000 gives "1 min".
std::string SyncHub::label(int64_t delayMs) {
    if (delayMs < 1000) return std::to_string(delayMs) + " ms";
    if (delayMs < 60000) return std::to_string(delayMs / 1000) + " s";
    return std::to_string(delayMs / 60000) + " min";
}

std::string SyncHub::latencySetLine(const std::string& deviceID, double ms) {
    return format(" set to %+.1f ms", "sync: latency of " + Log::escape(firstCharacters(deviceID, 8), 64),
                  ms);
}

int SyncHub::aacPrimingFrames() {
    static std::once_flag once;
    static int frames = AACEncoder::primingFrames;
    // The probe encoder is built once per process. A failure is caught inside the call, so it
    // counts as done and is not tried again.
    std::call_once(once, [] {
        try {
            const AACEncoder probe(aacBitRate);
            frames = probe.encoderDelayFrames();
        } catch (const std::exception&) {
            // No encoder: no AAC is sent either, and the documented value stands.
        }
    });
    return frames;
}

std::string SyncHub::testMessage(const std::string& id) const {
    nlohmann::ordered_json message;
    message["type"] = "sync-test";
    // Held until the text is written, so that the on flag and the slot map belong to the same test
    // state.
    std::lock_guard guard(lock_);
    message["on"] = testing_.load();
    if (testSlots_) {
        message["slots"] = testSlots_->count;
        // Stays -1 when the listener is unknown or its device has no slot in the map; without a
        // map both slot fields are left out.
        int slot = -1;
        if (const auto it = listeners_.find(id); it != listeners_.end()) {
            const auto found = testSlots_->byDevice.find(it->second.deviceID);
            if (found != testSlots_->byDevice.end()) slot = found->second;
        }
        message["slot"] = slot;
    }
    return SyncWire::writeInOrder(message);
}

std::string SyncHub::tighten() {
    int64_t generation;
    {
        std::lock_guard guard(lock_);
        // fetch_add returns the old value, hence the + 1: at generation 4 the message carries 5.
        generation = generation_.fetch_add(1) + 1;
    }
    nlohmann::ordered_json message;
    message["type"] = "sync-tighten";
    message["generation"] = generation;
    return SyncWire::writeInOrder(message);
}

std::string SyncHub::hello(const std::string& codec) const {
    const bool aac = codec == "aac";
    // Asked for before the lock, because the first call may construct an encoder.
    const int priming = aac ? aacPrimingFrames() : 0;
    nlohmann::ordered_json message;
    message["type"] = "sync-hello";
    {
        std::lock_guard guard(lock_);
        message["delayMs"] = delayMs_.load();
        message["generation"] = generation_.load();
    }
    message["sampleRate"] = int(WireFormat::sampleRate);
    message["channels"] = WireFormat::channels;
    message["codec"] = codec;
    if (aac) {
        message["descriptionBase64"] = SyncWire::base64(AACEncoder::audioSpecificConfig());
        message["codecString"] = AACEncoder::mimeCodec;
        message["primingFrames"] = priming;
    }
    return SyncWire::writeInOrder(message);
}

// An empty result means either a malformed report, logged here, or one that gives the caller
// nothing to log.
std::optional<std::string> SyncHub::report(const std::string& id, const nlohmann::json& message) {
    const auto parsed = SyncWire::readReport(message);
    if (!parsed) {
        Log::info(SyncWire::malformedLine("sync-report", id));
        return std::nullopt;
    }
    return report(id, *parsed);
}

std::optional<std::string> SyncHub::report(const std::string& id, const SyncWire::Report& report) {
    std::lock_guard guard(lock_);
    const auto it = listeners_.find(id);
    if (it == listeners_.end()) return std::nullopt;
    // Changed as a copy and moved back at the end, so an exception on the way leaves the stored
    // listener as it was.
    Listener updated = it->second;
    std::optional<std::string> line;
    if (report.latencyMs) {
        // A line comes only for the first latency or a changed one, and it uses the name from
        // before this report.
        if (!updated.appliedLatencyMs || *updated.appliedLatencyMs != *report.latencyMs)
            line =
                format(" applies %+.1f ms", "sync: " + updated.name, *report.latencyMs); // one line already
        updated.appliedLatencyMs = report.latencyMs;
    }
    // A report without a latency or with an empty name keeps the earlier one, while these fields
    // are replaced every time; a missing soundRunning counts as running.
    updated.heardBehindMs = report.heardBehindMs;
    updated.soundRunning = report.soundRunning.value_or(true);
    updated.errorMs = report.errorMs;
    updated.outputLatencyMs = report.outputLatencyMs;
    updated.clockRttMs = report.rttMs;
    updated.decoderShiftMs = report.decoderShiftMs;
    if (report.name && !report.name->empty()) updated.name = *report.name;
    updated.lastReport = std::chrono::system_clock::now();
    it->second = std::move(updated);
    return line;
}

} // namespace loftsound
