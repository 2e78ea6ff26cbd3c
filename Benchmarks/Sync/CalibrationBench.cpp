// What auto-sync costs, in the simulated room of the calibration's tests (pages with errors between
// ±5 and ±80 ms, noise at 10 dB SNR, a reverb tail), for 2, 8 and 32 devices:
//  - the locator's share of a listening pass: measuring one pass's recording (one locate per blip
//    window), in ms per window and as a share of the window's own 950 ms of sound;
//  - the whole calibration's wall time (both passes with the room's synthesis, the clock skipping
//    every wait) against the host time the calibration spans, the real-time baseline it must beat.
// No time is asserted.

#include "Sync/SimulatedRoom.h"

#include "LoftsoundCore/Sync/SyncCalibration.h"

#include <chrono>
#include <cmath>
#include <cstdio>

using namespace loftsound;
using namespace loftsound::test;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point begin) {
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

void run(int devices) {
    SimulatedServer server;
    SimulatedRoom room(server);
    const auto pages = SimulatedRoom::pages(devices, 11);
    for (const auto& page : pages)
        room.join(page);

    // One pass's recording, measured alone.
    std::map<std::string, int> slots;
    SyncListeningPlan plan;
    for (int i = 0; i < devices; ++i) {
        slots[pages[size_t(i)].deviceID] = i;
        plan.devices.push_back({pages[size_t(i)].deviceID, pages[size_t(i)].name, 0, i});
    }
    server.setSyncTest(true, slots);
    plan.slots = devices;
    plan.delayMs = double(server.hub.delayMs());
    plan.firstSecond = int64_t(std::ceil((room.nowMs() + 400) / 1000));
    auto begin = Clock::now();
    const auto recording = room.record(plan.listenFromMs(), plan.listenUntilMs());
    const double synthesisMs = msSince(begin);
    begin = Clock::now();
    const auto measured = plan.measure(recording);
    const double measureMs = msSince(begin);
    server.setSyncTest(false, std::nullopt);
    int heard = 0;
    for (const auto& m : measured)
        heard += m.blipsHeard;
    const double windows = double(plan.seconds().size());
    const double perWindow = measureMs / windows;

    // The whole calibration.
    SimulatedServer fullServer;
    SimulatedRoom fullRoom(fullServer);
    for (const auto& page : pages)
        fullRoom.join(page);
    SyncCalibration calibration(fullServer, fullRoom);
    const double spanStart = fullRoom.nowMs();
    int passes = 0;
    begin = Clock::now();
    const auto result = calibration.run([&](const std::string&) { ++passes; });
    const double wallMs = msSince(begin);
    const double spanMs = fullRoom.nowMs() - spanStart;
    double worst = 0;
    for (const auto& page : pages) {
        const auto stored = fullServer.hub.latencyByDevice();
        const auto it = stored.find(page.deviceID);
        worst = std::max(worst, std::abs((it == stored.end() ? 0 : it->second) + page.errorMs));
    }

    std::printf("devices %2d: locate %.2f ms per window = %.4f of the window's 950 ms (%d/%d blips heard; "
                "synthesis of the %.1f s recording %.0f ms)\n",
                devices, perWindow, perWindow / 950.0, heard, int(windows),
                recording.samples.size() / 48000.0, synthesisMs);
    std::printf(
        "            calibration %.0f ms wall for %.1f s of host time = %.4f of real time, %d passes, "
        "worst stored latency %.2f ms from the truth\n",
        wallMs, spanMs / 1000, wallMs / spanMs, passes, worst);
    (void)result;
}

} // namespace

int main() {
    for (int devices : {2, 8, 32})
        run(devices);
    return 0;
}
