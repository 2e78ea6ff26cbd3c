/*
 * Plays HTTP and WebSocket clients against a server through test connections and checks the bytes
 * that come back. A test opens a socket with upgrade() or feeds a plain request, hands audio or
 * client frames to the server, then cuts the collected output into frames with serverFrames(). The
 * server works on its own queue, so listener counts and logs are read after drain(), while output
 * on a connection is awaited with waitUntil() or waitFrames(). Open access is switched on in
 * SetUp(), so the requests here carry no credential.
 */
#include "ServerFixture.h"

#include <nlohmann/json.hpp>

namespace loftsound::test {
namespace {

struct Frame {
    uint8_t opcode;
    std::string payload;
};

// The server's frames after the handshake answer (unmasked, final).
std::vector<Frame> serverFrames(const std::string& sent) {
    std::vector<Frame> frames;
    size_t at = sent.find("\r\n\r\n");
    // Without the blank line the handshake answer is still incomplete; an empty list lets a
    // waiting caller look again later.
    if (at == std::string::npos) return frames;
    at += 4;
    while (at + 2 <= sent.size()) {
        // The low four bits are the opcode and the top bit marks a final frame, so 0x82 gives 2, a
        // binary frame.
        const uint8_t opcode = uint8_t(sent[at]) & 0x0F;
        // Seven bits hold lengths up to 125; 126 and 127 say that a 2-byte or 8-byte length
        // follows.
        uint64_t length = uint8_t(sent[at + 1]) & 0x7F;
        size_t header = 2;
        if (length == 126) {
            // Big-endian: the bytes 04 08 give 4 * 256 + 8 = 1032.
            length = (uint64_t(uint8_t(sent[at + 2])) << 8) | uint8_t(sent[at + 3]);
            header = 4;
        } else if (length == 127) {
            length = 0;
            for (int i = 0; i < 8; ++i)
                length = (length << 8) | uint8_t(sent[at + 2 + i]);
            header = 10;
        }
        // A frame whose payload has not fully arrived is left out, so callers may parse while the
        // server is still sending.
        if (at + header + length > sent.size()) break;
        frames.push_back({opcode, sent.substr(at + header, length)});
        at += header + length;
    }
    return frames;
}

class Sessions : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        pairing_->setOpenAccess(true);
    }

