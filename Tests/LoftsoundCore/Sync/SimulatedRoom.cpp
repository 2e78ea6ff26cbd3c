#include "Sync/SimulatedRoom.h"

#include "LoftsoundCore/Sync/SyncChirp.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <random>

namespace loftsound::test {

namespace {

constexpr double rate = 48000;
constexpr size_t bufferFrames = 480;

class SimulatedRecorder : public SyncRoomRecorder {
public:
    explicit SimulatedRecorder(SimulatedRoom& room) : room_(room) {}
    void start() override { from_ = room_.nowMs() + room_.options().firstSoundMs; }
    void stop() override {
        if (!until_) until_ = room_.nowMs();
    }
    RoomMicrophone::Recording recording() override {
        return room_.record(from_, until_.value_or(room_.nowMs()));
    }
    // Told without making a recording (each one draws new noise).
    std::optional<double> recordedUntilMs() override {
        const double until = until_.value_or(room_.nowMs());
        return until >= from_ ? std::optional(until) : std::nullopt;
    }

private:
    SimulatedRoom& room_;
    double from_ = 0;
    std::optional<double> until_;
};

} // namespace

void SimulatedServer::setSyncTest(bool on, std::optional<std::map<std::string, int>> slotByDevice) {
    testSwitches.push_back(on);
    hub.setTesting(on, std::move(slotByDevice));
}

void SimulatedServer::setSyncLatency(double ms, const std::string& listenerID) {
    hub.setLatency(SyncHub::clampLatency(ms), listenerID);
}

SimulatedRoom::SimulatedRoom(SimulatedServer& server, Options options)
    : server_(server), options_(options), now_(options.startMs) {
    // The room's answer to one blip: the direct path, then a decaying tail of reflections that
    // begins 3 ms later.
    const auto dry = SyncChirp::samples(rate);
    std::mt19937 random(options.seed * 7919u);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    const size_t tailStart = size_t(rate * 0.003), tailLength = size_t(rate * options.rt60Ms / 1000);
    std::vector<float> response(tailStart + tailLength, 0.0f);
    response[0] = 1.0f;
    for (size_t i = 0; i < tailLength; ++i) {
        const double decay = std::exp(-6.9 * double(i) / double(tailLength)); // -60 dB at the end
        response[tailStart + i] = float(options.reverb * 0.1 * decay) * gauss(random);
    }
    blip_.assign(dry.size() + response.size() - 1, 0.0f);
    for (size_t i = 0; i < dry.size(); ++i)
        for (size_t j = 0; j < response.size(); ++j)
            blip_[i + j] += float(options.level) * dry[i] * response[j];
}

void SimulatedRoom::join(const Page& page) {
    pages_[page.listenerID] = page;
    server_.hub.join(page.listenerID, page.name, page.deviceID, false);
}

void SimulatedRoom::leave(const std::string& listenerID) {
    pages_.erase(listenerID);
    server_.hub.remove(listenerID);
}

bool SimulatedRoom::sleepUntil(double macMs, const std::stop_token& stop) {
    if (onSleep) onSleep(now_, macMs);
    if (stop.stop_requested()) return false;
    now_ = std::max(now_, macMs);
    return true;
}

std::unique_ptr<SyncRoomRecorder> SimulatedRoom::microphone() {
    if (microphoneFailure) throw *microphoneFailure;
    return std::make_unique<SimulatedRecorder>(*this);
}

RoomMicrophone::Recording SimulatedRoom::record(double fromMs, double untilMs) {
    RoomMicrophone::Recording recording;
    recording.sampleRate = rate;
    const auto count = size_t(std::max(0.0, (untilMs - fromMs) * rate / 1000));
    recording.samples.resize(count);
    // Room noise at the wanted distance below the direct blip's power over its 50 ms.
    const double blipRms = options_.level * std::sqrt(0.375 / 2);
    std::mt19937 random(options_.seed + unsigned(++recordings_) * 104729u);
    std::normal_distribution<float> noise(0.0f, float(blipRms / std::pow(10.0, options_.snrDb / 20)));
    for (auto& v : recording.samples)
        v = noise(random);
    for (size_t i = 0; i < count; i += bufferFrames)
        recording.anchors.push_back({i, fromMs + double(i) * 1000 / rate});

    // Every page sounds the blips its "sync-test" message leaves it, as the page does: every one
    // without slots (blips on by hand), those of its own slot's seconds with slots, and none with
    // slot -1 (its device joined after the slots were handed out).
    for (const auto& [id, page] : pages_) {
        const auto test = nlohmann::json::parse(server_.hub.testMessage(id));
        if (!test.value("on", false)) continue;
        const bool slotted = test.contains("slots");
        const int slots = slotted ? int(test["slots"]) : 0, slot = slotted ? int(test["slot"]) : 0;
        if (slotted && (slot < 0 || slots <= 0)) continue;
        const double played = server_.hub.delayMs() + server_.hub.latency(id) + page.errorMs;
        for (auto s = int64_t(std::floor((fromMs - played) / 1000)) - 1;
             1000.0 * double(s) + played < untilMs; ++s) {
            if (slotted && ((s % slots) + slots) % slots != slot) continue;
            const double at = (1000.0 * double(s) + played - fromMs) * rate / 1000;
            // Whole samples plus a fraction, so onsets fall between samples as they do in a room.
            const double first = std::floor(at), fraction = at - first;
            for (size_t k = 0; k < blip_.size(); ++k) {
                const double index = first + double(k);
                if (index < 0 || index >= double(count)) continue;
                const float before = k ? blip_[k - 1] : 0.0f;
                recording.samples[size_t(index)] += float((1 - fraction) * blip_[k] + fraction * before);
            }
        }
    }
    return recording;
}

std::vector<SimulatedRoom::Page> SimulatedRoom::pages(int count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> magnitude(5, 80);
    std::bernoulli_distribution negative(0.5);
    std::vector<Page> out;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Device %02d", i);
        const double e = magnitude(random);
        out.push_back(
            {"c" + std::to_string(i + 1), "dev-" + std::to_string(i), name, negative(random) ? -e : e});
    }
    return out;
}

} // namespace loftsound::test
