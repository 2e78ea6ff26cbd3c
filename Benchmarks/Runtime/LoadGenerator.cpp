// runtime-load: opens N listeners against a running loftsound-engine (or any HTTP audio stream)
// and reports what each received. Modes: "pcm" (WebSocket "/ws", live PCM frames) and "aac" (an
// HTTP stream, "/stream.aac" unless --path says otherwise; every byte after the head counts). The
// listeners are spread over --threads threads (default: one per core, at most 8), each with its
// own epoll, so that the reader never limits the figure; it reports its own CPU time too. Every
// figure is measured over the same window after a warm-up:
//   throughput  bytes per second per client, as a ratio of the live rate the stream carries
//   gaps        inter-arrival times above the gap threshold (the pages' 60 ms jitter buffer)
//   p99         the 99th percentile of inter-arrival times over all clients
//   cpu         the engine's CPU time per second, per listener, and as a ratio of the idle engine
//               (its CPU time per second with no listener, measured first in the same run)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Client {
    int fd = -1;
    bool headDone = false;
    std::string head;
    std::vector<uint8_t> pending; // WebSocket bytes not yet framed
    uint64_t bytes = 0;           // payload bytes in the window
    Clock::time_point lastArrival{};
    bool closed = false;
};

double engineCPUSeconds(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double ownCPUSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One reader thread: its own clients and epoll, read until the window ends.
struct Reader {
    std::vector<Client> clients;
    std::vector<double> interArrivals;
    uint64_t gaps = 0;
};

void readUntil(Reader& reader, bool pcm, double gapMs, Clock::time_point windowStart,
               Clock::time_point windowEnd) {
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < reader.clients.size(); ++i) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = uint32_t(i);
        epoll_ctl(epoll, EPOLL_CTL_ADD, reader.clients[i].fd, &event);
    }
    std::vector<uint8_t> buffer(1 << 20);
    epoll_event events[256];
    for (;;) {
        if (Clock::now() >= windowEnd) break;
        const int ready = epoll_wait(epoll, events, 256, 10);
        for (int e = 0; e < ready; ++e) {
            Client& client = reader.clients[events[e].data.u32];
            const ssize_t n = ::recv(client.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0) {
                if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    client.closed = true;
                    epoll_ctl(epoll, EPOLL_CTL_DEL, client.fd, nullptr);
                }
                continue;
            }
            const auto arrival = Clock::now();
            const bool inWindow = arrival >= windowStart;
            size_t offset = 0;
            if (!client.headDone) {
                client.head.append(reinterpret_cast<const char*>(buffer.data()), size_t(n));
                const auto end = client.head.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                client.headDone = true;
                offset = size_t(n) - (client.head.size() - end - 4);
            }
            uint64_t payload = 0;
            if (pcm) {
                client.pending.insert(client.pending.end(), buffer.begin() + long(offset),
                                      buffer.begin() + n);
                size_t at = 0;
                while (client.pending.size() - at >= 2) {
                    size_t length = client.pending[at + 1] & 0x7F, header = 2;
                    if (length == 126) header = 4;
                    if (length == 127) header = 10;
                    if (client.pending.size() - at < header) break;
                    if (length >= 126) {
                        length = 0;
                        for (size_t k = 2; k < header; ++k)
                            length = length << 8 | client.pending[at + k];
                    }
                    if (client.pending.size() - at < header + length) break;
                    if ((client.pending[at] & 0x0F) == 2) payload += length;
                    at += header + length;
                }
                client.pending.erase(client.pending.begin(), client.pending.begin() + long(at));
            } else {
                payload = uint64_t(n) - offset;
            }
            if (payload == 0) continue;
            if (inWindow) {
                client.bytes += payload;
                if (client.lastArrival >= windowStart) {
                    const double ms =
                        std::chrono::duration<double, std::milli>(arrival - client.lastArrival).count();
                    reader.interArrivals.push_back(ms);
                    if (ms > gapMs) ++reader.gaps;
                }
            }
            client.lastArrival = arrival;
        }
    }
    ::close(epoll);
}

} // namespace

