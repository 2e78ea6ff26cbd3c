// The "/ws-sync" messages on a server fed by test connections; the sender's part is played by the
// test, which hands chunks to `consume` with hand-over times of its choosing.

#include "ServerFixture.h"

#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundCore/Wire/JSONMessage.h"
#include "LoftsoundCore/Wire/WSCodec.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace loftsound::test {
namespace {

// A "/ws-sync" client's state before its join (Broadcast mode keeps it, not the client record).
TEST(BroadcastModeMembership, StartsAsPCMOnlyAndNotWelcomed) {
    const BroadcastMode::Membership sync;
    EXPECT_EQ(sync.codec, "pcm");
    EXPECT_EQ(sync.decodableCodecs, std::vector<std::string>{"pcm"});
    EXPECT_FALSE(sync.welcomed);
}

// Drives the sync messages one step at a time: open() and say() both wait for the server's queue,
// so a test can read answers, logs and the hub right after them.
class SyncMessages : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        pairing_->setOpenAccess(true);
        // Without this the server refuses "/ws-sync" with a 409 and no test here would get a
        // socket.
        broadcast().setEnabled(true);
    }

    BroadcastMode& broadcast() { return server_->broadcastMode(); }

    std::shared_ptr<TestConnection> open(const std::string& path = "/ws-sync") {
        auto connection = connect();
        connection->feed(*server_, get(path, "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
        drain();
        return connection;
    }
    void say(const std::shared_ptr<TestConnection>& connection, const std::string& text) {
        // Opcode 1 is a text frame.
        connection->feed(*server_, clientFrame(1, text));
        drain();
    }
    void drain() {
        server_->queue().sync([] {});
    }

    // The server's frames after the handshake.
    static std::vector<WebSocketFrame> frames(const std::shared_ptr<TestConnection>& connection) {
        const std::string sent = connection->sent();
        const size_t head = sent.find("\r\n\r\n");
        // Before the handshake answer is complete this range is empty, so no frames are reported.
        std::vector<uint8_t> bytes(sent.begin() + long(head == std::string::npos ? sent.size() : head + 4),
                                   sent.end());
        std::vector<WebSocketFrame> out;
        // decode() takes the frame it returns out of `bytes`; that is what moves the loop on and
        // ends it.
        while (auto frame = WSCodec::decode(bytes))
            out.push_back(std::move(*frame));
        return out;
    }
    static std::vector<nlohmann::json> texts(const std::shared_ptr<TestConnection>& connection) {
        std::vector<nlohmann::json> out;
        for (const auto& frame : frames(connection))
            if (frame.opcode == WebSocketOpcode::text)
                out.push_back(nlohmann::json::parse(frame.payload.begin(), frame.payload.end()));
        return out;
    }
    static size_t binaries(const std::shared_ptr<TestConnection>& connection) {
        size_t count = 0;
        for (const auto& frame : frames(connection))
            count += frame.opcode == WebSocketOpcode::binary;
        return count;
    }

    // Chunks of 256 frames handed over every 16/3 ms from `startMs`. While the time line is not set,
    // the chunks of the half second before come first and set it; they are not published.
    void feedChunks(int count, double startMs = 1000) {
        if (!broadcast().hub().stampClock().nextStartMs()) {
            // A chunk of 256 frames lasts 256 / 48 = 16/3 ms. Half a second is 93.75 chunks,
            // rounded up to 94 so that the settling time is fully covered.
            const int settling = int(std::ceil(SyncStampClock::settleMs * 3.0 / 16.0));
            // The last settling chunk (i = -1) is handed over at startMs itself, so the first
            // counted chunk follows one chunk length later without a gap. The filler 0xEE sets
            // these chunks apart from the low values used below.
            for (int i = -settling; i < 0; ++i)
                server_->consume(PCMBuffer(1024, 0xEE), startMs + (i + 1) * 16.0 / 3.0);
        }
        // A chunk is handed over when its sound has ended, hence i + 1: chunk 0 covers startMs to
        // startMs + 5.33 and arrives at the latter.
        for (int i = 0; i < count; ++i)
            server_->consume(PCMBuffer(1024, uint8_t(i)), startMs + (i + 1) * 16.0 / 3.0);
        server_->flushOutputs();
    }
};

TEST_F(SyncMessages, SyncTypesFromOtherRolesAreUnknownMessages) {
    // A plain listener may send these texts, but they must not reach the hub; they are logged
    // whole like any unknown message.
    auto listener = open("/");
    for (const std::string text : {R"({"type":"sync-join"})", R"({"type":"sync-reference"})",
                                   R"({"type":"sync-set-latency","ms":5})", R"({"type":"sync-report"})"}) {
        say(listener, text);
        EXPECT_TRUE(logged("client: " + text)) << text;
    }
    EXPECT_TRUE(broadcast().hub().snapshot().empty());
}

TEST_F(SyncMessages, JoinMembersOfTheWrongTypeTakeTheDefaults) {
    struct Case {
        const char* join;
        const char* codec;
        const char* name;
        const char* device;
    };
    // A member of the wrong type counts as absent, while an empty name is a valid string and is
    // kept. One entry that is not a string voids the whole codec list, so [3,"opus"] falls back to
    // pcm. A valid list without the server's codec yields the client's own entry, as ["aac"] does.
    const Case cases[] = {
        {R"({"type":"sync-join","codecs":"aac","video":1,"deviceId":5,"name":7})", "pcm",
         "::ffff:192.168.1.20", ""},
        {R"({"type":"sync-join","codecs":[],"name":""})", "pcm", "", ""},
        {R"({"type":"sync-join","codecs":[3,"opus"],"deviceId":"D1"})", "pcm", "::ffff:192.168.1.20", "D1"},
        {R"({"type":"sync-join","codecs":["aac"]})", "aac", "::ffff:192.168.1.20", ""},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.join);
        auto device = open();
        say(device, one.join);
        const auto sent = texts(device);
        // The welcome without any stored sound is three texts: hello, latency and test.
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[0]["type"], "sync-hello");
        EXPECT_EQ(sent[0]["codec"], std::string(one.codec));
        // Devices of earlier cases may still be listed, so the entry is searched for instead of
        // expecting a single one.
        bool found = false;
        for (const auto& entry : broadcast().hub().snapshot())
            found |= entry.codec == one.codec && entry.name == one.name && entry.deviceID == one.device;
        EXPECT_TRUE(found);
    }
    // A list of codecs longer than any page needs is cut, not kept whole.
    nlohmann::json many = {{"type", "sync-join"}, {"codecs", std::vector<std::string>(5000, "x")}};
    auto device = open();
    say(device, many.dump());
    EXPECT_EQ(texts(device).at(0)["codec"], "x");
}

