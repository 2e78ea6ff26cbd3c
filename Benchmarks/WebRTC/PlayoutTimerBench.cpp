// The push audio device's 10 ms playout pull: the spacing of pulls over three seconds against a
// baseline of a thread sleeping to absolute 10 ms deadlines, measured in the same run. Prints the
// median and the 99th percentile of the spacing for both, and the ratio of their spreads.

#include "LoftsoundRTCShim/LSPushAudioDevice.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace loftsound;
using Clock = std::chrono::steady_clock;

namespace {

// Three hundred stamps give 299 gaps, so the p99 index in spacing() is 299 * 99 / 100 = 296, the
// third largest gap.
constexpr int pulls = 300;

struct Spacing {
    double median = 0, p99 = 0, worst = 0;
};

// Takes stamps in time order; fewer than two leave no gap and give all zeros.
Spacing spacing(const std::vector<Clock::time_point>& times) {
    std::vector<double> gaps;
    for (size_t i = 1; i < times.size(); ++i)
        gaps.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    std::sort(gaps.begin(), gaps.end());
    if (gaps.empty()) return {};
    return {gaps[gaps.size() / 2], gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)], gaps.back()};
}

class StampingDelegate : public RTCAudioDeviceDelegate {
public:
    // The spare room takes pulls that come between the last count() poll and stopPlayout(). Since
    // getPlayoutData() stops at the capacity, push_back never reallocates during a pull.
    StampingDelegate() { times.reserve(pulls + 10); }
    int deliverRecordedData(const RTCAudioTimeStamp&, int, int64_t, const RTCAudioBuffer&) override {
        return 0;
    }
    int getPlayoutData(const RTCAudioTimeStamp&, int, int64_t, RTCAudioBuffer&) override {
        std::lock_guard guard(lock);
        if (times.size() < times.capacity()) times.push_back(Clock::now());
        return 0;
    }
    size_t count() {
        std::lock_guard guard(lock);
        return times.size();
    }
    std::mutex lock;
    std::vector<Clock::time_point> times;
};

} // namespace

int main() {
    std::vector<Clock::time_point> baseline;
    baseline.reserve(pulls);
    auto next = Clock::now();
    for (int i = 0; i < pulls; ++i) {
        // Deadlines advance from the start and not from the wake-up, so lateness does not add up:
        // a wake 2 ms late gives gaps of 12 and then 8 ms.
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
        baseline.push_back(Clock::now());
    }

    LSPushAudioDevice device(48000, 2, 0.01);
    auto delegate = std::make_shared<StampingDelegate>();
    device.initializeWithDelegate(delegate);
    device.initializePlayout();
    device.startPlayout();
    while (delegate->count() < size_t(pulls))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Pulls have to be over before delegate->times is read below, as spacing() takes no lock.
    device.stopPlayout();

    const Spacing base = spacing(baseline);
    const Spacing pull = spacing(delegate->times);
    std::printf("baseline sleep_until 10 ms: median %.3f ms, p99 %.3f ms, worst %.3f ms\n", base.median,
                base.p99, base.worst);
    std::printf("playout pull (timerfd):     median %.3f ms, p99 %.3f ms, worst %.3f ms\n", pull.median,
                pull.p99, pull.worst);
    // The floor of 0.001 ms keeps the ratio finite when the baseline's p99 equals its median.
    const double baseSpread = std::max(base.p99 - base.median, 1e-3);
    std::printf("p99 spread ratio pull/baseline: %.2f\n", (pull.p99 - pull.median) / baseSpread);
    return 0;
}
