// runtime-load: opens N listeners against a running loftsound-engine (or any HTTP audio stream)
// and reports what each received. Modes: "pcm" (WebSocket "/ws", live PCM frames) and "aac" (an
// HTTP stream of ADTS frames, "/stream.aac" unless --path says otherwise, plain or chunked). The
// listeners are spread over --threads threads (default: one per core, at most 8), each with its
// own epoll, so that the reader never limits the figure; it reports its own CPU time too.
//
// Listeners connect without blocking, at most --connect-rate per second and --connecting at once
// without an answer (the same pace for every server, so that a short listen backlog is met fairly);
// a refused connection is tried again after 100 ms, and one unanswered for 3 s stops holding the
// others back. The window opens --warmup seconds after every listener has its answer, or after the
// pace's time and --connect-grace seconds more, and lasts --seconds; the run ends when it closes,
// whatever the server did: a listener that never connected or had no audio counts as 0.
//
// Every figure is measured over that window:
//   throughput  seconds of audio received per second of wall time, from the stream itself: ADTS
//               frames (samples per frame / sample rate of each header) or PCM bytes (the 8-byte
//               prefix of each frame left out, / --pcm-rate). It is measured from the listener's
//               first arrival in the window (from the window's start for one that had no audio
//               before it) to its last, or to the window's end if that arrival is more than 250 ms
//               older, so that a gathered stream is not short-changed by where the edges fall.
//   gaps        inter-arrival times above the gap threshold (the pages' 60 ms jitter buffer)
//   p99         the 99th percentile of inter-arrival times over all clients
//   cpu         the server's CPU time per second, per listener, and as a ratio of the idle server
//               (its CPU time per second with no listener, measured first in the same run)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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

Clock::duration seconds(double value) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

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

struct Settings {
    uint16_t port = 7788;
    bool pcm = true;
    double pcmRate = 192000; // bytes of PCM per second of audio
    double gapMs = 60;
    std::string request;
    Clock::time_point start;
    double connectRate = 200;
    int maxConnecting = 64;
    std::atomic<int> connecting{0}; // connections opened whose head has not come yet
    std::atomic<int> settled{0};    // connections whose head came, or that the server closed first
    // Set once every listener has settled (or the connections' time is up).
    std::atomic<Clock::rep> windowStartTicks{Clock::time_point::max().time_since_epoch().count()};
    std::atomic<Clock::rep> windowEndTicks{Clock::time_point::max().time_since_epoch().count()};

    Clock::time_point windowStart() const { return Clock::time_point(Clock::duration(windowStartTicks.load())); }
    Clock::time_point windowEnd() const { return Clock::time_point(Clock::duration(windowEndTicks.load())); }
};

// The audio a listener's bytes carry, in seconds: WebSocket frames of PCM, or ADTS frames (inside
// HTTP/1.1 chunks when the head says so).
struct Stream {
    bool chunked = false;
    enum class Chunk { size, data, end } chunk = Chunk::size;
    uint64_t chunkLeft = 0;
    std::string sizeLine;
    std::vector<uint8_t> pending;
    bool adtsSynced = false;

    // Bytes after the head: adds them, returns the audio of the frames they complete.
    double feed(const uint8_t* data, size_t size, const Settings& settings) {
        if (chunked) {
            dechunk(data, size);
        } else {
            pending.insert(pending.end(), data, data + size);
        }
        return settings.pcm ? webSocketFrames(settings.pcmRate) : adtsFrames();
    }