    std::shared_ptr<TestConnection> upgrade(const std::string& path, const std::string& extra = "") {
        auto connection = connect();
        // `extra` must be whole header lines, each with its own line end, because it is appended
        // straight to the others. The key is the sample from RFC 6455, which makes the accept
        // value a known constant.
        connection->feed(*server_, get(path, "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                                                 extra));
        // A missing answer is recorded as a failure, but the connection is still returned and the
        // test goes on.
        EXPECT_TRUE(connection->waitUntil(
            [](const std::string& sent, bool) { return sent.find("\r\n\r\n") != std::string::npos; }));
        return connection;
    }

    // Waits until the connection has sent at least `count` frames after its handshake.
    std::vector<Frame> waitFrames(const std::shared_ptr<TestConnection>& connection, size_t count) {
        // The result of the wait is dropped: after a timeout the caller gets the frames there are,
        // and its own size check reports the shortfall.
        connection->waitUntil(
            [&](const std::string& sent, bool) { return serverFrames(sent).size() >= count; });
        return serverFrames(connection->sent());
    }

    // Runs everything queued on the server's queue so far.
    void drain() {
        server_->queue().sync([] {});
    }
};

TEST_F(Sessions, PCMListenerGetsTheHelloFirstThenEveryChunk) {
    // Of the three protocols offered, the answer must name just loftsound.v1 and must not echo the
    // credential entry.
    auto listener = upgrade("/ws", "Sec-WebSocket-Protocol: other, loftsound.v1, credential\r\n");
    const std::string head = listener->sent().substr(0, listener->sent().find("\r\n\r\n") + 4);
    EXPECT_EQ(head, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                    "Sec-WebSocket-Protocol: loftsound.v1\r\n\r\n");
    drain();
    EXPECT_EQ(server_->listenerCount(), 1);

    // 1024 bytes are 256 stereo frames of 16-bit samples. Stepping by 7 runs through all 256 byte
    // values before repeating, so shifted or swapped bytes would show up in the comparison.
    PCMBuffer chunk(1024);
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = uint8_t(i * 7);
    server_->consume(chunk, 0);
    server_->flushOutputs();
    const auto frames = waitFrames(listener, 2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, 1);
    EXPECT_EQ(frames[0].payload, R"({"channels":2,"format":"s16le","sampleRate":48000,"type":"hello"})");
    EXPECT_EQ(frames[1].opcode, 2);
    // The payload is an 8-byte header, all zero here, followed by the samples: 8 + 1024 = 1032
    // bytes.
    EXPECT_EQ(frames[1].payload, std::string(8, '\0') + std::string(chunk.begin(), chunk.end()));
    const std::string sent = listener->sent();
    // The chunk is the last thing sent, so its frame head is the 4 bytes before the final 1032:
    // binary and final, the 126 marker, then 0x0408 = 1032.
    const std::string frameHead = sent.substr(sent.size() - 1032 - 4, 4);
    EXPECT_EQ(frameHead, std::string("\x82\x7E\x04\x08", 4));

    auto other = upgrade("/WS-SYNC"); // paths are case-sensitive: a PCM listener
    EXPECT_EQ(waitFrames(other, 1)[0].payload,
              R"({"channels":2,"format":"s16le","sampleRate":48000,"type":"hello"})");
    // A client that offers no protocol must not be answered with one.
    EXPECT_EQ(other->sent().find("Sec-WebSocket-Protocol"), std::string::npos);
}

TEST_F(Sessions, TalkListenerGetsItsHelloThenRawPackets) {
    auto listener = upgrade("/ws-talk");
    drain();
    EXPECT_EQ(server_->talkListenerCount(), 1);
    // The two sizes fall on either side of 125, the longest payload whose length fits into the
    // second byte of the frame head.
    server_->audioListeners().deliverTalk(std::vector<uint8_t>(300, 0xAB));
    server_->audioListeners().deliverTalk(std::vector<uint8_t>(100, 0xCD));
    const auto frames = waitFrames(listener, 3);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(
        frames[0].payload,
        R"({"channels":2,"codec":"mp4a.40.2","descriptionBase64":"EZA=","sampleRate":48000,"type":"hello"})");
    EXPECT_EQ(frames[1].payload, std::string(300, char(0xAB)));
    EXPECT_EQ(frames[2].payload, std::string(100, char(0xCD)));
    // 300 is 0x012C and needs the 2-byte length; 100 is 0x64 and fits into the short form checked
    // next.
    EXPECT_NE(listener->sent().find(std::string("\x82\x7E\x01\x2C", 4)), std::string::npos);
    EXPECT_NE(listener->sent().find(std::string("\x82\x64", 2) + std::string(100, char(0xCD))),
              std::string::npos);
}

TEST_F(Sessions, SyncSocketIsRefusedWhileSyncedPlaybackIsOff) {
    auto connection = connect();
    connection->feed(*server_, get("/ws-sync", "Upgrade: websocket\r\nSec-WebSocket-Key: x\r\n"));
    // The connection is cancelled after the refusal, so the answer can be compared as a whole.
    ASSERT_TRUE(connection->waitUntil([](const std::string&, bool cancelled) { return cancelled; }));
    EXPECT_EQ(connection->sent(),
              "HTTP/1.1 409 Conflict\r\nContent-Length: 8\r\nConnection: close\r\n\r\nsync off");
    // 63 bytes of head and the 8 bytes of "sync off".
    EXPECT_EQ(connection->sent().size(), 71u);
}

TEST_F(Sessions, MessagesProbesPingsAndMicrophoneAudio) {
    auto listener = upgrade("/");
    // The hello has to be in first, so that the answers below start at index 1.
    waitFrames(listener, 1);
    // Three frames arrive in one read, so the server has to split them itself. The middle probe
    // has no t0; an answer to it would come before the pong and push the pong out of third place.
    listener->feed(*server_, clientFrame(1, R"({"type":"sync","t0":12.5})") +
                                 clientFrame(1, R"({"type":"sync"})") + clientFrame(9, "abc"));
    auto frames = waitFrames(listener, 3);
    ASSERT_EQ(frames.size(), 3u) << "no answer to a probe without t0";
    const auto ack = nlohmann::json::parse(frames[1].payload);
    EXPECT_EQ(ack["type"], "syncAck");
    EXPECT_EQ(ack["t0"], 12.5);
    // The two times depend on when the test runs, so just their order can be checked.
    EXPECT_LE(ack["t1"].get<double>(), ack["t2"].get<double>());
    EXPECT_EQ(frames[2].opcode, 10);
    EXPECT_EQ(frames[2].payload, "abc");

    // A plain listener may send microphone audio too: its binary frame ends up in the same place
    // as those from "/ws-mic", in order of arrival. Texts that the server does not act on for this
    // role are logged with the prefix "client: ".
    listener->feed(*server_, clientFrame(1, "hello") + clientFrame(1, R"({"type":"sync-join"})") +
                                 clientFrame(2, std::string("\x01\x02\x03\x04", 4)));
    auto mic = upgrade("/ws-mic");
    mic->feed(*server_, clientFrame(2, std::string(200, '\x05')));
    drain();
    EXPECT_TRUE(logged("client: hello"));
    EXPECT_TRUE(logged(R"(client: {"type":"sync-join"})"));
    const auto audio = this->mic();
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0], (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(audio[1], std::vector<uint8_t>(200, 5));
    EXPECT_EQ(serverFrames(mic->sent()).size(), 0u) << "the microphone socket gets no hello";

    listener->feed(*server_, clientFrame(8, ""));
    EXPECT_TRUE(listener->waitUntil([](const std::string&, bool cancelled) { return cancelled; }));
    drain();
    // The microphone socket is still open here, so a count of zero also shows that it is not
    // counted as a listener.
    EXPECT_EQ(server_->listenerCount(), 0);
}

TEST_F(Sessions, OversizedFrameEndsTheSession) {
    auto listener = upgrade("/");
    // 0xFF is the mask bit plus 127, which announces an 8-byte length.
    std::string frame = "\x82\xFF";
    // The explicit size keeps the zero bytes, at which a plain C string would end. No payload
    // follows, so the announced length alone must end the session.
    frame += std::string("\x00\x00\x00\x00\x00\x40\x00\x01", 8); // 4 MiB + 1
    listener->feed(*server_, frame);
    EXPECT_TRUE(listener->waitUntil([](const std::string&, bool cancelled) { return cancelled; }));
}

TEST_F(Sessions, AACStreamGetsItsHeadThenChunks) {
    auto stream = connect();
    stream->feed(*server_, get("/stream.aac"));
    ASSERT_TRUE(stream->waitUntil([](const std::string& sent, bool) { return !sent.empty(); }));
    drain();
    EXPECT_EQ(server_->aacListenerCount(), 1);
    server_->audioListeners().deliverAAC(std::vector<uint8_t>(371, 0x11));
    server_->audioListeners().deliverAAC(std::vector<uint8_t>(10, 0x22));
    ASSERT_TRUE(stream->waitUntil([](const std::string& sent, bool) { return sent.size() > 400; }));
    // Chunk sizes are hexadecimal: 371 is 173 and 10 is a. No zero-length chunk follows, because
    // the stream stays open.
    EXPECT_EQ(stream->sent(), "HTTP/1.1 200 OK\r\nContent-Type: audio/aac\r\nTransfer-Encoding: chunked\r\n"
                              "Cache-Control: no-store\r\nCross-Origin-Opener-Policy: same-origin\r\n"
                              "Cross-Origin-Embedder-Policy: require-corp\r\n"
                              "Cross-Origin-Resource-Policy: same-origin\r\nConnection: keep-alive\r\n\r\n"
                              "173\r\n" +
                                  std::string(371, '\x11') + "\r\na\r\n" + std::string(10, '\x22') + "\r\n");
    EXPECT_FALSE(stream->cancelled());
}

TEST_F(Sessions, SlowListenerIsThrottledWhileOthersGetEveryFrame) {
    auto slow = upgrade("/");
    auto healthy = upgrade("/");
    drain();
    // From here on sends to this connection do not complete, so their bytes stay pending and its
    // backlog grows.
    slow->holdCompletions();
    const size_t before = healthy->sendCount();
    PCMBuffer chunk(4096);
    // Each chunk goes out with 8 bytes in front of it and a 4-byte frame head, 4108 bytes on the
    // wire.
    const int chunks = 100; // 100 x 4104 bytes: past the 192000-byte high-water mark
    for (int i = 0; i < chunks; ++i)
        server_->consume(chunk, 0);
    server_->flushOutputs();
    EXPECT_EQ(healthy->sendCount(), before + chunks);
    const auto health = server_->takeNetworkHealth();
    EXPECT_GT(health.dropped, 0);
    // A frame is still accepted while the backlog is below the mark, so the peak may pass it by up
    // to one frame. Counting these frames alone, 46 hold 188968 bytes and the 47th brings them to
    // 193076.
    EXPECT_GT(health.maxPendingBytes, 192000);
    EXPECT_LE(health.maxPendingBytes, 192000 + 4104 + 4);
    // Taking the figures clears the drop count, but the held frames are still pending, so the peak
    // does not fall to zero.
    const auto again = server_->takeNetworkHealth();
    EXPECT_EQ(again.dropped, 0);
    EXPECT_EQ(again.maxPendingBytes, health.maxPendingBytes) << "the peak restarts at the current backlog";
}

TEST_F(Sessions, PingTableListsWebSocketPeersOnly) {
    auto listener = upgrade("/");
    // This connection never asks for an upgrade and must not appear in the table.
    auto plain = connect("::ffff:10.0.0.7");
    drain();
    const auto pings = server_->currentPings();
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].label, "::ffff:192.168.1.20");
    EXPECT_FALSE(pings[0].rttMs);
    // A pong without a ping measures nothing.
    listener->feed(*server_, clientFrame(10, ""));
    drain();
    EXPECT_FALSE(server_->currentPings()[0].rttMs);
}

} // namespace
} // namespace loftsound::test
