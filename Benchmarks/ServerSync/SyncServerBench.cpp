// What Broadcast mode costs the sender thread, on a live server with loopback devices that read
// everything they are sent:
//  - p99 of one chunk's hand-over (stamp, type-1 frame, history, fan-out, reference, AAC hand-off)
//    at 1, 10, 50 and 100 synced listeners (or the counts given as arguments), as a share of the
//    5.33 ms chunk period, and against the baseline of the plain PCM fan-out to the same number of
//    "/" listeners, measured in this run, and the median processor time of both;
//  - the worst hand-over while the last count of synced listeners is welcomed again (delay changes), against
//    the same run's p99 without re-welcomes.
// The chunks are handed over at the real cadence (256 frames every 16/3 ms) on this thread.

#include "LoftsoundCore/Server/Server.h"
#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundCore/Security/PairingStore.h"

#include "Support/SyncTestClient.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

using namespace loftsound;
using test::SyncTestClient;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double periodMs = 256 / 48.0;

// Reads and drops everything the devices are sent, as pages that keep up would.
class Drain {
public:
    Drain() : thread_([this] { run(); }) {}
    ~Drain() {
        stop_ = true;
        thread_.join();
    }
    void add(int fd) {
        std::lock_guard guard(lock_);
        fds_.push_back({fd, POLLIN, 0});
    }
    // Stops reading the devices added so far (they stay open until the end).
    void clear() {
        std::lock_guard guard(lock_);
        fds_.clear();
    }

private:
    void run() {
        std::vector<uint8_t> sink(1 << 16);
        while (!stop_) {
            std::vector<pollfd> fds;
            {
                std::lock_guard guard(lock_);
                fds = fds_;
            }
            if (fds.empty() || ::poll(fds.data(), fds.size(), 5) <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            for (const auto& one : fds)
                if (one.revents & POLLIN) (void)::recv(one.fd, sink.data(), sink.size(), MSG_DONTWAIT);
        }
    }
    std::mutex lock_;
    std::vector<pollfd> fds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double threadCPUMicros() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

// Each hand-over's wall time (what a deadline sees, including waits for locks and preemption on
// a busy machine) and this thread's processor time (the work itself), in µs.
struct Took {
    std::vector<double> wall, cpu;
    void append(const Took& other) {
        wall.insert(wall.end(), other.wall.begin(), other.wall.end());
        cpu.insert(cpu.end(), other.cpu.begin(), other.cpu.end());
    }
};

// Hands over chunks for `ms` at the real cadence.
Took handOver(Server& server, double ms) {
    const PCMBuffer chunk(1024, 0x11);
    Took took;
    const auto start = Clock::now();
    for (int i = 0; i < int(ms / periodMs); ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i * periodMs * 1000)));
        const auto begin = Clock::now();
        const double cpuBegin = threadCPUMicros();
        server.consume(chunk, HostClock::nowMs());
        took.cpu.push_back(threadCPUMicros() - cpuBegin);
        took.wall.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    return took;
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

struct Devices {
    std::vector<std::unique_ptr<SyncTestClient>> clients;
    void grow(size_t count, uint16_t port, const std::string& path, Drain& drain) {
        while (clients.size() < count) {
            auto client = std::make_unique<SyncTestClient>();
            if (!client->connect(port) || client->upgrade(path).find(" 101 ") == std::string::npos) {
                std::fprintf(stderr, "a device could not connect\n");
                std::exit(1);
            }
            if (path == "/ws-sync") client->join();
            drain.add(client->fd());
            clients.push_back(std::move(client));
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("sync-server-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto pairing = std::make_shared<PairingStore>(folder);
    pairing->setOpenAccess(true);
    const uint16_t port = 27788 + uint16_t(::getpid() % 1000);
    auto server = Server::make(port, uint16_t(port + 1), TLSIdentity(), std::nullopt, pairing, {});
    server->verbose = false;
    server->standardHTTPPort = std::nullopt;
    server->standardHTTPSPort = std::nullopt;
    server->start();

    Drain drain;
    Devices synced, plain;
    std::vector<size_t> steps = {1, 10, 50, 100};
    if (argc > 1) steps.clear();
    for (int i = 1; i < argc; ++i)
        steps.push_back(size_t(std::max(1L, std::atol(argv[i]))));
    std::vector<Took> syncedTook, plainTook;

    server->broadcastMode().setEnabled(true);
    handOver(*server, 1000); // history for the joiners' backlogs
    for (size_t listeners : steps) {
        synced.grow(listeners, port, "/ws-sync", drain);
        syncedTook.push_back(handOver(*server, 3000));
    }

    // Re-welcomes: all synced listeners, the delay switched between 500 and 2000 ms while chunks flow.
    handOver(*server, 1500);
    std::atomic<bool> done{false};
    std::vector<double> welcomeMs;
    std::thread changer([&] {
        for (int i = 0; i < 6; ++i) {
            const auto begin = Clock::now();
            server->broadcastMode().setDelay(i % 2 ? 500 : 2000);
            welcomeMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        done = true;
    });
    Took during;
    while (!done)
        during.append(handOver(*server, 100));
    changer.join();

    // The baseline: the plain PCM fan-out to as many "/" listeners, Broadcast mode off.
    server->broadcastMode().setEnabled(false);
    drain.clear();
    for (size_t listeners : steps) {
        plain.grow(listeners, port, "/", drain);
        plainTook.push_back(handOver(*server, 1500));
    }

    std::printf("chunk period %.2f ms; p99 of one chunk's hand-over on the sender thread, wall time "
                "(processor time)\n",
                periodMs);
    for (size_t i = 0; i < std::size(steps); ++i) {
        const double wall = percentile(syncedTook[i].wall, 0.99), cpu = percentile(syncedTook[i].cpu, 0.99);
        const double plainWall = percentile(plainTook[i].wall, 0.99),
                     plainCPU = percentile(plainTook[i].cpu, 0.99);
        std::printf(
            "%3zu synced listeners: %7.1f us (%6.1f) = %5.2f %% (%5.2f %%) of the period; baseline plain PCM "
            "fan-out to %zu: %7.1f us (%6.1f); synced/plain %.2f (%.2f)\n",
            steps[i], wall, cpu, wall / (periodMs * 10), cpu / (periodMs * 10), steps[i], plainWall, plainCPU,
            wall / plainWall, cpu / plainCPU);
    }
    std::printf("median processor time of one hand-over, us (the figure least moved by other work on the machine):\n");
    for (size_t i = 0; i < std::size(steps); ++i)
        std::printf("%4zu listeners: synced %7.1f, plain %7.1f\n", steps[i], percentile(syncedTook[i].cpu, 0.5),
                    percentile(plainTook[i].cpu, 0.5));
    const double worst = *std::max_element(during.wall.begin(), during.wall.end());
    const double worstCPU = *std::max_element(during.cpu.begin(), during.cpu.end());
    const auto& quiet = syncedTook.back();
    std::printf(
        "re-welcome of %zu synced listeners (delay 500 <-> 2000 ms, %zu changes, median %.1f ms each on the "
        "caller's thread): worst hand-over %.1f us (%.1f) = %.2f %% of the period; baseline: worst without "
        "re-welcomes %.1f us (%.1f); ratio %.2f\n",
        steps.back(), welcomeMs.size(), percentile(welcomeMs, 0.5), worst, worstCPU, worst / (periodMs * 10),
        percentile(quiet.wall, 1), percentile(quiet.cpu, 1), worst / percentile(quiet.wall, 1));

    server->stop();
    std::filesystem::remove_all(folder);
    return 0;
}