    void dechunk(const uint8_t* data, size_t size) {
        size_t at = 0;
        while (at < size) {
            switch (chunk) {
            case Chunk::size:
                if (data[at] == '\n') {
                    chunkLeft = std::strtoull(sizeLine.c_str(), nullptr, 16);
                    sizeLine.clear();
                    chunk = chunkLeft > 0 ? Chunk::data : Chunk::end;
                } else {
                    sizeLine += char(data[at]);
                }
                ++at;
                break;
            case Chunk::data: {
                const size_t take = size_t(std::min<uint64_t>(chunkLeft, size - at));
                pending.insert(pending.end(), data + at, data + at + take);
                at += take;
                chunkLeft -= take;
                if (chunkLeft == 0) chunk = Chunk::end;
                break;
            }
            case Chunk::end: // the CR LF after a chunk
                if (data[at] == '\n') chunk = Chunk::size;
                ++at;
                break;
            }
        }
    }

    double webSocketFrames(double pcmRate) {
        constexpr size_t prefixBytes = 8;
        uint64_t audioBytes = 0;
        size_t at = 0;
        while (pending.size() - at >= 2) {
            size_t length = pending[at + 1] & 0x7F, header = 2;
            if (length == 126) header = 4;
            if (length == 127) header = 10;
            if (pending.size() - at < header) break;
            if (length >= 126) {
                length = 0;
                for (size_t k = 2; k < header; ++k)
                    length = length << 8 | pending[at + k];
            }
            if (pending.size() - at < header + length) break;
            if ((pending[at] & 0x0F) == 2 && length > prefixBytes) audioBytes += length - prefixBytes;
            at += header + length;
        }
        pending.erase(pending.begin(), pending.begin() + long(at));
        return double(audioBytes) / pcmRate;
    }

    // ADTS: a 12-bit sync word, the layer 0; the frame's length in 13 bits from the fourth byte;
    // the sample rate's index and the count of raw blocks (1024 samples each) in the header. A
    // stream joined mid-frame is scanned for a header whose successor is a header too.
    double adtsFrames() {
        static constexpr double rates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                             16000, 12000, 11025, 8000,  7350,  0,     0,     0};
        auto header = [&](size_t at) {
            return pending[at] == 0xFF && (pending[at + 1] & 0xF6) == 0xF0 &&
                   rates[(pending[at + 2] >> 2) & 0x0F] > 0;
        };
        auto frameLength = [&](size_t at) {
            return size_t(pending[at + 3] & 0x03) << 11 | size_t(pending[at + 4]) << 3 | pending[at + 5] >> 5;
        };
        double audio = 0;
        size_t at = 0;
        while (pending.size() - at >= 7) {
            if (!header(at) || frameLength(at) < 7) {
                adtsSynced = false;
                ++at;
                continue;
            }
            const size_t length = frameLength(at);
            if (!adtsSynced) {
                if (pending.size() - at < length + 7) break; // the next header confirms this one
                if (!header(at + length)) {
                    ++at;
                    continue;
                }
                adtsSynced = true;
            }
            if (pending.size() - at < length) break;
            audio += 1024.0 * double((pending[at + 6] & 0x03) + 1) / rates[(pending[at + 2] >> 2) & 0x0F];
            at += length;
        }
        pending.erase(pending.begin(), pending.begin() + long(at));
        return audio;
    }
};

struct Client {
    enum class State { waiting, connecting, head, body, closed };
    State state = State::waiting;
    int fd = -1;
    Clock::time_point due{}; // when to connect (again)
    Clock::time_point openedAt{};
    bool holding = false;   // counts towards the connections opened whose head has not come
    bool connected = false; // ever
    std::string head;
    Stream stream;
    bool audioBefore = false; // audio arrived before the window
    bool inWindow = false;
    Clock::time_point from{}, lastArrival{};
    double audio = 0; // seconds of audio counted in the window
};

struct Reader {
    std::vector<Client> clients;
    std::vector<double> interArrivals;
    uint64_t gaps = 0;
    uint64_t connectFailures = 0;
};

bool lowerContains(std::string text, const char* needle) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text.find(needle) != std::string::npos;
}

class ReaderLoop {
public:
    ReaderLoop(Reader& reader, Settings& settings) : reader_(reader), settings_(settings) {}