int main(int argc, char** argv) {
    uint16_t port = 7788;
    int clients = 10;
    double seconds = 10;
    double warmup = 2;
    double gapMs = 60;
    int enginePid = 0;
    int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    std::string mode = "pcm";
    std::string path;
    double rate = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const char* value = argv[i + 1];
        if (arg == "--port")
            port = uint16_t(std::atoi(value));
        else if (arg == "--clients")
            clients = std::atoi(value);
        else if (arg == "--seconds")
            seconds = std::atof(value);
        else if (arg == "--warmup")
            warmup = std::atof(value);
        else if (arg == "--gap-ms")
            gapMs = std::atof(value);
        else if (arg == "--engine-pid")
            enginePid = std::atoi(value);
        else if (arg == "--mode")
            mode = value;
        else if (arg == "--path")
            path = value;
        else if (arg == "--rate") // the stream's bytes per second, for the throughput ratio
            rate = std::atof(value);
        else if (arg == "--threads")
            threads = std::max(1, std::atoi(value));
    }
    const bool pcm = mode == "pcm";
    const double liveRate = rate > 0 ? rate : pcm ? 192000.0 : 256000.0 / 8.0;
    if (path.empty()) path = pcm ? "/ws" : "/stream.aac";
    threads = std::min(threads, std::max(1, clients));

    // The idle engine's CPU time per second, before any listener connects.
    double idleCPU = 0;
    if (enginePid) {
        const double before = engineCPUSeconds(enginePid);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        idleCPU = (engineCPUSeconds(enginePid) - before) / 2.0;
    }

    std::vector<Reader> readers(static_cast<size_t>(threads));
    const std::string request =
        pcm ? "GET " + path +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Protocol: loftsound.v1\r\n\r\n"
            : "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < clients; ++i) {
        Client client;
        client.fd = connectTo(port);
        // A listen backlog that overflowed refuses for a moment: try again for a while.
        for (int attempt = 0; client.fd < 0 && attempt < 100; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            client.fd = connectTo(port);
        }
        if (client.fd < 0) {
            std::fprintf(stderr, "runtime-load: connect failed for client %d\n", i);
            return 1;
        }
        if (::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            return 1;
        readers[size_t(i % threads)].clients.push_back(std::move(client));
    }

    const auto start = Clock::now();
    const auto windowStart =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
    const auto windowEnd =
        windowStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> running;
    for (auto& reader : readers) {
        reader.interArrivals.reserve(reader.clients.size() * size_t(seconds * 400));
        running.emplace_back([&reader, pcm, gapMs, windowStart, windowEnd] {
            readUntil(reader, pcm, gapMs, windowStart, windowEnd);
        });
    }
    std::this_thread::sleep_until(windowStart);
    const double cpuAtWindow = enginePid ? engineCPUSeconds(enginePid) : 0;
    const double ownAtWindow = ownCPUSeconds();
    std::this_thread::sleep_until(windowEnd);
    const double cpu = enginePid ? (engineCPUSeconds(enginePid) - cpuAtWindow) / seconds : 0;
    const double ownCPU = (ownCPUSeconds() - ownAtWindow) / seconds;
    for (auto& thread : running)
        thread.join();

    std::vector<double> throughput;
    std::vector<double> interArrivals;
    uint64_t gaps = 0;
    int closed = 0;
    for (auto& reader : readers) {
        for (auto& client : reader.clients) {
            throughput.push_back(double(client.bytes) / seconds / liveRate);
            closed += client.closed ? 1 : 0;
            ::close(client.fd);
        }
        interArrivals.insert(interArrivals.end(), reader.interArrivals.begin(), reader.interArrivals.end());
        gaps += reader.gaps;
    }
    std::sort(throughput.begin(), throughput.end());
    std::sort(interArrivals.begin(), interArrivals.end());
    auto percentile = [&](const std::vector<double>& v, double p) {
        return v.empty() ? 0.0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
    };
    std::printf("mode=%s path=%s clients=%d window=%.0fs reader threads=%d\n", mode.c_str(), path.c_str(),
                clients, seconds, threads);
    std::printf(
        "  throughput per client / live rate: min %.3f  median %.3f  max %.3f  (closed by the engine: %d)\n",
        throughput.front(), percentile(throughput, 0.5), throughput.back(), closed);
    std::printf("  inter-arrival ms: median %.2f  p99 %.2f  max %.2f  gaps over %.0f ms: %llu\n",
                percentile(interArrivals, 0.5), percentile(interArrivals, 0.99),
                interArrivals.empty() ? 0.0 : interArrivals.back(), gapMs, (unsigned long long)gaps);
    std::printf("  reader cpu: %.3f s/s over %d threads\n", ownCPU, threads);
    if (enginePid) {
        std::printf(
            "  engine cpu: idle %.3f s/s, loaded %.3f s/s, per listener %.5f s/s, loaded / idle %.2f\n",
            idleCPU, cpu, (cpu - idleCPU) / clients, idleCPU > 0 ? cpu / idleCPU : 0.0);
    }
    // One line for scripts: the same figures, per listener-second in microseconds.
    std::printf("result clients=%d cpu_us_per_listener_s=%.1f min=%.3f median=%.3f p99_ms=%.2f closed=%d "
                "reader_cpu=%.3f\n",
                clients, enginePid ? (cpu - idleCPU) / clients * 1e6 : 0.0, throughput.front(),
                percentile(throughput, 0.5), percentile(interArrivals, 0.99), closed, ownCPU);
    return 0;
}
