// The server's share of the sender thread: how long `consume` takes per 256-frame chunk with 1, 10,
// 50 and 100 PCM listeners, as a share of the chunk period (5.333 ms, the real-time budget it
// must fit in), and the delay from hand-over to a listener's receipt (p99), also against the
// period. The listeners are real WebSocket clients on loopback, read by one thread with epoll.
// A frame's receipt is when the kernel took its last bytes in for the listener's socket (the
// socket's receive time stamp): a phone reads its own socket, while the benchmark's one reader
// reaches the hundredth socket only after reading 99 others, so the time the reader parsed the
// frame is reported beside it (p50/p99_read_ms) as an upper bound. Chunks are handed over at the real rate so that nobody is throttled. The handing thread takes
// the sender's real-time schedule where the machine grants it (as the sender does), so that the
// threads it wakes do not run in its place; its processor time per `consume` (median and p99),
// which other work on a loaded machine moves least, is reported beside the wall time.

#include "LoftsoundCore/Server/Server.h"
#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundPlatform/RealtimeThread.h"
#include "LoftsoundCore/Security/PairingStore.h"
#include "Support/LoopbackSocket.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

using namespace loftsound;
using namespace std::chrono_literals;

namespace {

constexpr double periodMs = 256 / 48.0;
constexpr size_t chunkBytes = 1024;

// N listeners on one epoll thread; each binary frame's stamp (a double after the 8-byte header)
// gives two delays: to the receive time stamp of the read that completed the frame (the kernel's
// time of the read's last bytes: never earlier than the frame's own), and to the moment the reader
// parsed it.
class Listeners {
public:
    Listeners(uint16_t port, int count) : epoll_(::epoll_create1(0)) {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            const std::string upgrade = "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
            ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
            clients_.push_back({fd, {}, false});
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = uint32_t(i);
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
        }
        reader_ = std::thread([this] { read(); });
    }

    ~Listeners() {
        running_ = false;
        reader_.join();
        for (auto& client : clients_)
            ::close(client.fd);
        ::close(epoll_);
    }

    struct Delays {
        std::vector<double> receipt;
        std::vector<double> read;
    };
    Delays takeDelays() {
        std::lock_guard guard(lock_);
        return std::exchange(delays_, {});
    }

private:
    struct Client {
        int fd;
        std::string buffer;
        bool upgraded;
    };

    void read() {
        epoll_event events[128];
        char chunk[65536];
        while (running_) {
            const int n = ::epoll_wait(epoll_, events, 128, 50);
            for (int e = 0; e < n; ++e) {
                Client& client = clients_[events[e].data.u32];
                iovec into{chunk, sizeof chunk};
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
                msghdr message{};
                message.msg_iov = &into;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = sizeof control;
                const ssize_t got = ::recvmsg(client.fd, &message, MSG_DONTWAIT);
                if (got <= 0) continue;
                client.buffer.append(chunk, size_t(got));
                parse(client, receivedAtMs(message));
            }
        }
    }

    // The read's receive time stamp (the wall clock) on the host clock; the read's own time when
    // the kernel gave none.
    static double receivedAtMs(msghdr& message) {
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        const double now = HostClock::nowMs();
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec stamp;
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            const double ago = double(wall.tv_sec - stamp.tv_sec) * 1e3 + double(wall.tv_nsec - stamp.tv_nsec) / 1e6;
            return now - std::max(ago, 0.0);
        }
        return now;
    }

    void parse(Client& client, double receivedAtMs) {
        if (!client.upgraded) {
            const size_t end = client.buffer.find("\r\n\r\n");
            if (end == std::string::npos) return;
            client.buffer.erase(0, end + 4);
            client.upgraded = true;
        }
        const double now = HostClock::nowMs();
        size_t at = 0;
        for (;;) {
            if (client.buffer.size() - at < 2) break;
            const uint8_t opcode = uint8_t(client.buffer[at]) & 0x0F;
            size_t length = uint8_t(client.buffer[at + 1]) & 0x7F;
            size_t header = 2;
            if (length == 126) {
                if (client.buffer.size() - at < 4) break;
                length = (size_t(uint8_t(client.buffer[at + 2])) << 8) | uint8_t(client.buffer[at + 3]);
                header = 4;
            }
            if (client.buffer.size() - at < header + length) break;
            if (opcode == 2 && length >= 16) {
                double stamp;
                std::memcpy(&stamp, client.buffer.data() + at + header + 8, sizeof stamp);
                std::lock_guard guard(lock_);
                delays_.receipt.push_back(receivedAtMs - stamp);
                delays_.read.push_back(now - stamp);
            }
            at += header + length;
        }
        client.buffer.erase(0, at);
    }

    int epoll_;
    std::vector<Client> clients_;
    std::thread reader_;
    std::atomic<bool> running_{true};
    std::mutex lock_;
    Delays delays_;
};

