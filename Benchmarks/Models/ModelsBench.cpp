// The refresh tick's model work on the main thread: AudioController::refresh() then
// PairingModel::refresh(), with 100 synced listeners, 200 pinged clients and 50 capturable apps.
// Printed: the median and 99th percentile of one tick, as a share of a 16.7 ms frame (60 Hz), and
// against the baseline measured in the same run: copying the engine's figures (listeners, pings,
// apps) alone, which any refresh has to do.

#include "LoftsoundMacKit/App/Preferences.h"
#include "LoftsoundMacKit/Models/AudioController.h"
#include "LoftsoundMacKit/Models/FakeEngine.h"
#include "LoftsoundMacKit/Models/PairingModel.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

using namespace loftsound;

namespace {

constexpr int rounds = 2000;
constexpr double frameMs = 1000.0 / 60;

struct Timing {
    double p50 = 0, p99 = 0;
};

Timing measure(const std::function<void(int)>& tick) {
    std::vector<double> ms;
    ms.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        tick(i);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[rounds / 2], ms[rounds * 99 / 100]};
}

} // namespace

int main() {
    test::qtApp();
    char pattern[] = "/tmp/loftsound-models-bench-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(pattern);
    PreferenceStore preferences(folder / "bench.conf");

    test::FakeEngine engine;
    engine.running = true;
    engine.ip = "192.168.1.20";
    engine.addresses = true;
    engine.identity = true;
    for (int i = 0; i < 100; ++i)
        engine.sync.push_back({"listener-" + std::to_string(i),
                               "Phone " + std::to_string(i),
                               {},
                               0,
                               500.0 + i % 7,
                               i % 3 ? "pcm" : "aac",
                               i % 10 == 0});
    RuntimeStats stats;
    stats.listeners = 200;
    for (int i = 0; i < 200; ++i)
        stats.pings.push_back({"192.168.1." + std::to_string(i), 12.0});
    engine.figures = stats;
    std::vector<CaptureApp> apps;
    for (int i = 0; i < 50; ++i)
        apps.push_back({"app" + std::to_string(i),
                        "App " + std::to_string(i),
                        {uint32_t(100 + 2 * i), uint32_t(101 + 2 * i)}});

    AudioController audio(engine, preferences, Runtime::Options{}, [&] { return apps; });
    PairingModel pairing(engine, [] { return std::string("https://pair.example.org"); });

    // Round-trip times move at every tick, so the receivers list is taken over every time.
    auto vary = [&](int i) { engine.figures->pings[size_t(i) % 200].rttMs = 10.0 + i % 5; };
    const Timing baseline = measure([&](int i) {
        vary(i);
        auto listeners = engine.syncListeners();
        auto figures = engine.stats();
        auto copy = apps;
        if (listeners.size() + figures->pings.size() + copy.size() == 0) std::puts("");
    });
    const Timing tick = measure([&](int i) {
        vary(i);
        audio.refresh();
        pairing.refresh();
    });
    // The link token rotates (every 10 minutes): that tick renders a new QR image.
    const Timing rotating = measure([&](int i) {
        vary(i);
        engine.token = "token-" + std::to_string(i);
        audio.refresh();
        pairing.refresh();
    });

    auto line = [&](const char* what, const Timing& t) {
        std::printf("  %-44s p50 %7.3f ms  p99 %7.3f ms  = %5.1f%% of a frame  ratio %.1f x baseline\n", what,
                    t.p50, t.p99, 100 * t.p99 / frameMs, t.p99 / std::max(baseline.p99, 1e-6));
    };
    std::printf("refresh tick with 100 synced listeners, 200 pings, 50 apps (%d rounds; frame %.1f ms)\n",
                rounds, frameMs);
    std::printf("  %-44s p50 %7.3f ms  p99 %7.3f ms\n", "baseline: copying the engine's figures",
                baseline.p50, baseline.p99);
    line("AudioController + PairingModel refresh", tick);
    line("the same, with a new link token (QR render)", rotating);
    std::filesystem::remove_all(folder);
    return 0;
}
