/*
 * Runs live servers on the real ports 80 and 443 and checks what visitors and links get when those
 * ports are free or taken. occupy() claims a port before the server starts, makeStandardServer()
 * prepares a server that will try both, and curl requests then show where a redirect leads. Open
 * access is not switched on here, so a request that is not redirected ends in a 401, which is how
 * the tests tell the two apart.
 */
#include "LiveServerFixture.h"

namespace loftsound::test {
namespace {

using namespace std::chrono_literals;

// Ports 80 and 443 exist only inside the private network namespace that ctest starts this suite
// in (unshare -rn); anywhere else these tests skip rather than bind the machine's real ports.
class StandardPorts : public LiveServer {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, so the base set-up does not run and the test body
        // is skipped as well.
        if (!std::getenv("LOFTSOUND_IN_NETNS")) GTEST_SKIP() << "needs a private network namespace";
        LiveServer::SetUp();
    }

    std::shared_ptr<Server> makeStandardServer() {
        // The ports have to be set before start(), which is when the server tries to take them.
        auto server = makeServer();
        server->standardHTTPPort = 80;
        server->standardHTTPSPort = 443;
        return server;
    }

    // Returns a listening socket that the caller has to close.
    int occupy(uint16_t port) {
        const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        // With this option off the IPv6 socket covers IPv4 as well, so the port is taken for both.
        const int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        const int on = 1; // earlier tests' connections may linger in TIME_WAIT
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_any;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Listening matters: on Linux two sockets with SO_REUSEADDR may share a port as long as
        // neither listens.
        EXPECT_EQ(::listen(fd, 16), 0);
        return fd;
    }

    std::string redirectRequest(uint16_t port) {
        // The marker cookie stands between two others and the path has a query, so the server must
        // find the one and keep the other.
        return curl("-H 'Host: mac.local:" + std::to_string(port) +
                    "' -H 'Cookie: a=b; loftsound_tls=1; c=d' 'http://127.0.0.1:" + std::to_string(port) +
                    "/?p=x&y=1'");
    }
};

TEST_F(StandardPorts, PlainVisitorsWithTheTLSMarkerGoBackToHTTPS) {
    server_ = makeStandardServer();
    server_->start();
    EXPECT_TRUE(server_->standardHTTPUp());
    EXPECT_TRUE(server_->standardHTTPSUp());
    // No value means that links need no port number.
    EXPECT_FALSE(server_->linkHTTPPort());
    EXPECT_FALSE(server_->linkHTTPSPort());

    std::string response = redirectRequest(80);
    EXPECT_EQ(statusLine(response), "HTTP/1.1 303 See Other");
    // Port 80 from the Host is dropped, and none is added because 443 is the default for https.
    EXPECT_NE(response.find("\r\nLocation: https://mac.local/?p=x&y=1\r\n"), std::string::npos) << response;
    EXPECT_EQ(statusLine(redirectRequest(httpPort_)), "HTTP/1.1 401 Unauthorized")
        << "only the standard port redirects";
    EXPECT_NE(curl("-k https://127.0.0.1:443/health").find("\"httpsPort\":443"), std::string::npos);

    // A Host that cannot be written into a Location header is not redirected at all.
    response = curl("-H 'Host: evil.example/x' -H 'Cookie: loftsound_tls=1' http://127.0.0.1:80/");
    EXPECT_EQ(statusLine(response), "HTTP/1.1 401 Unauthorized");
}

TEST_F(StandardPorts, TakenStandardPortsFallBackToExplicitPorts) {
    // Must come before start(), or the server would get the port itself.
    const int https = occupy(443);
    server_ = makeStandardServer();
    server_->start();
    EXPECT_TRUE(server_->standardHTTPUp());
    EXPECT_FALSE(server_->standardHTTPSUp());
    EXPECT_EQ(server_->linkHTTPSPort(), httpsPort_);
    EXPECT_TRUE(waitForLog("port 443 unavailable (port 443 is already in use."));
    EXPECT_TRUE(waitForLog(" — links carry the explicit port"));
    const std::string response = redirectRequest(80);
    // Port 80 is still served, so the redirect works, but it now has to name the port that HTTPS
    // really listens on.
    EXPECT_NE(
        response.find("\r\nLocation: https://mac.local:" + std::to_string(httpsPort_) + "/?p=x&y=1\r\n"),
        std::string::npos)
        << response;
    // The first server holds port 80 until it stops; occupy(80) could not bind before that.
    server_->stop();
    ::close(https);

    const int http = occupy(80);
    server_ = makeStandardServer();
    server_->start();
    EXPECT_FALSE(server_->standardHTTPUp());
    EXPECT_EQ(server_->linkHTTPPort(), httpPort_);
    EXPECT_TRUE(waitForLog("port 80 unavailable ("));
    ::close(http);
}

} // namespace
} // namespace loftsound::test
