// The plug-in's I/O path: one write (clear ahead and mix with the volume gain) and one read (copy and
// clear) of a 512-frame buffer, against the baseline of copying the same buffer twice with memcpy.

#include "LoftsoundDriver/PlugInInterface.h"
#include "PlugInState.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Times a write and a read through the plug-in's own function table, as a host would call it,
// beside two memcpy calls over buffers of equal size. A custom reporter catches each result on its
// way to the console, and main divides the two once the runs are over.
constexpr UInt32 kFrames = 512;

// Brings the plug-in up in the order its calls need: create, initialize with a host table whose
// callbacks are all null, then start I/O on device 2.
struct Driver {
    AudioServerPlugInDriverRef ref = nullptr;
    AudioServerPlugInDriverInterface* table = nullptr;
    AudioServerPlugInHostInterface host{};
    Driver() {
        const LoftsoundUUID type = LOFTSOUND_PLUGIN_TYPE_UUID;
        ref = static_cast<AudioServerPlugInDriverRef>(Loftsound_Create(nullptr, &type));
        table = *ref;
        table->Initialize(ref, &host);
        table->StartIO(ref, 2, 0);
    }
};

void memcpyBaseline(benchmark::State& state) {
    std::vector<Float32> out(kFrames * 2, 0.5f), in(kFrames * 2), ring(kFrames * 2);
    for (auto _ : state) {
        // 512 frames of two 4-byte floats make 4096 bytes.
        std::memcpy(ring.data(), out.data(), kFrames * 8);
        benchmark::ClobberMemory();
        std::memcpy(in.data(), ring.data(), kFrames * 8);
        benchmark::DoNotOptimize(in.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(memcpyBaseline);

void plugInWriteThenRead(benchmark::State& state) {
    // Static, because the library may call this function more than once and the plug-in should be
    // created and started a single time.
    static Driver driver;
    std::vector<Float32> out(kFrames * 2, 0.5f), in(kFrames * 2);
    AudioServerPlugInIOCycleInfo cycle{};
    Float64 t = 0;
    for (auto _ : state) {
        // The write position runs one buffer ahead of the read position. The first pass writes
        // frames 512 to 1023 and reads 0 to 511; the second reads 512 to 1023, the range written
        // the pass before.
        cycle.mOutputTime.mSampleTime = t + kFrames;
        cycle.mInputTime.mSampleTime = t;
        driver.table->DoIOOperation(driver.ref, 2, 4, 0, kAudioServerPlugInIOOperationWriteMix, kFrames,
                                    &cycle, out.data(), nullptr);
        driver.table->DoIOOperation(driver.ref, 2, 3, 0, kAudioServerPlugInIOOperationReadInput, kFrames,
                                    &cycle, in.data(), nullptr);
        benchmark::DoNotOptimize(in.data());
        benchmark::ClobberMemory();
        t += kFrames;
    }
}
BENCHMARK(plugInWriteThenRead);

// Keeps each run's time per iteration so that main can print the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> nsPerIteration;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            nsPerIteration[run.benchmark_name()] = run.GetAdjustedRealTime();
        // The base class still prints the usual table.
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Keys are the benchmark function names. A benchmark that was filtered out yields 0 here, and
    // the check below then skips the ratio.
    const double baseline = reporter.nsPerIteration["memcpyBaseline"];
    const double plugIn = reporter.nsPerIteration["plugInWriteThenRead"];
    if (baseline > 0 && plugIn > 0)
        std::printf("plug-in write+read of %u frames costs %.2f x the memcpy baseline\n", kFrames,
                    plugIn / baseline);
    benchmark::Shutdown();
    return 0;
}
