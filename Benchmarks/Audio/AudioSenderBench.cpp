// The sender's cost per chunk: reading a 16384-byte chunk out of the capture pipe and passing it
// through the engine's processor chain (chime idle, output gain, microphone monitor mixing) to a
// consumer, against a memcpy of the same bytes measured in the same run. Refilling the pipe and the
// phone ring (the capture side's work) is left out of the timed part.

#include "LoftsoundCore/Audio/AudioSender.h"
#include "LoftsoundCore/Audio/GainStage.h"
#include "LoftsoundCore/Audio/MicMonitor.h"
#include "LoftsoundCore/Audio/TestChime.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

using namespace loftsound;

namespace {

// Measures one chunk's trip from the pipe through the processors to a consumer, and sets it beside
// a plain memcpy of equal size. Both benchmarks time only the wrapped part of each pass and hand
// that time to the library themselves. Their means go into one shared map, which main reads after
// all the runs to print the ratios, so the benchmarks must finish before the summary is made.
constexpr int64_t chunkBytes = AudioSender::maxChunkBytes;

// Mean seconds per chunk of the last run of each benchmark, for the closing summary.
std::map<std::string, double>& secondsPerChunk() {
    static std::map<std::string, double> results;
    return results;
}

// Fills the buffer from a 32-bit linear congruential generator, so the same seed gives the same
// bytes in every run. The top byte is taken because the low bits of such a generator repeat after
// short periods. With seed 1 the first state is 1015568748, which gives the byte 60.
PCMBuffer noise(size_t bytes, uint32_t seed) {
    PCMBuffer out(bytes);
    for (auto& b : out) {
        seed = seed * 1664525u + 1013904223u;
        b = uint8_t(seed >> 24);
    }
    return out;
}

class NullConsumer : public PCMConsumer {
public:
    void consume(const PCMBuffer& chunk, double capturedAtMs) override {
        benchmark::DoNotOptimize(chunk.data());
        benchmark::DoNotOptimize(capturedAtMs);
    }
};

template <class Body> double timed(Body&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void finish(benchmark::State& state, const std::string& name, double total) {
    state.SetBytesProcessed(int64_t(state.iterations()) * chunkBytes);
    // The library may call a benchmark several times while it settles on an iteration count. Each
    // call overwrites the entry, so the last one stays.
    if (state.iterations() > 0) secondsPerChunk()[name] = total / double(state.iterations());
}

void BM_MemcpyBaseline(benchmark::State& state) {
    const PCMBuffer source = noise(chunkBytes, 1);
    PCMBuffer target(chunkBytes);
    double total = 0;
    for (auto _ : state) {
        const double t = timed([&] {
            std::memcpy(target.data(), source.data(), chunkBytes);
            // Makes the compiler treat the copied bytes as observed; otherwise it could drop the
            // memcpy as dead work.
            benchmark::ClobberMemory();
        });
        state.SetIterationTime(t);
        total += t;
    }
    finish(state, "memcpy", total);
}

void BM_SenderChunk(benchmark::State& state) {
    // The argument is a whole percentage: 50 becomes a gain of 0.5, and 100 becomes 1.0.
    const float gain = float(state.range(0)) / 100.0f;
    const PCMBuffer captured = noise(chunkBytes, 2);
    const PCMBuffer phone = noise(chunkBytes, 3);
    PCMPipe pipe(1.0);
    auto output = std::make_shared<GainStage>();
    output->setSetting({gain, false});
    auto monitor = std::make_shared<MicMonitor>();
    monitor->setEnabled(true);
    const std::vector<std::shared_ptr<PCMProcessor>> processors{std::make_shared<TestChime>(), output,
                                                                monitor};
    const std::vector<std::shared_ptr<PCMConsumer>> consumers{std::make_shared<NullConsumer>()};
    double total = 0;
    for (auto _ : state) {
        // One chunk goes in for each chunk read below, so the pipe neither runs dry nor fills up
        // however many iterations run. The read result is dereferenced at once and relies on this
        // write coming first.
        pipe.ring().write(captured.data(), chunkBytes);
        monitor->micRing().write(phone.data(), chunkBytes);
        const double t = timed([&] {
            auto chunk = pipe.ring().readData(chunkBytes);
            AudioSender::processAndDeliver(*chunk, processors, consumers);
            benchmark::DoNotOptimize(chunk->data());
        });
        state.SetIterationTime(t);
        total += t;
    }
    // The percentage is part of the key, so the two gain settings get separate entries instead of
    // overwriting each other.
    finish(state, "sender chunk, gain " + std::to_string(state.range(0)) + "%", total);
}

BENCHMARK(BM_MemcpyBaseline)->UseManualTime();
BENCHMARK(BM_SenderChunk)->Arg(100)->Arg(50)->ArgName("gainPercent")->UseManualTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const auto& results = secondsPerChunk();
    const auto baseline = results.find("memcpy");
    // The baseline is absent when a command-line filter leaves it out, and then there is nothing
    // to divide by.
    if (baseline == results.end() || baseline->second <= 0) return 0;
    std::printf("baseline: memcpy of one %lld-byte chunk, %.1f ns\n", (long long)chunkBytes,
                baseline->second * 1e9);
    for (const auto& [name, seconds] : results) {
        if (name == "memcpy") continue;
        std::printf("%s (chime idle, monitor mixing): %.1f ns per chunk, ratio vs memcpy: %.2f\n",
                    name.c_str(), seconds * 1e9, seconds / baseline->second);
    }
    return 0;
}
