// Two costs of Broadcast mode, each as a ratio against a baseline measured in the same run:
//  - locate: one ChirpLocator::locate on a 0.95 s recording (the correlation's 65536-point
//    transforms, done as real transforms with the blip's spectrum kept, and the linear passes),
//    against the three 65536-point complex transforms of the plain method through FFTW's planner
//    (FFTW_MEASURE, single precision). locate_vs_fftw3 < 1 means a whole search costs less than
//    FFTW's three bare transforms; kiss3_vs_fftw3 compares the three complex transforms alone.
//  - per chunk: what the sender thread spends on one 256-frame chunk in the hub (stamp, the type-1
//    packet, the history and reference writes, the hand-off to the AAC queue) as a share of the
//    chunk's 5.33 ms period.

#include "LoftsoundCore/Sync/ChirpLocator.h"
#include "LoftsoundCore/Sync/FFT.h"
#include "LoftsoundCore/Sync/SyncChirp.h"
#include "LoftsoundCore/Sync/SyncHub.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

extern "C" {
#include <libavutil/log.h>
}

#include <chrono>
#include <random>

using namespace loftsound;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point begin) {
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

// A blip 300 ms into 0.95 s of room noise.
std::vector<float> recording() {
    std::vector<float> out(45600);
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (auto& v : out)
        v = noise(random);
    const auto& blip = SyncChirp::wireSamples();
    for (size_t i = 0; i < blip.size(); ++i)
        out[14400 + i] += 0.4f * blip[i];
    return out;
}

void BM_LocateAgainstFFTW(benchmark::State& state) {
    constexpr int n = 65536;
    const auto input = recording();
    const ChirpLocator locator(48000);
    if (!locator.locate(input)) state.SkipWithError("the blip was not found");

    fftwf_complex* in = fftwf_alloc_complex(n);
    fftwf_complex* out = fftwf_alloc_complex(n);
    fftwf_plan forward = fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_MEASURE);
    fftwf_plan inverse = fftwf_plan_dft_1d(n, out, in, FFTW_BACKWARD, FFTW_MEASURE);
    const auto kiss = FFT::plan(n);
    std::vector<FFT::Complex> kissIn(n), kissOut(n);

    double locateMs = 0, fftwMs = 0, kissMs = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            in[i][0] = i < int(input.size()) ? input[size_t(i)] : 0.0f;
            in[i][1] = 0;
        }
        auto begin = Clock::now();
        fftwf_execute(forward);
        fftwf_execute(forward);
        fftwf_execute(inverse);
        fftwMs += msSince(begin);

        begin = Clock::now();
        kiss->forward(kissIn.data(), kissOut.data());
        kiss->forward(kissIn.data(), kissOut.data());
        kiss->inverse(kissOut.data(), kissIn.data());
        kissMs += msSince(begin);

        begin = Clock::now();
        benchmark::DoNotOptimize(locator.locate(input));
        const double ms = msSince(begin);
        locateMs += ms;
        state.SetIterationTime(ms / 1000.0);
        ++runs;
    }
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
    fftwf_free(in);
    fftwf_free(out);
    if (runs == 0) return;
    state.counters["locate_ms"] = locateMs / double(runs);
    state.counters["fftw3_ms"] = fftwMs / double(runs);
    state.counters["kiss3_ms"] = kissMs / double(runs);
    state.counters["locate_vs_fftw3"] = locateMs / fftwMs;
    state.counters["kiss3_vs_fftw3"] = kissMs / fftwMs;
}

void BM_HubPerChunkOnTheSender(benchmark::State& state) {
    av_log_set_level(AV_LOG_ERROR); // the encoder's statistics at each close
    constexpr int64_t frames = 256;
    constexpr double periodMs = double(frames) / 48.0;
    constexpr int chunksPerRun = 12000; // 64 s: the history is full and trims on every chunk
    PCMBuffer chunk(size_t(frames) * 4);
    std::mt19937 random(9);
    for (auto& b : chunk)
        b = uint8_t(random());

    double totalMs = 0;
    int64_t chunks = 0;
    for (auto _ : state) {
        SyncHub hub;
        hub.setEnabled(true);
        hub.setAACEmit([](SyncBytes, double) {});
        double handOver = 1e6;
        const auto begin = Clock::now();
        for (int i = 0; i < chunksPerRun; ++i) {
            handOver += periodMs;
            const double stamp = hub.stampClock().stamp(frames, handOver);
            auto packet = std::make_shared<const std::vector<uint8_t>>(
                SyncWire::packet(SyncPacketType::pcm, stamp, chunk.data(), chunk.size()));
            hub.history().remember("pcm", stamp, std::move(packet));
            hub.history().rememberReference(stamp, std::make_shared<const std::vector<uint8_t>>(chunk));
            hub.encodeAAC(chunk, stamp);
        }
        const double ms = msSince(begin);
        state.SetIterationTime(ms / 1000.0);
        totalMs += ms;
        chunks += chunksPerRun;
        hub.flushAAC(); // not timed: the encoding itself runs on the hub's queue
    }
    if (chunks == 0) return;
    const double perChunkMs = totalMs / double(chunks);
    state.counters["per_chunk_us"] = perChunkMs * 1000.0;
    state.counters["share_of_5.33ms"] = perChunkMs / periodMs;
}

} // namespace

BENCHMARK(BM_LocateAgainstFFTW)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HubPerChunkOnTheSender)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