void BM_ConsumeWithPCMListeners(benchmark::State& state) {
    const int count = int(state.range(0));
    const auto folder =
        std::filesystem::temp_directory_path() / ("loftsound-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto pairing = std::make_shared<PairingStore>(folder);
    pairing->setOpenAccess(true);
    const uint16_t port = test::freePort();
    auto server = Server::make(port, uint16_t(port + 1), TLSIdentity(), std::nullopt, pairing, nullptr);
    server->verbose = false;
    server->standardHTTPPort = std::nullopt;
    server->standardHTTPSPort = std::nullopt;
    server->start();
    {
        Listeners listeners(port, count);
        const auto joined = std::chrono::steady_clock::now() + 10s;
        while (server->listenerCount() < count && std::chrono::steady_clock::now() < joined)
            std::this_thread::sleep_for(5ms);

        PCMBuffer chunk(chunkBytes);
        double consumeMs = 0;
        int64_t chunks = 0;
        std::vector<double> cpuMicros;
        cpuMicros.reserve(size_t(state.max_iterations));
        const RealtimePolicy policy = makeCurrentThreadRealtime(periodMs, periodMs * 0.3);
        auto next = std::chrono::steady_clock::now();
        for (auto _ : state) {
            const double handOver = HostClock::nowMs();
            std::memcpy(chunk.data(), &handOver, sizeof handOver);
            timespec cpuBegan{}, cpuEnded{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuBegan);
            const auto began = std::chrono::steady_clock::now();
            server->consume(chunk, handOver);
            const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuEnded);
            cpuMicros.push_back(double(cpuEnded.tv_sec - cpuBegan.tv_sec) * 1e6 +
                                double(cpuEnded.tv_nsec - cpuBegan.tv_nsec) / 1e3);
            state.SetIterationTime(took);
            consumeMs += took * 1000;
            ++chunks;
            next += std::chrono::microseconds(int64_t(periodMs * 1000));
            std::this_thread::sleep_until(next);
        }
        // Back to an ordinary schedule before the next benchmark's set-up.
        const sched_param ordinary{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinary);
        std::sort(cpuMicros.begin(), cpuMicros.end());
        if (!cpuMicros.empty()) {
            state.counters["consume_cpu_us_p50"] = cpuMicros[cpuMicros.size() / 2];
            state.counters["consume_cpu_us_p99"] =
                cpuMicros[std::min(cpuMicros.size() - 1, size_t(double(cpuMicros.size()) * 0.99))];
        }
        state.counters["realtime"] = policy == RealtimePolicy::none ? 0 : 1;
        std::this_thread::sleep_for(100ms); // the last frames arrive
        auto [receipt, read] = listeners.takeDelays();
        const auto percentile = [](std::vector<double>& delays, double share) {
            std::sort(delays.begin(), delays.end());
            return delays.empty() ? 0
                                  : delays[std::min(delays.size() - 1, size_t(double(delays.size()) * share))];
        };
        state.counters["listeners"] = server->listenerCount();
        state.counters["consume_share_of_period"] = consumeMs / double(chunks) / periodMs;
        state.counters["p50_delay_ms"] = percentile(receipt, 0.5);
        state.counters["p99_delay_ms"] = percentile(receipt, 0.99);
        state.counters["p99_delay_share_of_period"] = percentile(receipt, 0.99) / periodMs;
        state.counters["p50_read_ms"] = percentile(read, 0.5);
        state.counters["p99_read_ms"] = percentile(read, 0.99);
        state.counters["frames_received"] = double(receipt.size());
        state.counters["frames_expected"] = double(chunks * count);
    }
    server->stop();
    std::filesystem::remove_all(folder);
}

} // namespace

// 375 chunks are two seconds of audio at the real rate.
BENCHMARK(BM_ConsumeWithPCMListeners)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Arg(100)
    ->Iterations(375)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
