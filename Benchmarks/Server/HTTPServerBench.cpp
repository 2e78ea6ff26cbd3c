// The server's share of the sender thread: how long `consume` takes per 256-frame chunk with 1, 10,
// 50 and 100 PCM listeners, as a share of the chunk period (5.333 ms, the real-time budget it
// must fit in), and the delay from hand-over to a listener's receipt (p99), also against the
// period. The listeners are real WebSocket clients on loopback, read by one thread with epoll;
// chunks are handed over at the real rate so that nobody is throttled.

#include "LoftsoundCore/Server/Server.h"
#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundCore/Security/PairingStore.h"
#include "Support/LoopbackSocket.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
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
// gives the delay at the moment the frame is complete in the client's buffer.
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

    std::vector<double> takeDelays() {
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
                const ssize_t got = ::recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (got <= 0) continue;
                client.buffer.append(chunk, size_t(got));
                parse(client);
            }
        }
    }

    void parse(Client& client) {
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
                delays_.push_back(now - stamp);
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
    std::vector<double> delays_;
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
        auto next = std::chrono::steady_clock::now();
        for (auto _ : state) {
            const double handOver = HostClock::nowMs();
            std::memcpy(chunk.data(), &handOver, sizeof handOver);
            const auto began = std::chrono::steady_clock::now();
            server->consume(chunk, handOver);
            const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            state.SetIterationTime(took);
            consumeMs += took * 1000;
            ++chunks;
            next += std::chrono::microseconds(int64_t(periodMs * 1000));
            std::this_thread::sleep_until(next);
        }
        std::this_thread::sleep_for(100ms); // the last frames arrive
        std::vector<double> delays = listeners.takeDelays();
        std::sort(delays.begin(), delays.end());
        const double p99 =
            delays.empty() ? 0 : delays[std::min(delays.size() - 1, size_t(double(delays.size()) * 0.99))];
        state.counters["listeners"] = server->listenerCount();
        state.counters["consume_share_of_period"] = consumeMs / double(chunks) / periodMs;
        const double p50 = delays.empty() ? 0 : delays[delays.size() / 2];
        state.counters["p50_delay_ms"] = p50;
        state.counters["p99_delay_ms"] = p99;
        state.counters["p99_delay_share_of_period"] = p99 / periodMs;
        state.counters["frames_received"] = double(delays.size());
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
