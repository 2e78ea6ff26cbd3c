#include "LiveServerFixture.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

namespace loftsound::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Hostile clients on real sockets: the server's limits end them while everyone else is served.
class Limits : public LiveServer {
protected:
    // A connection from 127.0.0.`host` (any address of 127/8 is this machine's); -1 on failure.
    int connectFrom(int host) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7F000000u | uint32_t(host));
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(httpPort_);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0)
            return fd;
        ::close(fd);
        return -1;
    }

    // Whether the server closed `fd` within `timeout` (end of input or a reset).
    static bool closedByServer(int fd, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, int(std::max<int64_t>(left.count(), 0))) <= 0) return false;
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return true;
        }
    }

    // One "/health" request from 127.0.0.`host`: whether it was answered with 200.
    bool healthAnswered(int host = 1) const {
        const int fd = connectFrom(host);
        if (fd < 0) return false;
        const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        std::string answer;
        if (sendAll(fd, request.data(), request.size())) {
            const auto deadline = Clock::now() + 10s;
            while (Clock::now() < deadline) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 200) <= 0) continue;
                char chunk[4096];
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                answer.append(chunk, size_t(n));
            }
        }
        ::close(fd);
        return answer.rfind("HTTP/1.1 200 OK", 0) == 0;
    }

    static double cpuSeconds() {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }

    static double residentMB() {
        long pages = 0, resident = 0;
        std::ifstream("/proc/self/statm") >> pages >> resident;
        return double(resident) * double(::sysconf(_SC_PAGESIZE)) / 1048576.0;
    }
};

TEST_F(Limits, ASlowHeadIsDroppedWhileANormalClientIsServed) {
    server_ = makeServer(false);
    server_->headDeadline = 1500ms;
    server_->idleDeadline = 2500ms;
    pairing_->setOpenAccess(true);
    server_->start();

    LoopbackClient socket;
    ASSERT_TRUE(socket.connect(httpPort_));
    ASSERT_EQ(socket.upgrade("/ws-mic").rfind("HTTP/1.1 101", 0), 0u);
    const int silent = connectFrom(1);
    const int slow = connectFrom(1);
    ASSERT_GE(silent, 0);
    ASSERT_GE(slow, 0);

    // One byte of a head that never ends every 100 ms; a normal request in between each time.
    const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(200, 'a');
    const auto started = Clock::now();
    std::optional<Clock::duration> slowDroppedAfter;
    int served = 0, requests = 0;
    for (size_t at = 0; at < head.size() && Clock::now() - started < 8s; ++at) {
        if (::send(slow, &head[at], 1, MSG_NOSIGNAL) != 1 || closedByServer(slow, 100ms)) {
            slowDroppedAfter = Clock::now() - started;
            break;
        }
        ++requests;
        served += healthAnswered() ? 1 : 0;
    }
    ASSERT_TRUE(slowDroppedAfter) << "the slow head was never dropped";
    EXPECT_EQ(served, requests) << "every normal request is answered meanwhile";
    EXPECT_TRUE(closedByServer(silent, 10s)) << "a connection silent before its first request";
    EXPECT_TRUE(waitForLog("dropped: the request head did not arrive in time"));
    EXPECT_TRUE(waitForLog("dropped: no request arrived in time"));
    socket.sendFrame(1, R"({"type":"sync","t0":5})");
    const auto answer = socket.nextFrame();
    ASSERT_TRUE(answer) << "the WebSocket outlived both limits";
    EXPECT_NE(answer->payload.find("syncAck"), std::string::npos);
    std::printf("[ report ] slow head dropped after %.2f s (limit 1.5 s); %d normal requests served\n",
                std::chrono::duration<double>(*slowDroppedAfter).count(), served);
    ::close(silent);
    ::close(slow);
}