TEST_F(SyncMessages, AnOtherCodecGetsItsHelloAndPCMBacklogButNoLivePackets) {
    // Ten chunks last 53.3 ms and so end about 47 ms before now, ahead of the second feed, which
    // starts 40 ms before now.
    feedChunks(10, HostClock::nowMs() - 100);
    auto device = open();
    say(device, R"({"type":"sync-join","codecs":["opus"]})");
    const size_t backlog = binaries(device);
    // Ten and not 104: the settling chunks in front were not published, so they are not in the
    // backlog.
    EXPECT_EQ(backlog, 10u);
    feedChunks(5, HostClock::nowMs() - 40);
    EXPECT_EQ(binaries(device), backlog);
}

TEST_F(SyncMessages, LatencyReachesEveryConnectionOfTheDeviceAndOnlyItsOwnPageSetsIt) {
    // Two connections share one device ID and the third has its own, which shows whether a latency
    // belongs to the device or to the connection.
    auto first = open(), second = open(), other = open();
    say(first, R"({"type":"sync-join","deviceId":"ABCDEFGHIJ"})");
    say(second, R"({"type":"sync-join","deviceId":"ABCDEFGHIJ"})");
    say(other, R"({"type":"sync-join","deviceId":"OTHER"})");
    const auto hub = broadcast().hub().snapshot();
    std::string firstID;
    // Either of the two connections would do; taking the lower ID makes the choice independent of
    // the snapshot's order.
    for (const auto& entry : hub)
        if (entry.deviceID == "ABCDEFGHIJ" && (firstID.empty() || entry.id < firstID)) firstID = entry.id;

    // The latency is given for one listener but stored for its device, so both connections are
    // told. 12.5 is rounded to 13 before it is stored and sent.
    broadcast().setLatency(12.5, firstID);
    for (const auto& connection : {first, second})
        EXPECT_EQ(frames(connection).back().payload,
                  JSONMessage::encode({{"ms", 13}, {"type", "sync-latency"}}));
    // The log shortens the device ID to its first eight characters.
    EXPECT_TRUE(logged("sync: latency of ABCDEFGH set to +13.0 ms"));
    EXPECT_EQ(broadcast().hub().latencyByDevice().at("ABCDEFGHIJ"), 13);

    // The page's own command: numbers only, clamped, and never for another listener.
    for (const char* text :
         {R"({"type":"sync-set-latency","ms":"40"})", R"({"type":"sync-set-latency"})",
          R"({"type":"sync-set-latency","ms":40,"listenerId":"1","deviceId":"ABCDEFGHIJ"})"})
        say(other, text);
    EXPECT_EQ(broadcast().hub().latencyByDevice().at("ABCDEFGHIJ"), 13);
    // The text "40" and the missing number change nothing. The third message names another device,
    // yet its 40 lands on the sender's own.
    EXPECT_EQ(broadcast().hub().latencyByDevice().at("OTHER"), 40);
    // -1e300 does not fit into an integer, so it has to be clamped to -1000 before any conversion.
    say(other, R"({"type":"sync-set-latency","ms":-1e300})");
    EXPECT_EQ(broadcast().hub().latencyByDevice().at("OTHER"), -1000);
}

