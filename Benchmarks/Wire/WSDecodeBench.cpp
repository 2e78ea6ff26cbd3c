// WebSocket decoding: bytes per second (CPU time) against frame size and read size. One read's worth of
// masked client frames is decoded at an advancing offset (what the server does); the named
// baseline is a plain copy of the same read (what any reader costs at least), measured in the
// same run, and the ratio is printed as vs_memcpy. Decoding is linear when the ratio stays the same
// as the read grows. For comparison, the same frames taken off the front of a vector one by one
// (each frame moving the rest of the read) show the quadratic cost that the offset avoids.
#include "LoftsoundCore/Wire/WSCodec.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <map>
#include <vector>

using namespace loftsound;

namespace {

// Masked binary frames of `payload` bytes each, filling about `readBytes`.
std::vector<uint8_t> framesFilling(size_t payload, size_t readBytes) {
    std::vector<uint8_t> frame{0x82};
    if (payload < 126) {
        frame.push_back(uint8_t(0x80 | payload));
    } else {
        frame.push_back(0x80 | 126);
        frame.push_back(uint8_t(payload >> 8));
        frame.push_back(uint8_t(payload));
    }
    for (uint8_t b : {0x12, 0x34, 0x56, 0x78})
        frame.push_back(b);
    frame.resize(frame.size() + payload, 0x5A);
    std::vector<uint8_t> read;
    while (read.size() + frame.size() <= readBytes)
        read.insert(read.end(), frame.begin(), frame.end());
    return read;
}

// The thread's CPU time: the ratios stay meaningful on a machine busy with other work.
struct Clock {
    using time_point = std::chrono::nanoseconds;
    static time_point now() {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    }
};

// The baseline's cost per byte, by (payload, read size), for the ratios of the decoders.
std::map<std::pair<int64_t, int64_t>, double> memcpyNsPerByte;

double nsPerByte(Clock::time_point start, const benchmark::State& state, size_t readBytes) {
    const double ns = double((Clock::now() - start).count());
    return ns / (double(state.iterations()) * double(readBytes));
}

void reportRatio(benchmark::State& state, double cost) {
    const auto baseline = memcpyNsPerByte.find({state.range(0), state.range(1)});
    state.counters["ns_per_byte"] = cost;
    if (baseline != memcpyNsPerByte.end() && baseline->second > 0)
        state.counters["vs_memcpy"] = cost / baseline->second;
}

void BM_MemcpyBaseline(benchmark::State& state) {
    const auto read = framesFilling(size_t(state.range(0)), size_t(state.range(1)) * 1024);
    std::vector<uint8_t> copy(read.size());
    const auto start = Clock::now();
    for (auto _ : state) {
        std::memcpy(copy.data(), read.data(), read.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    const double cost = nsPerByte(start, state, read.size());
    memcpyNsPerByte[{state.range(0), state.range(1)}] = cost;
    state.counters["ns_per_byte"] = cost;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(read.size()));
}

void BM_DecodeAtOffset(benchmark::State& state) {
    const auto read = framesFilling(size_t(state.range(0)), size_t(state.range(1)) * 1024);
    size_t frames = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        size_t offset = 0;
        while (auto frame = WSCodec::decode(read.data(), read.size(), offset)) {
            benchmark::DoNotOptimize(frame->payload.data());
            ++frames;
        }
    }
    reportRatio(state, nsPerByte(start, state, read.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(read.size()));
    state.counters["frames_per_read"] = double(frames) / double(state.iterations());
}

void BM_DecodeErasingFront(benchmark::State& state) {
    const auto read = framesFilling(size_t(state.range(0)), size_t(state.range(1)) * 1024);
    const auto start = Clock::now();
    for (auto _ : state) {
        auto buffer = read;
        while (auto frame = WSCodec::decode(buffer))
            benchmark::DoNotOptimize(frame->payload.data());
    }
    reportRatio(state, nsPerByte(start, state, read.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(read.size()));
}

void frameAndReadSizes(benchmark::internal::Benchmark* benchmark) {
    for (const int64_t payload : {0, 125, 4096})
        for (const int64_t readKiB : {16, 64, 256})
            benchmark->Args({payload, readKiB});
}

} // namespace

BENCHMARK(BM_MemcpyBaseline)->Apply(frameAndReadSizes);
BENCHMARK(BM_DecodeAtOffset)->Apply(frameAndReadSizes);
BENCHMARK(BM_DecodeErasingFront)->Apply(frameAndReadSizes);
