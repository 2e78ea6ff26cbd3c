// Capture-to-encode latency of screen video on a private Xvfb: a full-screen window changes colour
// and the time until the streamer hands out the encoded frame that shows it is measured (p50, p99),
// with its two halves: change to captured picture, and picture to encoded frame. Shown against the
// baseline of one frame interval at 60 fps (16.7 ms): vs_frame_interval below 1 means a change
// reaches the encoder's output within the frame it happened in.

#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundCore/Video/NV12Converter.h"
#include "LoftsoundCore/Video/ScreenVideoStreamer.h"
#include "LoftsoundCore/Video/VideoQuality.h"
#include "Support/Xvfb.h"

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

using namespace loftsound;

namespace {

constexpr double frameIntervalMs = 1000.0 / 60;
constexpr int changes = 120;
// Colours far apart in luma, so that a picture tells which change it shows.
constexpr uint32_t colours[] = {0x101010, 0xf0f0f0, 0x2060c0, 0xe0a020};

int lumaOf(uint32_t rgb) {
    uint8_t bgrx[16];
    for (int i = 0; i < 4; ++i)
        bgrx[i * 4] = uint8_t(rgb), bgrx[i * 4 + 1] = uint8_t(rgb >> 8), bgrx[i * 4 + 2] = uint8_t(rgb >> 16);
    auto out = PixelBuffer::make(2, 2);
    NV12Converter().convert(bgrx, 2, 2, 8, *out);
    return out->luma()[0];
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// One full-screen window whose colour the benchmark sets.
class Canvas {
public:
    Canvas(int width, int height) : c_(xcb_connect(nullptr, nullptr)) {
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const uint32_t background = colours[0];
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, uint16_t(width),
                          uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL, &background);
        xcb_map_window(c_, window_);
        sync();
    }
    ~Canvas() { xcb_disconnect(c_); }
    void paint(uint32_t rgb) {
        xcb_change_window_attributes(c_, window_, XCB_CW_BACK_PIXEL, &rgb);
        xcb_clear_area(c_, 0, window_, 0, 0, 0, 0);
        sync();
    }

private:
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    xcb_connection_t* c_;
    xcb_window_t window_ = 0;
};

void BM_CaptureToEncode(benchmark::State& state, VideoQuality quality) {
    const int width = int(quality.maxWidth), height = int(quality.maxHeight);
    test::Xvfb xvfb(width, height);
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    Canvas canvas(width, height);

    std::mutex lock;
    std::condition_variable measured;
    std::vector<double> total, toCapture, toEncode;
    std::atomic<int> expectedLuma{-1};
    double changedAt = 0, capturedAt = 0;
    bool captured = false, done = true;
    const int probe = (height / 4) * width + width / 4; // clear of the pointer in the middle
    auto streamer = ScreenVideoStreamer::make(
        {}, quality,
        [&](const EncodedVideoFrame&) {
            // The encoder hands its output on right after the picture it was given, on the queue.
            std::lock_guard guard(lock);
            if (!captured || done) return;
            const double now = HostClock::nowMs();
            total.push_back(now - changedAt);
            toCapture.push_back(capturedAt - changedAt);
            toEncode.push_back(now - capturedAt);
            done = true;
            measured.notify_all();
        },
        [&](const std::string& text) { state.SkipWithError(text.c_str()); }, nullptr,
        [&](const std::shared_ptr<const PixelBuffer>& image) {
            std::lock_guard guard(lock);
            if (captured || done || std::abs(image->luma()[probe] - expectedLuma) > 3) return;
            captured = true;
            capturedAt = HostClock::nowMs();
        });
    streamer->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the first keyframe is not a sample

    for (auto _ : state) {
        for (int i = 1; i <= changes; ++i) {
            const uint32_t colour = colours[i % 4];
            {
                std::lock_guard guard(lock);
                expectedLuma = lumaOf(colour);
                captured = false;
                done = false;
                changedAt = HostClock::nowMs();
            }
            canvas.paint(colour);
            // Each change is measured on its own: the next comes once this one is out (or lost),
            // after a pause that leaves the stream idle as a screen between changes is.
            {
                std::unique_lock guard(lock);
                measured.wait_for(guard, std::chrono::seconds(1), [&] { return done; });
                done = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    }
    streamer->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard guard(lock);
    state.counters["samples"] = double(total.size());
    state.counters["lost"] = double(changes - int(total.size()));
    state.counters["p50_ms"] = percentile(total, 0.5);
    state.counters["p99_ms"] = percentile(total, 0.99);
    state.counters["p50_capture_ms"] = percentile(toCapture, 0.5);
    state.counters["p50_encode_ms"] = percentile(toEncode, 0.5);
    state.counters["vs_frame_interval_p50"] = percentile(total, 0.5) / frameIntervalMs;
    state.counters["vs_frame_interval_p99"] = percentile(total, 0.99) / frameIntervalMs;
}

} // namespace

int main(int argc, char** argv) {
    for (const VideoQuality& quality : {VideoQuality::p720, VideoQuality::p1080})
        benchmark::RegisterBenchmark(("CaptureToEncode/" + std::to_string(quality.maxHeight) + "p60").c_str(),
                                     BM_CaptureToEncode, quality)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
