// What one screen picture costs: captured BGRX pixels converted to NV12 (BT.709, limited range)
// and encoded, in milliseconds per frame, for each preset size with H.264 and with HEVC. Shown
// against two baselines from the same run: the 16.7 ms a frame may take at 60 fps (budget_use, wall
// time; < 1 keeps up), and the ffmpeg command line doing the same conversion and encode with the
// same encoder settings on the same frames (vs_ffmpeg, on processor time of all threads so that a
// busy machine skews it least; > 1 means we spend less per frame). The two halves are shown too:
// convert_ms (one thread) and encode_ms, with encode_cpu_ms over all the encoder's slice threads
// (encode_threads): on an idle machine encode_cpu_ms / encode_threads is the floor of encode_ms.

#include "LoftsoundCore/Video/EncoderSession.h"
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
#include <sys/resource.h>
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

// Wall and processor time of some work; processor time counts every thread (x265 encodes on a
// pool), so it stays comparable when other work shares the machine.
struct Cost {
    double wallMs = 0;
    double cpuMs = 0;
    Cost operator-(const Cost& o) const { return {wallMs - o.wallMs, cpuMs - o.cpuMs}; }
    Cost operator/(double n) const { return {wallMs / n, cpuMs / n}; }
    Cost& operator+=(const Cost& o) {
        wallMs += o.wallMs, cpuMs += o.cpuMs;
        return *this;
    }
};

double cpuMs(int who) {
    rusage usage{};
    getrusage(who, &usage);
    const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1000 + double(t.tv_usec) / 1000; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

template <typename Work> Cost measure(int who, Work work) {
    const double cpu = cpuMs(who);
    const auto begin = std::chrono::steady_clock::now();
    if (!work()) return {-1, -1};
    return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count(),
            cpuMs(who) - cpu};
}

// Our path, per frame: the conversion and the encode, each measured on its own (the encode's
// processor time counts the encoder's slice threads too).
struct Ours {
    Cost convert, encode;
};
Ours ours(const Case& c, const std::vector<std::vector<uint8_t>>& pictures, int frames) {
    const int width = int(c.quality.maxWidth), height = int(c.quality.maxHeight);
    NV12Converter converter;
    H264Encoder encoder(c.quality.bitRate, c.hevc);
    size_t bytes = 0;
    const auto onFrame = [&](const EncodedVideoFrame& f) { bytes += f.avcc.size(); };
    std::vector<std::shared_ptr<PixelBuffer>> images;
    for (int i = 0; i < distinctFrames; ++i)
        images.push_back(PixelBuffer::make(width, height));
    const auto convert = [&](int i) {
        const size_t k = size_t(i % distinctFrames);
        converter.convert(pictures[k].data(), width, height, width * 4, *images[k]);
    };
    convert(0);
    encoder.encode(images[0], 0, false, onFrame); // opens the session, which is not a per-frame cost
    Ours cost;
    cost.convert = measure(RUSAGE_SELF, [&] {
        for (int i = 1; i <= frames; ++i)
            convert(i);
        return true;
    });
    cost.encode = measure(RUSAGE_SELF, [&] {
        for (int i = 1; i <= frames; ++i)
            encoder.encode(images[size_t(i % distinctFrames)], double(i), false, onFrame);
        return true;
    });
    benchmark::DoNotOptimize(bytes);
    return {cost.convert / frames, cost.encode / frames};
}

// The same frames through the ffmpeg tool with the encoder settings the session uses: `frames`
// frames after the first, the whole run with process start and encoder opening.
Cost ffmpegRun(const Case& c, const std::string& rawPath, int frames) {
    const std::string rate = std::to_string(c.hevc ? c.quality.bitRate * 6 / 10 : c.quality.bitRate);
    const std::string codec =
        c.hevc
            ? "-c:v libx265 -preset ultrafast -tune zerolatency -profile:v main -forced-idr 1 -x265-params "
              "frame-threads=1:rc-lookahead=0:open-gop=0:scenecut=0:bframes=0:repeat-headers=0:info=0:"
              "log-level=error"
            : "-c:v libx264 -preset superfast -tune zerolatency -profile:v high -forced-idr 1 -threads " +
                  std::to_string(EncoderSession::threadsFor(int(c.quality.maxHeight))) +
                  " -x264-params "
                  "sliced-threads=1:rc-lookahead=0:sync-lookahead=0:bframes=0:weightp=0:scenecut=0:log=0";
    const std::string command = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt bgr0 -s " +
                                std::to_string(c.quality.maxWidth) + "x" +
                                std::to_string(c.quality.maxHeight) + " -framerate 60 -stream_loop -1 -i '" +
                                rawPath + "' -frames:v " + std::to_string(frames + 1) +
                                " -vf scale=flags=bilinear:out_color_matrix=bt709:out_range=tv,format=" +
                                (c.hevc ? "yuv420p" : "nv12") + " " + codec + " -g 3600 -bf 0 -b:v " + rate +
                                " -maxrate " + rate + " -bufsize " + rate + " -f null -";
    return measure(RUSAGE_CHILDREN, [&] { return std::system(command.c_str()) == 0; });
}

// The tool's cost of one more frame: a run of one frame is taken off a long run, which leaves
// starting the process and opening the encoder out, as they are for our figure.
Cost ffmpeg(const Case& c, const std::string& rawPath, int frames) {
    const Cost shortRun = ffmpegRun(c, rawPath, 0);
    const Cost longRun = ffmpegRun(c, rawPath, frames);
    if (shortRun.wallMs < 0 || longRun.wallMs < 0) return {-1, -1};
    return (longRun - shortRun) / frames;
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
    Cost convert, encode, theirs;
    int runs = 0;
    for (auto _ : state) {
        const Cost baseline = ffmpeg(c, rawPath, frames);
        if (baseline.wallMs < 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        const Ours cost = ours(c, pictures, frames);
        state.SetIterationTime((cost.convert.wallMs + cost.encode.wallMs) * frames / 1000);
        convert += cost.convert;
        encode += cost.encode;
        theirs += baseline;
        ++runs;
    }
    std::filesystem::remove_all(dir);
    if (runs == 0) return;
    convert = convert / runs;
    encode = encode / runs;
    theirs = theirs / runs;
    const Cost mine{convert.wallMs + encode.wallMs, convert.cpuMs + encode.cpuMs};
    state.counters["ms_per_frame"] = mine.wallMs;
    state.counters["budget_use"] = mine.wallMs / budgetMs;
    state.counters["convert_ms"] = convert.wallMs;
    state.counters["encode_ms"] = encode.wallMs;
    state.counters["encode_cpu_ms"] = encode.cpuMs;
    if (!c.hevc) state.counters["encode_threads"] = EncoderSession::threadsFor(height);
    state.counters["cpu_ms_per_frame"] = mine.cpuMs;
    state.counters["ffmpeg_cpu_ms_per_frame"] = theirs.cpuMs;
    state.counters["vs_ffmpeg"] = theirs.cpuMs / mine.cpuMs;
}

} // namespace

int main(int argc, char** argv) {
    for (const bool hevc : {false, true})
        for (const VideoQuality& quality : VideoQuality::allCases)
            benchmark::RegisterBenchmark(((hevc ? "ConvertAndEncode/hevc_" : "ConvertAndEncode/h264_") +
                                          std::to_string(quality.maxHeight) + "p")
                                             .c_str(),
                                         BM_ConvertAndEncode, Case{quality, hevc})
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
