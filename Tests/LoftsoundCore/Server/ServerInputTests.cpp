#include "ServerFixture.h"

#include <chrono>

namespace loftsound::test {
namespace {

using namespace std::chrono_literals;

// How the server reads what a connection sends: the head decides, one request per connection, the
// buffered input is bounded.
class Input : public ServerFixture {
protected:
    static bool cancelled(const std::string&, bool cancelled) { return cancelled; }

    // Runs everything queued on the server's queue so far.
    void drain() {
        server_->queue().sync([] {});
    }

    static std::string head(const std::string& requestLine, int64_t contentLength,
                            const std::string& headers = "") {
        return requestLine +
               " HTTP/1.1\r\nHost: mac.local:7788\r\nContent-Length: " + std::to_string(contentLength) +
               "\r\n" + headers + "\r\n";
    }

    static std::string upgradeRequest(const std::string& path) {
        return get(path, "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
    }

    static size_t count(const std::string& text, const std::string& needle) {
        size_t found = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++found;
        return found;
    }
};

TEST_F(Input, TheHeadAloneDecidesRequestsThatReadNoBody) {
    struct Case {
        std::string requestLine;
        int64_t contentLength;
        bool openAccess;
        std::string status; // empty: dropped without an answer
    };
    const std::vector<Case> cases = {
        // The event routes are not served here: no large body is awaited, paired or not.
        {"POST /gala/photo", 6291455, false, "HTTP/1.1 401 Unauthorized"},
        {"POST /gala/photo", 6291455, true, "HTTP/1.1 404 Not Found"},
        {"POST /gala/answer", 65535, true, "HTTP/1.1 404 Not Found"},
        {"GET /", 100000, false, "HTTP/1.1 401 Unauthorized"},
        {"GET /health", 100000, false, "HTTP/1.1 200 OK"},
        {"POST /nowhere", 100000, true, "HTTP/1.1 404 Not Found"},
        // Routes that read their body keep the small limit.
        {"POST /pair", 4097, false, ""},
        {"POST /client-log", 4097, true, ""},
    };
    for (const auto& c : cases) {
        pairing_->setOpenAccess(c.openAccess);
        auto connection = connect();
        // The head and a first piece of the body; the rest never comes.
        connection->feed(*server_, head(c.requestLine, c.contentLength) + std::string(1000, 'x'));
        ASSERT_TRUE(connection->waitUntil(cancelled)) << c.requestLine << " waits for its body";
        EXPECT_EQ(statusLine(connection->sent()), c.status) << c.requestLine;
    }
}

TEST_F(Input, ABodyMustArriveWithinTheDeadline) {
    server_->bodyDeadline = 300ms;
    // In pieces, in time: answered.
    auto timely = connect();
    timely->feed(*server_, head("POST /pair", 10) + "{\"code\"");
    timely->feed(*server_, ":1}");
    ASSERT_TRUE(timely->waitUntil(cancelled));
    EXPECT_EQ(statusLine(timely->sent()), "HTTP/1.1 400 Bad Request");

    auto stalled = connect();
    stalled->feed(*server_, head("POST /pair", 20) + "{\"code\":");
    drain();
    EXPECT_FALSE(stalled->cancelled()) << "the body is awaited";
    ASSERT_TRUE(stalled->waitUntil(cancelled));
    EXPECT_EQ(stalled->sent(), "");
    EXPECT_TRUE(logged("::ffff:192.168.1.20 dropped: the request body did not arrive in time"));
}

TEST_F(Input, AnAnsweredConnectionReadsNoFurtherRequest) {
    pairing_->setOpenAccess(true);
    auto connection = connect();
    connection->holdCompletions(); // the answer is still going out when the next request arrives
    connection->feed(*server_, get("/health") + get("/health"));
    connection->feed(*server_, get("/health"));
    drain();
    EXPECT_EQ(count(connection->sent(), "HTTP/1.1"), 1u);
}

// A stream takes no further requests: a pipelined request or an upgrade ends it, whether it comes
// with the stream's request or later, and leaves no member behind in the AAC group.
TEST_F(Input, AnAACStreamEndsOnFurtherInputAndLeavesNoMember) {
    pairing_->setOpenAccess(true);
    for (const std::string& next : {get("/health"), upgradeRequest("/ws")}) {
        for (const bool sameRead : {true, false}) {
            auto stream = connect();
            if (sameRead) {
                stream->feed(*server_, get("/stream.aac") + next);
            } else {
                stream->feed(*server_, get("/stream.aac"));
                drain();
                EXPECT_EQ(server_->aacListenerCount(), 1);
                stream->feed(*server_, next);
            }
            ASSERT_TRUE(stream->waitUntil(cancelled)) << next;
            drain();
            EXPECT_EQ(server_->aacListenerCount(), 0) << next;
            EXPECT_EQ(server_->listenerCount(), 0) << next;
            const std::string sent = stream->sent();
            EXPECT_EQ(count(sent, "HTTP/1.1"), 1u) << "only the stream's own head: " << next;
            EXPECT_EQ(sent.find("101 Switching"), std::string::npos);
            server_->audioListeners().deliverAAC(std::vector<uint8_t>(10, 0x22));
            EXPECT_EQ(stream->sent(), sent) << "no chunk after the end";
        }
    }
}

TEST_F(Input, FramesThatCameWithTheUpgradeAreRead) {
    pairing_->setOpenAccess(true);
    auto connection = connect();
    connection->feed(*server_, upgradeRequest("/ws-mic") + clientFrame(1, R"({"type":"sync","t0":5})"));
    ASSERT_TRUE(connection->waitUntil(
        [](const std::string& sent, bool) { return sent.find("syncAck") != std::string::npos; }));
}

TEST_F(Input, TextMessagesAreBoundedInSizeAndNesting) {
    pairing_->setOpenAccess(true);
    const auto probe = [&](const std::string& payload) {
        auto connection = connect();
        connection->feed(*server_, upgradeRequest("/ws-mic") + clientFrame(1, payload));
        drain();
        return connection->sent().find("syncAck") != std::string::npos;
    };
    const auto nested = [](int depth) {
        return R"({"type":"sync","t0":5,"x":)" + std::string(size_t(depth - 1), '[') +
               std::string(size_t(depth - 1), ']') + "}";
    };
    EXPECT_TRUE(probe(nested(Server::maxMessageDepth)));
    EXPECT_FALSE(probe(nested(Server::maxMessageDepth + 1))) << "too deep: ignored unparsed";
    EXPECT_TRUE(probe(R"({"type":"sync","t0":5,"x":")" + std::string(100, '[') + "\"}"))
        << "brackets inside strings are text";