    void run() {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        std::vector<uint8_t> buffer(1 << 20);
        epoll_event events[256];
        for (;;) {
            const auto now = Clock::now();
            const auto windowEnd = settings_.windowEnd();
            if (now >= windowEnd) break;
            auto wake = std::min(now + std::chrono::milliseconds(10), windowEnd);
            for (size_t i = 0; i < reader_.clients.size(); ++i) {
                Client& client = reader_.clients[i];
                // One that was let in but not answered for a while no longer holds the others back.
                if (client.holding && now - client.openedAt > std::chrono::seconds(3)) release(client);
                if (client.state != Client::State::waiting) continue;
                if (client.due > now) {
                    wake = std::min(wake, client.due);
                } else if (hold()) {
                    client.holding = true;
                    connect(i);
                } else {
                    wake = std::min(wake, now + std::chrono::milliseconds(5));
                }
            }
            const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
            const int ready = epoll_wait(epoll_, events, 256, int(std::max<int64_t>(0, timeout.count())));
            for (int e = 0; e < ready; ++e) {
                const size_t index = events[e].data.u32;
                Client& client = reader_.clients[index];
                if (client.state == Client::State::connecting)
                    finishConnect(index);
                else if (client.state == Client::State::head || client.state == Client::State::body)
                    receive(client, buffer);
            }
        }
        ::close(epoll_);
    }

private:
    bool hold() {
        int now = settings_.connecting.load();
        while (now < settings_.maxConnecting)
            if (settings_.connecting.compare_exchange_weak(now, now + 1)) return true;
        return false;
    }

    void release(Client& client) {
        if (!client.holding) return;
        client.holding = false;
        --settings_.connecting;
    }

    void connect(size_t index) {
        Client& client = reader_.clients[index];
        client.openedAt = Clock::now();
        client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(settings_.port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS) {
            retry(client);
            return;
        }
        client.state = Client::State::connecting;
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLIN;
        event.data.u32 = uint32_t(index);
        epoll_ctl(epoll_, EPOLL_CTL_ADD, client.fd, &event);
    }

    void finishConnect(size_t index) {
        Client& client = reader_.clients[index];
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        const auto& request = settings_.request;
        if (error != 0 ||
            ::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
            retry(client);
            return;
        }
        client.connected = true;
        client.state = Client::State::head;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = uint32_t(index);
        epoll_ctl(epoll_, EPOLL_CTL_MOD, client.fd, &event);
    }

    void retry(Client& client) {
        ++reader_.connectFailures;
        release(client);
        epoll_ctl(epoll_, EPOLL_CTL_DEL, client.fd, nullptr);
        ::close(client.fd);
        client.fd = -1;
        client.state = Client::State::waiting;
        client.due = Clock::now() + std::chrono::milliseconds(100);
    }

    void receive(Client& client, std::vector<uint8_t>& buffer) {
        const ssize_t n = ::recv(client.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                if (client.state == Client::State::head) ++settings_.settled;
                release(client);
                client.state = Client::State::closed;
                epoll_ctl(epoll_, EPOLL_CTL_DEL, client.fd, nullptr);
            }
            return;
        }
        const auto arrival = Clock::now();
        size_t offset = 0;
        if (client.state == Client::State::head) {
            const size_t before = client.head.size();
            client.head.append(reinterpret_cast<const char*>(buffer.data()), size_t(n));
            const auto end = client.head.find("\r\n\r\n");
            if (end == std::string::npos) return;
            client.state = Client::State::body;
            release(client);
            ++settings_.settled;
            client.head.resize(end);
            client.stream.chunked = lowerContains(client.head, "transfer-encoding: chunked");
            offset = end + 4 - before;
        }
        const double audio = client.stream.feed(buffer.data() + offset, size_t(n) - offset, settings_);
        if (audio <= 0) return;
        const auto windowStart = settings_.windowStart();
        if (arrival < windowStart) {
            client.audioBefore = true;
        } else if (!client.inWindow) {
            // One already streaming is measured from this arrival on; one that was not, from the
            // window's start with this arrival counted.
            client.inWindow = true;
            client.from = client.audioBefore ? arrival : windowStart;
            if (!client.audioBefore) client.audio += audio;
        } else {
            client.audio += audio;
            const double ms = std::chrono::duration<double, std::milli>(arrival - client.lastArrival).count();
            reader_.interArrivals.push_back(ms);
            if (ms > settings_.gapMs) ++reader_.gaps;
        }
        client.lastArrival = arrival;
    }

    Reader& reader_;
    Settings& settings_;
    int epoll_ = -1;
};

} // namespace