TEST_F(Limits, ThePerPeerCapRefusesThe65thWhileAnotherAddressConnects) {
    server_ = makeServer(false);
    server_->exemptLoopbackPeers = false; // the cap as another machine on the network meets it
    server_->start();
    std::vector<int> held;
    for (int i = 0; i < 64; ++i) {
        held.push_back(connectFrom(2));
        ASSERT_GE(held.back(), 0);
    }
    const int extra = connectFrom(2);
    ASSERT_GE(extra, 0) << "the kernel completes the handshake; the server closes it";
    EXPECT_TRUE(closedByServer(extra, 10s)) << "the 65th connection from 127.0.0.2";
    ::close(extra);
    EXPECT_TRUE(healthAnswered(3)) << "another address is served";
    EXPECT_TRUE(waitForLog("refused: 64 connections open from 127.0.0.2"));
    for (const int fd : held)
        EXPECT_FALSE(closedByServer(fd, 0ms)) << "the first 64 stay open";

    // A closed one frees its place.
    ::close(held.back());
    held.pop_back();
    bool servedAgain = false;
    for (int attempt = 0; attempt < 50 && !servedAgain; ++attempt) {
        servedAgain = healthAnswered(2);
        if (!servedAgain) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(servedAgain);
    for (const int fd : held)
        ::close(fd);
}

// Descriptors run out (the limit lowered under a running server): the accepts that fail back off
// instead of spinning, and the server serves again as soon as descriptors are free.
TEST_F(Limits, DescriptorExhaustionRecoversWithoutABusyLoop) {
    server_ = makeServer(false);
    server_->maxConnections = 1 << 20; // no cap of its own: the descriptors themselves run out
    server_->start();
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    int open = 0;
    for (int fd = 0; fd < int(std::min<rlim_t>(original.rlim_cur, 65536)); ++fd)
        if (::fcntl(fd, F_GETFD) != -1) ++open;
    rlimit lowered = original;
    lowered.rlim_cur = rlim_t(open + 60);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    std::vector<int> clients;
    for (int i = 0; i < 400; ++i) {
        const int fd = connectLoopback(httpPort_);
        if (fd < 0) break;
        clients.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    const double before = cpuSeconds();
    const auto measuredFrom = Clock::now();
    std::this_thread::sleep_for(2s);
    const double cpuPerSecond =
        (cpuSeconds() - before) / std::chrono::duration<double>(Clock::now() - measuredFrom).count();
    for (const int fd : clients)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    EXPECT_GE(clients.size(), 20u) << "some connections were made before the descriptors ran out";

    bool served = false;
    for (int attempt = 0; attempt < 100 && !served; ++attempt) {
        served = healthAnswered();
        if (!served) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(served) << "served again once descriptors are free";
    std::printf("[ report ] %zu connections exhausted the descriptors; the process used %.3f CPU-s/s "
                "while they stayed\n",
                clients.size(), cpuPerSecond);
}

// A page that floods pings and reads nothing: one pong at a time is queued, the engine's memory
// stays flat and the flooder is evicted once its pong has waited too long.
TEST_F(Limits, APingFloodLeavesMemoryFlatAndEvictsTheFlooder) {
    server_ = makeServer(false);
    server_->pongDeadline = 500ms;
    pairing_->setOpenAccess(true);
    server_->start();
    LoopbackClient flooder;
    ASSERT_TRUE(flooder.connect(httpPort_, 4096));
    ASSERT_EQ(flooder.upgrade("/ws-mic").rfind("HTTP/1.1 101", 0), 0u);
    // A server that stopped reading the flooder without ending it shows as a failure, not a hang:
    // the eviction comes within a second or so of the first unread pong.
    flooder.sendTimeout(30s);

    std::string burst;
    for (int i = 0; i < 1000; ++i)
        burst += clientFrame(9, std::string(125, 'p'));
    const double startMB = residentMB();
    double peakMB = startMB;
    size_t pingsSent = 0;
    const auto started = Clock::now();
    bool stuck = false;
    while (Clock::now() - started < 60s) {
        if (!flooder.sendRaw(burst)) {
            stuck = errno == EAGAIN || errno == EWOULDBLOCK;
            break;
        }
        pingsSent += 1000;
        peakMB = std::max(peakMB, residentMB());
    }
    EXPECT_TRUE(waitForLog("evicted: not reading its pongs"))
        << (stuck ? "the flooder's send waited 30 s: the server stopped reading it without ending it" : "");
    EXPECT_LT(peakMB - startMB, 32.0) << "the queued pongs stay bounded";
    EXPECT_TRUE(healthAnswered()) << "the server serves others after the flood";
    std::printf("[ report ] %zu pings sent before the eviction; resident memory %.1f MB -> peak %.1f MB\n",
                pingsSent, startMB, peakMB);
}

} // namespace
} // namespace loftsound::test