    // A text frame above the cap ends the session from its header, before any payload; a binary
    // frame of the same size is microphone audio.
    for (const uint8_t opcode : {uint8_t(1), uint8_t(2)}) {
        auto connection = connect();
        connection->feed(*server_, upgradeRequest("/ws-mic"));
        std::string header{char(0x80 | opcode), char(0xFF)};
        for (int shift = 56; shift >= 0; shift -= 8)
            header += char((Server::maxTextMessageBytes + 1) >> shift & 0xFF);
        connection->feed(*server_, header + "mask");
        drain();
        EXPECT_EQ(connection->cancelled(), opcode == 1) << int(opcode);
    }
}

TEST_F(Input, BufferedInputIsCappedAcrossConnections) {
    server_->maxBufferedInboundBytes = 1000;
    auto first = connect("::ffff:10.0.0.1");
    auto second = connect("::ffff:10.0.0.2");
    first->feed(*server_, std::string(600, 'a')); // an unfinished head, kept
    second->feed(*server_, std::string(600, 'b'));
    ASSERT_TRUE(second->waitUntil(cancelled));
    EXPECT_FALSE(first->cancelled());
    EXPECT_TRUE(logged("::ffff:10.0.0.2 dropped: the server holds too much unread input"));

    // What a closed connection held no longer counts.
    first->feed(*server_, "", true);
    ASSERT_TRUE(first->waitUntil(cancelled));
    auto third = connect("::ffff:10.0.0.3");
    third->feed(*server_, std::string(900, 'c'));
    drain();
    EXPECT_FALSE(third->cancelled());
}

// The per-peer cap counts an IPv4 peer by its address and an IPv6 peer by its /64; loopback and
// unknown peers are exempt.
TEST_F(Input, ThePerPeerCapCountsByAddressAndIPv6Prefix) {
    server_->maxConnectionsPerPeer = 2;
    struct Case {
        std::string first;
        std::string second;
        bool secondRefused;
    };
    const std::vector<Case> cases = {
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::ffff:192.168.1.20", "::ffff:192.168.1.20", true},
        {"::ffff:192.168.1.20", "::ffff:192.168.1.21", false},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1", false},
        {"::1", "::1", false},
        {"?", "?", false},
    };
    for (const auto& c : cases) {
        const std::vector<std::shared_ptr<TestConnection>> held = {connect(c.first), connect(c.first)};
        for (const auto& connection : held)
            EXPECT_FALSE(connection->cancelled()) << c.first;
        auto second = connect(c.second);
        EXPECT_EQ(second->cancelled(), c.secondRefused) << c.first << " then " << c.second;
        for (const auto& connection : held)
            connection->feed(*server_, "", true);
        second->feed(*server_, "", true);
        drain();
        // Closed connections no longer count: the peer is served again.
        auto again = connect(c.first);
        EXPECT_FALSE(again->cancelled()) << c.first;
        again->feed(*server_, "", true);
        drain();
    }
}

TEST_F(Input, AnUnfinishedHeadAndASilentConnectionAreDropped) {
    server_->headDeadline = 200ms;
    server_->idleDeadline = 400ms;
    auto slow = connect();
    slow->feed(*server_, "GET /health HTTP/1.1\r\nHost: mac");
    auto silent = connect();
    auto upgraded = connect();
    pairing_->setOpenAccess(true);
    upgraded->feed(*server_, upgradeRequest("/ws-mic"));
    ASSERT_TRUE(slow->waitUntil(cancelled));
    ASSERT_TRUE(silent->waitUntil(cancelled));
    EXPECT_TRUE(logged("::ffff:192.168.1.20 dropped: the request head did not arrive in time"));
    EXPECT_TRUE(logged("::ffff:192.168.1.20 dropped: no request arrived in time"));
    drain();
    EXPECT_FALSE(upgraded->cancelled()) << "a WebSocket is not timed out";
}

// Pings owe one pong for the latest of them, and a pong waits until the one before it was taken.
TEST_F(Input, OnlyTheLatestPingIsOwedAPong) {
    pairing_->setOpenAccess(true);
    auto connection = connect();
    connection->feed(*server_, upgradeRequest("/ws-mic"));
    drain();
    connection->holdCompletions(); // the peer reads nothing for now
    const auto pong = [](char payload) { return std::string("\x8A\x01") + payload; };
    connection->feed(*server_, clientFrame(9, "a") + clientFrame(9, "b") + clientFrame(9, "c"));
    connection->feed(*server_, clientFrame(9, "d"));
    connection->feed(*server_, clientFrame(9, "e"));
    drain();
    std::string sent = connection->sent();
    EXPECT_EQ(count(sent, "\x8A"), 1u) << "one pong while it waits for the socket";
    EXPECT_NE(sent.find(pong('c')), std::string::npos);

    connection->releaseCompletions();
    drain();
    sent = connection->sent();
    EXPECT_EQ(count(sent, "\x8A"), 2u);
    EXPECT_NE(sent.find(pong('e')), std::string::npos) << "the next pong answers the latest ping";
    EXPECT_FALSE(connection->cancelled());
}

} // namespace
} // namespace loftsound::test
