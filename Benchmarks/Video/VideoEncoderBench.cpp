// What one screen picture costs: captured BGRX pixels converted to NV12 (BT.709, limited range)
// and encoded, in milliseconds per frame, for each preset size with H.264 and with HEVC. Shown
// against two baselines from the same run: the 16.7 ms a frame may take at 60 fps (budget_use < 1
// keeps up), and the ffmpeg command line doing the same conversion and encode with the same
// encoder settings on the same frames (vs_ffmpeg > 1 means we are faster per frame).

#include "LoftsoundCore/Video/H264Encoder.h"
#include "LoftsoundCore/Video/NV12Converter.h"
#include "LoftsoundCore/Video/VideoQuality.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <unistd.h>

using namespace loftsound;

namespace {

constexpr int distinctFrames = 8;
constexpr double budgetMs = 1000.0 / 60;

int framesFor(int64_t height) {
    return height > 1440 ? 60 : 120;
}

// A desktop-like picture: a gradient backdrop, two "windows" of text-like stripes, one of which
// scrolls, and a box that moves, so that consecutive frames differ the way a screen does.
std::vector<uint8_t> desktop(int width, int height, int step) {
    std::vector<uint8_t> bgrx(size_t(width) * size_t(height) * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &bgrx[(size_t(y) * size_t(width) + size_t(x)) * 4];
            p[0] = uint8_t(80 + x * 100 / width), p[1] = uint8_t(40 + y * 120 / height), p[2] = 90, p[3] = 0;
            const bool inLeft = x > width / 10 && x < width / 2 && y > height / 8 && y < height * 7 / 8;
            const bool inRight =
                x > width * 11 / 20 && x < width * 9 / 10 && y > height / 5 && y < height * 3 / 5;
            if (inLeft || inRight) {
                const int row = inLeft ? y + step * 6 : y; // the left window scrolls
                const bool ink = (row % 18) < 11 && ((x * 7 + (row / 18) * 13) % 23) < 9 && (x % 97) > 6;
                const uint8_t v = ink ? 30 : 245;
                p[0] = p[1] = p[2] = v;
            }
            const int bx = width / 4 + step * width / 40, by = height / 2;
            if (x >= bx && x < bx + width / 12 && y >= by && y < by + height / 10)
                p[0] = 20, p[1] = 200, p[2] = 240;
        }
    }
    return bgrx;
}

struct Case {
    VideoQuality quality;
    bool hevc;
};

// Our path: convert and encode every frame, timed together.
double ourMsPerFrame(const Case& c, const std::vector<std::vector<uint8_t>>& pictures, int frames) {
    const int width = int(c.quality.maxWidth), height = int(c.quality.maxHeight);
    NV12Converter converter;
    H264Encoder encoder(c.quality.bitRate, c.hevc);
    size_t bytes = 0;
    const auto onFrame = [&](const EncodedVideoFrame& f) { bytes += f.avcc.size(); };
    // The first frame opens the session; that is not a per-frame cost.
    {
        auto image = PixelBuffer::make(width, height);
        converter.convert(pictures[0].data(), width, height, width * 4, *image);
        encoder.encode(image, 0, false, onFrame);
    }
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        auto image = PixelBuffer::make(width, height);
        converter.convert(pictures[size_t(i % distinctFrames)].data(), width, height, width * 4, *image);
        encoder.encode(image, double(i), false, onFrame);
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    benchmark::DoNotOptimize(bytes);
    return ms / frames;
}

// The same frames through the ffmpeg tool with the encoder settings the session uses, for `frames`
// frames after the first; the whole run's wall time, process start and encoder opening included.
double ffmpegRunMs(const Case& c, const std::string& rawPath, int frames) {
    const int64_t rate = c.hevc ? c.quality.bitRate * 6 / 10 : c.quality.bitRate;
    const std::string r = std::to_string(rate);
    const std::string codec =
        c.hevc
            ? "-c:v libx265 -preset ultrafast -tune zerolatency -profile:v main -forced-idr 1 -x265-params "
              "frame-threads=1:rc-lookahead=0:open-gop=0:scenecut=0:bframes=0:repeat-headers=0:info=0:log-"
              "level="
              "error"
            : "-c:v libx264 -preset superfast -tune zerolatency -profile:v high -forced-idr 1 -threads 1 "
              "-x264-params scenecut=0:log=0";
    const std::string format = c.hevc ? "yuv420p" : "nv12";
    const std::string command =
        "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt bgr0 -s " + std::to_string(c.quality.maxWidth) +
        "x" + std::to_string(c.quality.maxHeight) + " -framerate 60 -stream_loop -1 -i '" + rawPath +
        "' -frames:v " + std::to_string(frames + 1) +
        " -vf scale=flags=bilinear:out_color_matrix=bt709:out_range=tv,format=" + format + " " + codec +
        " -g 3600 -bf 0 -b:v " + r + " -maxrate " + r + " -bufsize " + r + " -f null -";
    const auto begin = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    return status == 0 ? ms : -1.0;
}

// The tool's cost of one more frame: a run of one frame is taken off a long run, which leaves
// starting the process and opening the encoder out, as they are for our figure.
double ffmpegMsPerFrame(const Case& c, const std::string& rawPath, int frames) {
    const double shortRun = ffmpegRunMs(c, rawPath, 0);
    const double longRun = ffmpegRunMs(c, rawPath, frames);
    return shortRun < 0 || longRun < 0 ? -1.0 : (longRun - shortRun) / frames;
}

void BM_ConvertAndEncode(benchmark::State& state, Case c) {
    const int width = int(c.quality.maxWidth), height = int(c.quality.maxHeight);
    const int frames = framesFor(height);
    std::vector<std::vector<uint8_t>> pictures;
    for (int i = 0; i < distinctFrames; ++i)
        pictures.push_back(desktop(width, height, i));
    char tmpl[] = "/tmp/loftsound-video-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string rawPath = dir + "/frames.bgrx";
    {
        std::ofstream raw(rawPath, std::ios::binary);
        for (const auto& p : pictures)
            raw.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
    }
    double ours = 0, ffmpeg = 0;
    int runs = 0;
    for (auto _ : state) {
        const double theirs = ffmpegMsPerFrame(c, rawPath, frames);
        if (theirs < 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        const double mine = ourMsPerFrame(c, pictures, frames);
        state.SetIterationTime(mine * frames / 1000);
        ours += mine;
        ffmpeg += theirs;
        ++runs;
    }
    std::filesystem::remove_all(dir);
    if (runs == 0) return;
    state.counters["ms_per_frame"] = ours / runs;
    state.counters["ffmpeg_ms_per_frame"] = ffmpeg / runs;
    state.counters["budget_use"] = ours / runs / budgetMs;
    state.counters["vs_ffmpeg"] = ffmpeg / ours;
}

} // namespace

BENCHMARK_CAPTURE(BM_ConvertAndEncode, h264_720p, Case{VideoQuality::p720, false})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvertAndEncode, h264_1080p, Case{VideoQuality::p1080, false})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvertAndEncode, h264_1440p, Case{VideoQuality::p1440, false})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvertAndEncode, h264_4k, Case{VideoQuality::p2160, false})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvertAndEncode, hevc_720p, Case{VideoQuality::p720, true})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvertAndEncode, hevc_1080p, Case{VideoQuality::p1080, true})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvertAndEncode, hevc_1440p, Case{VideoQuality::p1440, true})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvertAndEncode, hevc_4k, Case{VideoQuality::p2160, true})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
