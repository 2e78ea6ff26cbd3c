// Code guessing against a live server, from many loopback addresses (all of 127.0.0.0/8 is the
// loopback's to bind clients to).

#include "LoftsoundCore/HTTPServer/LiveServerFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

using namespace loftsound;
using namespace loftsound::test;

namespace {

// Posts `body` to "/pair" from a socket bound to `source`; returns the answer's status line.
std::string pairFrom(const std::string& source, uint16_t port, const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "no socket";
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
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