TEST_F(SyncMessages, AReferenceFloodHoldsAtMostOneReferencePerClient) {
    feedChunks(30, HostClock::nowMs() - 200);
    // A reference can be asked for without joining first.
    auto reader = open();
    say(reader, R"({"type":"sync-reference"})");
    say(reader, R"({"type":"sync-reference"})");
    EXPECT_EQ(binaries(reader), 2u) << "a page that reads gets every reference it asks for";
    const auto reference = frames(reader).back().payload;
    // A 16-byte header and then all 30 published chunks in a single packet: 16 + 30720 = 30736
    // bytes. The first byte of the header is the packet type.
    EXPECT_EQ(reference.size(), 16u + 30 * 1024);
    EXPECT_EQ(reference[0], 4);

    auto flooder = open();
    // Held completions play a page that does not read: its first reference stays in flight while
    // the other requests arrive.
    flooder->holdCompletions();
    const size_t before = flooder->sendCount();
    std::string flood;
    for (int i = 0; i < 2000; ++i)
        flood += clientFrame(1, R"({"type":"sync-reference"})");
    // All 2000 requests go in with one feed, so they meet the same unfinished send.
    flooder->feed(*server_, flood);
    drain();
    EXPECT_EQ(flooder->sendCount() - before, 1u)
        << "one reference waits for the socket; the rest are not queued";
}

TEST_F(SyncMessages, DiagnosticsAreLoggedSortedAtMostEveryTenSeconds) {
    auto device = open();
    say(device, R"({"type":"sync-join","name":"Kitchen"})");
    say(device, R"({"type":"sync-report","errorMs":3.4,"diagnostics":{"b":1,"a":[true]}})");
    say(device, R"({"type":"sync-report","diagnostics":{"c":2}})");
    // The report gives no name, so the line shows the address even though the join said "Kitchen".
    // The error 3.4 is rounded to +3 and the keys are put in order.
    EXPECT_TRUE(logged(R"(sync diag ::ffff:192.168.1.20: error +3 ms {"a":[true],"b":1})"));
    size_t diagLines = 0;
    for (const auto& line : logs())
        diagLines += line.rfind("sync diag ", 0) == 0;
    // The second report came within ten seconds of the first and was dropped.
    EXPECT_EQ(diagLines, 1u);

    // The limit applies to each connection, so this one is logged at once, even without a join.
    // Its empty name is kept, and a missing error is written as a dash.
    auto unjoined = open();
    say(unjoined, R"({"type":"sync-report","name":"","latencyMs":5,"diagnostics":{"x":1}})");
    EXPECT_TRUE(logged("sync diag : error \u2013 {\"x\":1}"));
    say(unjoined, R"({"type":"sync-report","diagnostics":[1]})");
}

