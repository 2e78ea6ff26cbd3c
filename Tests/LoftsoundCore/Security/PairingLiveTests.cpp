// Code guessing against a live server, from many loopback addresses (all of 127.0.0.0/8 is the
// loopback's to bind clients to).

#include "LoftsoundCore/Server/LiveServerFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

using namespace loftsound;
using namespace loftsound::test;

namespace {

// An IPv4 or IPv6 socket address for `host` and `port`.
socklen_t socketAddress(const std::string& host, uint16_t port, sockaddr_storage& address) {
    address = {};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return sizeof(sockaddr_in6);
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr);
    return sizeof(sockaddr_in);
}

// Posts `body` to "/pair" at `server` from a socket bound to `source` (both of one family);
// returns the answer's status line.
std::string pairFrom(const std::string& source, const std::string& server, uint16_t port,
                     const std::string& body) {
    sockaddr_storage local, remote;
    const socklen_t localSize = socketAddress(source, 0, local);
    const socklen_t remoteSize = socketAddress(server, port, remote);
    const int fd = ::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "no socket";
    std::string answer;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), localSize) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), remoteSize) == 0) {
        const std::string request =
            "POST /pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            char chunk[4096];
            ssize_t n;
            while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
                answer.append(chunk, size_t(n));
        }
    }
    ::close(fd);
    return statusLine(answer);
}

std::string pairFrom(const std::string& source, uint16_t port, const std::string& body) {
    return pairFrom(source, "127.0.0.1", port, body);
}

std::string codeBody(const std::string& code) {
    return "{\"code\":\"" + code + "\"}";
}

} // namespace

TEST_F(LiveServer, GuessesFromManyAddressesRenewTheCodeAndOnlyTheNewCodePairs) {
    startServer(false);
    const std::string original = pairing_->currentCode().code;
    constexpr int addresses = 100;
    for (int i = 0; i < addresses; ++i) {
        const std::string current = pairing_->currentCode().code;
        const std::string wrong = current == "000000" ? "999999" : "000000";
        // One guess per address: no address gets near its own lockout.
        EXPECT_EQ(pairFrom("127.0.1." + std::to_string(i + 1), httpPort_, codeBody(wrong)),
                  "HTTP/1.1 401 Unauthorized")
            << "guess " << i + 1;
    }
    // Renewed after every budget's worth of guesses, each time with one log line.
    constexpr int renewals = addresses / PairingStore::codeGuessBudget;
    const std::string line = "pairing code renewed after " + std::to_string(PairingStore::codeGuessBudget) +
                             " wrong codes from all addresses";
    ASSERT_TRUE(waitForLog(line));
    {
        std::lock_guard guard(lock_);
        EXPECT_EQ(std::count(logs_.begin(), logs_.end(), line), renewals);
    }

    // Someone pairing afterwards from a new address: the code read before the attack fails, the
    // code shown now pairs.
    const std::string shown = pairing_->currentCode().code;
    if (shown != original) {
        EXPECT_EQ(pairFrom("127.0.2.1", httpPort_, codeBody(original)), "HTTP/1.1 401 Unauthorized");
    }
    EXPECT_EQ(pairFrom("127.0.2.2", httpPort_, codeBody(shown)), "HTTP/1.1 200 OK");
    EXPECT_EQ(pairing_->deviceCount(), 1u);
}

// Inside a private network namespace whose loopback carries 2001:db8:1:2::1-6 and 2001:db8:1:3::1
// (see CMakeLists.txt): elsewhere it is skipped.
TEST_F(LiveServer, IPv6AddressesOfOneSlash64ShareALockout) {
    if (!std::getenv("LOFTSOUND_IN_NETNS")) GTEST_SKIP() << "runs inside its network namespace";
    startServer(false);
    const std::string server = "2001:db8:1:2::1";
    for (int i = 1; i <= PairingStore::maxAttempts; ++i) {
        const std::string current = pairing_->currentCode().code;
        EXPECT_EQ(pairFrom("2001:db8:1:2::" + std::to_string(i), server, httpPort_,
                           codeBody(current == "000000" ? "999999" : "000000")),
                  "HTTP/1.1 401 Unauthorized");
    }
    const std::string code = pairing_->currentCode().code;
    EXPECT_EQ(pairFrom("2001:db8:1:2::6", server, httpPort_, codeBody(code)),
              "HTTP/1.1 429 Too Many Requests");
    EXPECT_EQ(pairFrom("2001:db8:1:3::1", server, httpPort_, codeBody(code)), "HTTP/1.1 200 OK");
}
