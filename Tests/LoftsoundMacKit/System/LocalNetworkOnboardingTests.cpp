/*
 * Runs the onboarding probe against a small HTTP server on loopback and compares what it logs with
 * the expected text. The server takes connections on its own thread, keeps the last request head
 * and either answers or stays silent until the client gives up. A helper marks the end of the log,
 * starts a probe, waits for its completion callback and returns the new messages, so the tests
 * read the log as the probe's result. The remaining tests cover the building of the address and a
 * flag that is set on the first of two runs.
 */
#include "LoftsoundMacKit/System/LocalNetworkOnboarding.h"

#include "SystemTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace loftsound {
namespace {

// A loopback server that answers each connection with `answer` once the request head is in (or
// never, when `answer` is absent), then closes it.
class LoopbackServer {
public:
    explicit LoopbackServer(std::optional<std::string> answer) : answer_(std::move(answer)) {
        // The address below leaves the port at 0, so the kernel picks a free one and getsockname
        // reads it back.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(fd_, 4);
        // Started last: the socket already listens, so a client can connect as soon as the
        // constructor returns, even before the thread reaches accept4.
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        // Set before the shutdown, which wakes a blocked accept4, so the loop ends whichever of
        // the two it sees. The descriptor is closed only after the join, because its number could
        // otherwise be reused while the thread still waits on it.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    std::string request() const {
        std::lock_guard lock(mutex_);
        return request_;
    }

private:
    void serve() {
        while (!stopping_) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string head;
            char buffer[512];
            // The head may come in several pieces. Searching all the gathered text finds the blank
            // line even when it is split between two reads.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                head.append(buffer, size_t(got));
            }
            {
                // Stored before the answer goes out, so a test that has seen its probe succeed
                // reads the complete head.
                std::lock_guard lock(mutex_);
                request_ = head;
            }
            if (answer_) {
                ::send(client, answer_->data(), answer_->size(), MSG_NOSIGNAL);
            } else {
                // Holds the connection open without a word; recv returns 0 once the client gives
                // up and closes its end.
                while (!stopping_ && ::recv(client, buffer, sizeof buffer, 0) > 0) {
                }
            }
            ::close(client);
        }
    }

    std::optional<std::string> answer_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::string request_;
    std::thread thread_;
};

// A loopback port on which nothing listens.
uint16_t closedPort() {
    // The temporary server obtains a port from the kernel, and its destructor frees it before the
    // caller uses the number.
    LoopbackServer server(std::string{});
    return server.port();
}

std::string probeAndWait(const std::string& host, uint16_t port) {
    // Counted before the probe starts, so the result holds none of the lines of an earlier probe.
    // The callback must come after the outcome is logged, and must come even when the host is
    // refused.
    const size_t from = test::logLineCount();
    std::atomic<bool> finished{false};
    LocalNetworkOnboarding::probe(host, port, [&] { finished = true; });
    EXPECT_TRUE(test::eventually([&] { return finished.load(); }));
    const auto lines = test::logLinesSince(from);
    std::string text;
    for (const auto& line : lines)
        text += test::messageOf(line) + "\n";
    return text;
}

TEST(LocalNetworkOnboarding, HealthAddress) {
    // An IPv6 address needs brackets, or its colons would run into the one before the port. The
    // refused rows would change the meaning of the address if they were pasted in as they are.
    const std::pair<std::string, std::optional<std::string>> rows[] = {
        {"192.168.1.20", "http://192.168.1.20:7788/health"},
        {"studio.local", "http://studio.local:7788/health"},
        {"fe80::1%eth0", "http://[fe80::1%eth0]:7788/health"},
        {"", std::nullopt},
        {"my studio.local", std::nullopt},       // a blank
        {"evil/path", std::nullopt},             // would change the path
        {"user@host", std::nullopt},             // would add credentials
        {"host:80#", std::nullopt},              // a fragment
        {"host\r\nX-Injected: 1", std::nullopt}, // header injection
        {"studio%eth0", std::nullopt},           // a zone on a name
    };
    for (const auto& [host, expected] : rows)
        EXPECT_EQ(LocalNetworkOnboarding::healthAddress(host, 7788), expected) << host;
}

TEST(LocalNetworkOnboarding, ProbeLogsTheAnswer) {
    LoopbackServer ok("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    const std::string address = "http://127.0.0.1:" + std::to_string(ok.port()) + "/health";
    EXPECT_EQ(probeAndWait("127.0.0.1", ok.port()),
              "local-network onboarding: probing " + address + "\n" +
                  "local-network onboarding probe succeeded, status 200\n");
    // rfind with position 0 can match only at the very start, so this checks a prefix and leaves
    // the later headers open.
    EXPECT_EQ(ok.request().rfind(
                  "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ok.port()) + "\r\n", 0),
              0u);

    // Bytes without an HTTP status line still count as a success, since something answered; the
    // status is then logged as -1.
    LoopbackServer notHTTP("hello there\r\n");
    EXPECT_NE(probeAndWait("127.0.0.1", notHTTP.port()).find("probe succeeded, status -1\n"),
              std::string::npos);

    const uint16_t closed = closedPort();
    EXPECT_NE(probeAndWait("127.0.0.1", closed)
                  .find("local-network onboarding probe finished with error (expected if not yet permitted): "
                        "Connection refused\n"),
              std::string::npos);

    // A host that makes no address: no request, no line.
    EXPECT_EQ(probeAndWait("bad host", ok.port()), "");
}

TEST(LocalNetworkOnboarding, SilentServerEndsAtTheTimeOut) {
    // The connection and the request go through, so only the probe's own time limit can end the
    // wait.
    LoopbackServer silent(std::nullopt);
    EXPECT_NE(probeAndWait("127.0.0.1", silent.port())
                  .find("finished with error (expected if not yet permitted): "
                        "the request timed out\n"),
              std::string::npos);
}

TEST(LocalNetworkOnboarding, FlagIsSetOnceThenEveryRunProbes) {
    LoopbackServer ok("HTTP/1.1 200 OK\r\n\r\n");
    bool explained = false;
    int sets = 0;
    // The first function reads the flag and the second sets it. Run one finds false and sets it;
    // run two finds true and leaves it alone, yet both must log a probe.
    const LocalNetworkOnboarding::Flag flag{[&] { return explained; },
                                            [&] {
                                                explained = true;
                                                ++sets;
                                            }};
    for (int launch = 0; launch < 2; ++launch) {
        // Taken anew for each launch, or the first launch's success line would satisfy the second.
        const size_t from = test::logLineCount();
        LocalNetworkOnboarding::run("127.0.0.1", ok.port(), flag);
        EXPECT_TRUE(test::eventually([&] {
            return test::containsLine(test::logLinesSince(from),
                                      "local-network onboarding probe succeeded, status 200");
        }));
    }
    // The boolean alone could not tell one set from two, hence the counter.
    EXPECT_EQ(sets, 1);
    EXPECT_TRUE(explained);
}

} // namespace
} // namespace loftsound