TEST_F(SyncMessages, DiagnosticsAreWrittenAsTheServersOtherJSONTexts) {
    struct Case {
        const char* why;
        nlohmann::json diagnostics;
        std::string written;
    };
    // {"ab":"xx…"} is the text's length and 9 bytes more.
    const auto ofBytes = [](size_t bytes) { return nlohmann::json{{"ab", std::string(bytes - 9, 'x')}}; };
    // The limit is 4096 bytes inclusive: ofBytes(4096) holds 4087 letters plus the 9 bytes around
    // them and still goes through.
    const Case cases[] = {
        {"slashes escaped as in every JSON text, quotes and DEL escaped, other text as it is",
         {{"url", "https://host/a/b"}, {"said", "\"hi\"\x7f"}, {"name", "Küche"}},
         R"({"name":"Küche","said":"\"hi\"\u007f","url":"https:\/\/host\/a\/b"})"},
        {"4096 bytes are written whole", ofBytes(4096), ofBytes(4096).dump()},
        {"a longer one is not cut inside its JSON: a stand-in names its size", ofBytes(5000),
         R"({"omittedBytes":5000})"},
    };
    int device = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A new connection for each case avoids the ten-second limit, and a new name gives each
        // case a line head of its own to search for.
        auto page = open();
        const std::string name = "Page " + std::to_string(++device);
        say(page, nlohmann::json{{"type", "sync-join"}, {"name", name}}.dump());
        // dump() leaves slashes and DEL as they are, so the escapes expected in the log can come
        // only from the server writing the JSON anew.
        say(page, nlohmann::json{{"type", "sync-report"}, {"name", name}, {"diagnostics", c.diagnostics}}.dump());
        const std::string head = "sync diag " + name + ": error \u2013 ";
        EXPECT_TRUE(logged(head + c.written));
        for (const auto& line : logs())
            if (line.rfind(head, 0) == 0) {
                EXPECT_TRUE(nlohmann::json::accept(line.substr(head.size()))) << "the line holds valid JSON";
            }
    }
}

TEST_F(SyncMessages, TightenAndTestBlipsReachEveryMember) {
    auto device = open();
    say(device, R"({"type":"sync-join","deviceId":"D1"})");
    broadcast().tighten();
    // A repeated call is not merged with the first: each one raises the generation by one and is
    // sent.
    broadcast().tighten();
    broadcast().setTest(true);
    // D2 is not connected but still takes a slot, so D1 is told of two slots and its own number 1.
    broadcast().setTest(true, std::map<std::string, int>{{"D1", 1}, {"D2", 0}});
    const auto sent = texts(device);
    // Three texts of the welcome and one for each of the four calls, which therefore start at
    // index 3.
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent[3], nlohmann::json::parse(R"({"type":"sync-tighten","generation":1})"));
    EXPECT_EQ(sent[4], nlohmann::json::parse(R"({"type":"sync-tighten","generation":2})"));
    EXPECT_EQ(sent[5], nlohmann::json::parse(R"({"type":"sync-test","on":true})"));
    EXPECT_EQ(sent[6], nlohmann::json::parse(R"({"type":"sync-test","on":true,"slots":2,"slot":1})"));
    size_t testLines = 0;
    for (const auto& line : logs())
        testLines += line == "sync: test blips on";
    // The second call reaches the page with its slots, but the blips were already on, so it adds
    // no line.
    EXPECT_EQ(testLines, 1u);
}

TEST_F(SyncMessages, APageIsListedAndLoggedByTheNameItGives) {
    auto phone = open();
    say(phone, R"({"type":"sync-join","deviceId":"D1","name":"Android phone (Pixel 7)\u0007"})");
    EXPECT_EQ(logs().back(), "sync: Android phone (Pixel 7)\\x07 (::ffff:192.168.1.20) joined (pcm)");
    ASSERT_EQ(broadcast().hub().snapshot().size(), 1u);
    EXPECT_EQ(broadcast().hub().snapshot()[0].name, "Android phone (Pixel 7)\\x07");
    // No bytes and the end flag: the page has gone without a close frame, and the hub must still
    // drop it.
    phone->feed(*server_, "", true);
    drain();
    EXPECT_TRUE(logged("sync: Android phone (Pixel 7)\\x07 (::ffff:192.168.1.20) left"));
}

TEST_F(SyncMessages, ASecondJoinSendsNothingNewAndKeepsTheCodec) {
    auto device = open();
    say(device, R"({"type":"sync-join","codecs":["pcm","aac"]})");
    const size_t before = frames(device).size();
    // This list no longer contains pcm, so a join that was processed again would switch the codec
    // to aac and send a new welcome.
    say(device, R"({"type":"sync-join","codecs":["aac"]})");
    EXPECT_EQ(frames(device).size(), before);
    // The last line is still the one from the first join.
    EXPECT_EQ(logs().back(), "sync: ::ffff:192.168.1.20 joined (pcm)");
}

} // namespace
} // namespace loftsound::test