int main(int argc, char** argv) {
    Settings settings;
    int clients = 10;
    double windowSeconds = 10;
    double warmup = 3;
    double connectGrace = 10;
    int enginePid = 0;
    int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    std::string mode = "pcm";
    std::string path;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const char* value = argv[i + 1];
        if (arg == "--port")
            settings.port = uint16_t(std::atoi(value));
        else if (arg == "--clients")
            clients = std::max(1, std::atoi(value));
        else if (arg == "--seconds")
            windowSeconds = std::atof(value);
        else if (arg == "--warmup")
            warmup = std::atof(value);
        else if (arg == "--gap-ms")
            settings.gapMs = std::atof(value);
        else if (arg == "--engine-pid")
            enginePid = std::atoi(value);
        else if (arg == "--mode")
            mode = value;
        else if (arg == "--path")
            path = value;
        else if (arg == "--pcm-rate") // bytes of live PCM per second of audio
            settings.pcmRate = std::atof(value);
        else if (arg == "--connect-rate") // connections opened per second at most
            settings.connectRate = std::max(1.0, std::atof(value));
        else if (arg == "--connecting") // connections opened and not yet answered, at most
            settings.maxConnecting = std::max(1, std::atoi(value));
        else if (arg == "--connect-grace") // seconds beyond the connections' pace for all to settle
            connectGrace = std::atof(value);
        else if (arg == "--threads")
            threads = std::max(1, std::atoi(value));
    }
    settings.pcm = mode == "pcm";
    if (path.empty()) path = settings.pcm ? "/ws" : "/stream.aac";
    threads = std::min(threads, clients);
    settings.request =
        settings.pcm ? "GET " + path +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Protocol: loftsound.v1\r\n\r\n"
                     : "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    // The idle server's CPU time per second, before any listener connects.
    double idleCPU = 0;
    if (enginePid) {
        const double before = engineCPUSeconds(enginePid);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        idleCPU = (engineCPUSeconds(enginePid) - before) / 2.0;
    }

    settings.start = Clock::now();
    std::vector<Reader> readers(static_cast<size_t>(threads));
    for (int i = 0; i < clients; ++i) {
        Client client;
        client.due = settings.start + seconds(double(i) / settings.connectRate);
        readers[size_t(i % threads)].clients.push_back(std::move(client));
    }
    std::vector<std::thread> running;
    for (auto& reader : readers) {
        reader.interArrivals.reserve(reader.clients.size() * size_t(windowSeconds * 110));
        running.emplace_back([&reader, &settings] { ReaderLoop(reader, settings).run(); });
    }
    // The window opens a warm-up after every listener has settled, or after the connections' time.
    const auto connectDeadline = settings.start + seconds(double(clients) / settings.connectRate + connectGrace);
    while (settings.settled.load() < clients && Clock::now() < connectDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double connectSeconds = std::chrono::duration<double>(Clock::now() - settings.start).count();
    const int settledAtWindow = settings.settled.load();
    const auto windowStart = Clock::now() + seconds(warmup);
    const auto windowEnd = windowStart + seconds(windowSeconds);
    settings.windowStartTicks = windowStart.time_since_epoch().count();
    settings.windowEndTicks = windowEnd.time_since_epoch().count();
    std::this_thread::sleep_until(windowStart);
    const double cpuAtWindow = enginePid ? engineCPUSeconds(enginePid) : 0;
    const double ownAtWindow = ownCPUSeconds();
    std::this_thread::sleep_until(windowEnd);
    const double cpu = enginePid ? (engineCPUSeconds(enginePid) - cpuAtWindow) / windowSeconds : 0;
    const double ownCPU = (ownCPUSeconds() - ownAtWindow) / windowSeconds;
    for (auto& thread : running)
        thread.join();

    // A listener's last arrival stands for the window's end unless it is older than a gathered
    // stream's pause could explain.
    const auto endSlack = std::chrono::milliseconds(250);
    std::vector<double> throughput;
    std::vector<double> interArrivals;
    uint64_t gaps = 0, connectFailures = 0;
    int closed = 0, unconnected = 0, silent = 0;
    for (auto& reader : readers) {
        for (auto& client : reader.clients) {
            double ratio = 0;
            if (client.inWindow) {
                const auto end = client.lastArrival >= windowEnd - endSlack ? client.lastArrival : windowEnd;
                const double span = std::chrono::duration<double>(end - client.from).count();
                ratio = span > 0 ? client.audio / span : 0;
            }
            throughput.push_back(ratio);
            closed += client.state == Client::State::closed ? 1 : 0;
            unconnected += client.connected ? 0 : 1;
            silent += client.connected && !client.inWindow ? 1 : 0;
            if (client.fd >= 0) ::close(client.fd);
        }
        interArrivals.insert(interArrivals.end(), reader.interArrivals.begin(), reader.interArrivals.end());
        gaps += reader.gaps;
        connectFailures += reader.connectFailures;
    }
    std::sort(throughput.begin(), throughput.end());
    std::sort(interArrivals.begin(), interArrivals.end());
    auto percentile = [&](const std::vector<double>& v, double p) {
        return v.empty() ? 0.0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
    };
    std::printf("mode=%s path=%s clients=%d window=%.0fs reader threads=%d\n", mode.c_str(), path.c_str(), clients,
                windowSeconds, threads);
    std::printf("  connecting: at most %.0f/s, %d unanswered at once; %d of %d answered after %.1f s\n",
                settings.connectRate, settings.maxConnecting, settledAtWindow, clients, connectSeconds);
    std::printf("  audio received per second, per client: min %.3f  median %.3f  max %.3f\n", throughput.front(),
                percentile(throughput, 0.5), throughput.back());
    std::printf("  never connected: %d  connected without audio in the window: %d  closed by the server: %d"
                "  failed connection attempts: %llu\n",
                unconnected, silent, closed, (unsigned long long)connectFailures);
    std::printf("  inter-arrival ms: median %.2f  p99 %.2f  max %.2f  gaps over %.0f ms: %llu\n",
                percentile(interArrivals, 0.5), percentile(interArrivals, 0.99),
                interArrivals.empty() ? 0.0 : interArrivals.back(), settings.gapMs, (unsigned long long)gaps);
    std::printf("  reader cpu: %.3f s/s over %d threads\n", ownCPU, threads);
    if (enginePid) {
        std::printf(
            "  server cpu: idle %.3f s/s, loaded %.3f s/s, per listener %.5f s/s, loaded / idle %.2f\n",
            idleCPU, cpu, (cpu - idleCPU) / clients, idleCPU > 0 ? cpu / idleCPU : 0.0);
    }
    // One line for scripts: the same figures, per listener-second in microseconds.
    std::printf("result clients=%d cpu_us_per_listener_s=%.1f min=%.3f median=%.3f p99_ms=%.2f closed=%d "
                "unconnected=%d silent=%d reader_cpu=%.3f\n",
                clients, enginePid ? (cpu - idleCPU) / clients * 1e6 : 0.0, throughput.front(),
                percentile(throughput, 0.5), percentile(interArrivals, 0.99), closed, unconnected, silent, ownCPU);
    return 0;
}
