// The AAC worker's encoding speed, both encoders together (256 kb/s ADTS + 128 kb/s raw), as a
// real-time factor, against the ffmpeg command-line encoder ("-c:a aac") making the same two
// streams from the same input in the same run. Higher is faster; worker_vs_ffmpeg > 1 means the
// worker keeps up better than the baseline.

#include "LoftsoundCore/AAC/AACEncoderWorker.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/log.h>
}

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

using namespace loftsound;

namespace {

constexpr int seconds = 60;

// A chord with a little noise: enough content that the encoders do real work.
const PCMBuffer& input() {
    static const PCMBuffer audio = [] {
        PCMBuffer out(size_t(seconds) * 48000 * 4);
        std::mt19937 random(7);
        std::uniform_real_distribution<double> noise(-0.02, 0.02);
        for (int i = 0; i < seconds * 48000; ++i) {
            const double t = i / 48000.0;
            const double l = 0.25 * std::sin(2 * std::numbers::pi * 220 * t) +
                             0.15 * std::sin(2 * std::numbers::pi * 1760 * t * (1 + 0.01 * std::sin(t))) +
                             noise(random);
            const double r = 0.25 * std::sin(2 * std::numbers::pi * 330 * t) +
                             0.1 * std::sin(2 * std::numbers::pi * 5000 * t) + noise(random);
            const auto lv = uint16_t(int16_t(l * 32767)), rv = uint16_t(int16_t(r * 32767));
            out[size_t(i) * 4] = uint8_t(lv);
            out[size_t(i) * 4 + 1] = uint8_t(lv >> 8);
            out[size_t(i) * 4 + 2] = uint8_t(rv);
            out[size_t(i) * 4 + 3] = uint8_t(rv >> 8);
        }
        return out;
    }();
    return audio;
}

// Feeds the whole input through a running worker in sender-sized chunks, never more than a second
// ahead of it (its pipe holds two), and waits until every complete packet came out.
double workerSeconds() {
    std::atomic<size_t> background{0}, talk{0};
    AACEncoderWorker worker([&](const AACEncoder::Bytes&) { background.fetch_add(1); },
                            [&](const AACEncoder::Bytes&) { talk.fetch_add(1); });
    const PCMBuffer& audio = input();
    const size_t blocks = audio.size() / 4096;
    const size_t expected = blocks - 1; // the first block fills the codec's delay line
    const auto begin = std::chrono::steady_clock::now();
    worker.start();
    constexpr size_t chunkBytes = 16384;
    for (size_t at = 0; at < audio.size(); at += chunkBytes) {
        while (worker.pendingBytes() > 192000)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const size_t n = std::min(chunkBytes, audio.size() - at);
        worker.consume(PCMBuffer(audio.begin() + ptrdiff_t(at), audio.begin() + ptrdiff_t(at + n)), 0.0);
    }
    while (background.load() < expected || talk.load() < expected)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    worker.stop();
    return elapsed;
}

// The same two streams from the ffmpeg tool, one process, one input read.
double ffmpegSeconds(const std::string& rawPath, const std::string& dir) {
    const std::string command = "ffmpeg -nostdin -v error -y -f s16le -ar 48000 -ac 2 -i '" + rawPath +
                                "' -c:a aac -b:a 256k -f adts '" + dir +
                                "/bg.aac' -c:a aac -b:a 128k -f adts '" + dir + "/talk.aac'";
    const auto begin = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return status == 0 ? elapsed : -1.0;
}

void BM_AACWorkerAgainstFFmpeg(benchmark::State& state) {
    av_log_set_level(AV_LOG_ERROR);
    char tmpl[] = "/tmp/loftsound-aac-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string rawPath = dir + "/input.raw";
    {
        std::ofstream raw(rawPath, std::ios::binary);
        raw.write(reinterpret_cast<const char*>(input().data()), std::streamsize(input().size()));
    }
    double workerTotal = 0, ffmpegTotal = 0;
    int runs = 0;
    for (auto _ : state) {
        const double ffmpeg = ffmpegSeconds(rawPath, dir);
        if (ffmpeg < 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        const double worker = workerSeconds();
        state.SetIterationTime(worker);
        workerTotal += worker;
        ffmpegTotal += ffmpeg;
        ++runs;
    }
    std::filesystem::remove_all(dir);
    if (runs == 0) return;
    const double workerRTF = seconds * runs / workerTotal;
    const double ffmpegRTF = seconds * runs / ffmpegTotal;
    state.counters["worker_x_realtime"] = workerRTF;
    state.counters["ffmpeg_x_realtime"] = ffmpegRTF;
    state.counters["worker_vs_ffmpeg"] = workerRTF / ffmpegRTF;
}

} // namespace

BENCHMARK(BM_AACWorkerAgainstFFmpeg)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
