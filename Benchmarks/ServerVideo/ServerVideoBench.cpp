// Screen video on a live server with loopback viewers that read everything:
//  - capture-to-socket latency: from a picture's capture time to the moment a viewer has read its
//    frame, p50 and p99, at 720p60 and 1080p60, capturing a private Xvfb whose full-screen window
//    changes colour every frame; against the baseline of one frame interval at 60 fps (16.7 ms);
//  - frames a second that reach the first viewer (each encoded once, whatever the viewer count)
//    with 1, 10 and 50 viewers of the test pattern at 720p, against the same run's one-viewer rate.
// Arguments "latency" or "fan-out" run that part alone.

#include "LoftsoundCore/Server/Server.h"
#include "LoftsoundCore/Server/ServerFeatures.h"
#include "LoftsoundCore/Viewers/VideoViewers.h"
#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundCore/Security/PairingStore.h"
#include "LoftsoundCore/Video/VideoQuality.h"
#include "Support/SyncTestClient.h"
#include "Support/Xvfb.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include <thread>

using namespace loftsound;
using test::SyncTestClient;

namespace {

constexpr double frameIntervalMs = 1000.0 / 60;

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

// A full-screen window that a thread of its own repaints in a new colour every frame interval.
class Painter {
public:
    Painter(int width, int height) : c_(xcb_connect(nullptr, nullptr)) {
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, uint16_t(width),
                          uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0,
                          nullptr);
        xcb_map_window(c_, window_);
        xcb_flush(c_);
        thread_ = std::thread([this] {
            for (uint32_t n = 0; !stop_; ++n) {
                const uint32_t rgb = (n * 0x2f1b07u) & 0xffffffu;
                xcb_change_window_attributes(c_, window_, XCB_CW_BACK_PIXEL, &rgb);
                xcb_clear_area(c_, 0, window_, 0, 0, 0, 0);
                xcb_flush(c_);
                std::this_thread::sleep_for(std::chrono::microseconds(int64_t(frameIntervalMs * 1000)));
            }
        });
    }
    ~Painter() {
        stop_ = true;
        thread_.join();
        xcb_disconnect(c_);
    }

private:
    xcb_connection_t* c_;
    xcb_window_t window_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Run {
    std::filesystem::path folder;
    std::shared_ptr<Server> server;
    uint16_t port = 0;
    std::vector<std::unique_ptr<SyncTestClient>> viewers;

    explicit Run(const VideoQuality& quality) {
        folder =
            std::filesystem::temp_directory_path() / ("server-video-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        auto pairing = std::make_shared<PairingStore>(folder);
        pairing->setOpenAccess(true);
        port = 29788 + uint16_t(::getpid() % 1000);
        server = Server::make(port, uint16_t(port + 1), TLSIdentity(), std::nullopt, pairing, {});
        server->verbose = false;
        server->standardHTTPPort = std::nullopt;
        server->standardHTTPSPort = std::nullopt;
        auto features = ServerFeatures::compose(server);
        server->start();
        features.video->setQuality(quality);
    }
    ~Run() {
        viewers.clear();
        server->stop();
        server.reset();
        std::filesystem::remove_all(folder);
    }

    void grow(size_t count) {
        while (viewers.size() < count) {
            auto viewer = std::make_unique<SyncTestClient>();
            if (!viewer->connect(port) || viewer->upgrade("/ws-video").find(" 101 ") == std::string::npos) {
                std::fprintf(stderr, "a viewer could not connect\n");
                std::exit(1);
            }
            viewers.push_back(std::move(viewer));
        }
    }

    // Reads every viewer for `seconds`; the first viewer's frames give the rate and the latencies.
    struct Seen {
        double framesPerSecond = 0;
        std::vector<double> latencyMs;
    };
    Seen read(double seconds) {
        Seen seen;
        int frames = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            bool any = false;
            for (size_t i = 0; i < viewers.size(); ++i) {
                while (auto message = viewers[i]->next(std::chrono::milliseconds(0))) {
                    any = true;
                    if (i != 0 || message->opcode != WebSocketOpcode::binary || message->payload.size() < 16)
                        continue;
                    double captureMs;
                    std::memcpy(&captureMs, message->payload.data() + 8, 8);
                    seen.latencyMs.push_back(HostClock::nowMs() - captureMs);
                    ++frames;
                }
            }
            if (!any) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        seen.framesPerSecond = frames / seconds;
        return seen;
    }
};

void latency(const char* name, const VideoQuality& quality) {
    test::Xvfb xvfb(int(quality.maxWidth), int(quality.maxHeight));
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    Painter painter(int(quality.maxWidth), int(quality.maxHeight));
    Run run(quality);
    run.grow(1);
    run.read(1.5); // the first keyframe and a settled capture
    const auto seen = run.read(4);
    const double p50 = percentile(seen.latencyMs, 0.5), p99 = percentile(seen.latencyMs, 0.99);
    std::printf(
        "capture_to_socket %-6s frames/s %5.1f  p50 %6.2f ms  p99 %6.2f ms  vs_frame_interval p50 %.2f "
        "p99 %.2f\n",
        name, seen.framesPerSecond, p50, p99, p50 / frameIntervalMs, p99 / frameIntervalMs);
}

} // namespace

// Arguments pick the parts: "latency", "fan-out" (both when none is given).
int main(int argc, char** argv) {
    const std::vector<std::string> parts(argv + 1, argv + argc);
    const auto wanted = [&](const char* part) {
        return parts.empty() || std::find(parts.begin(), parts.end(), part) != parts.end();
    };
    if (wanted("latency")) {
        latency("720p", VideoQuality::p720);
        latency("1080p", VideoQuality::p1080);
    }
    if (!wanted("fan-out")) return 0;

    ::setenv("LOFTSOUND_VIDEO_TEST_PATTERN", "1", 1);
    Run run(VideoQuality::p720);
    double baseline = 0;
    for (const size_t count : {1, 10, 50}) {
        run.grow(count);
        run.read(1.5);
        const auto seen = run.read(4);
        if (count == 1) baseline = seen.framesPerSecond;
        std::printf(
            "fan_out viewers %3zu  frames/s %5.1f  vs_one_viewer %.2f  p99 capture_to_socket %6.2f ms\n",
            count, seen.framesPerSecond, baseline > 0 ? seen.framesPerSecond / baseline : 0,
            percentile(seen.latencyMs, 0.99));
    }
    return 0;
}
