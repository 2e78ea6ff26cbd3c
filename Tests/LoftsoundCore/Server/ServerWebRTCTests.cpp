// The WebRTC signalling on the server, inside a private network namespace (sessions gather ICE
// candidates, which must not touch the machine's own interfaces).
#include "../Runtime/PrivateNetwork.h"
#include "ServerFixture.h"

#include "LoftsoundCore/WebRTC/WebRTCLog.h"
#include "LoftsoundCore/Video/VideoQuality.h"
#include "LoftsoundCore/WebRTC/WebRTCSession.h"
#include "LoftsoundCore/Viewers/VideoViewers.h"
#include "LoftsoundCore/WebRTC/WebRTCSessions.h"
#include "LoftsoundCore/WebRTC/WebRTCTransport.h"
#include "Support/Eventually.h"

namespace loftsound::test {
namespace {

// Stands in for a browser page that talks to the server over one WebSocket. Tests speak through
// say() and judge the outcome by the bytes sent back to page_, by the diagnostics gathered from
// WebRTCLog, and by the counts of live pipelines and sessions.
class WebRTCSignalling : public ServerFixture {
protected:
    void SetUp() override {
        // A skip returns from here and the test body does not run, but TearDown still does, with
        // page_ null and no sink installed.
        if (!enterPrivateNetwork()) GTEST_SKIP() << "no private network namespace here";
        ServerFixture::SetUp();
        pairing_->setOpenAccess(true);
        // Installed before the page opens so that no diagnostic of its session is missed. The sink
        // captures this fixture, so it must not outlive it.
        WebRTCLog::setSink([this](const std::string& line) {
            std::lock_guard guard(diagnosticsLock_);
            diagnostics_.push_back(line);
        });
        page_ = openPage();
    }
    std::shared_ptr<TestConnection> openPage(const std::string& peer = "::ffff:192.168.1.20") {
        auto page = connect(peer);
        page->feed(*server_, get("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
        // The blank line ends the response headers. Waiting for it keeps a test from sending
        // frames before the upgrade is answered.
        EXPECT_TRUE(page->waitUntil(
            [](const std::string& sent, bool) { return sent.find("\r\n\r\n") != std::string::npos; }));
        return page;
    }
    void TearDown() override {
        // The base goes first, while the sink and the members it writes to still exist; lines
        // logged during the teardown are then still received.
        ServerFixture::TearDown();
        WebRTCLog::setSink({});
    }

    void say(const std::string& json) { say(page_, json); }
    void say(const std::shared_ptr<TestConnection>& page, const std::string& json) {
        // 1 is the WebSocket opcode for a text frame.
        page->feed(*server_, clientFrame(1, json));
    }
    // Counts the offers in everything page_ has been sent so far, so the number only grows: a
    // second offer shows as 2, even when it replaced the first. The closing quote in the pattern
    // keeps longer type names from matching.
    size_t offers() {
        const std::string sent = page_->sent();
        size_t count = 0;
        for (size_t at = sent.find("\"type\":\"webrtc-offer\""); at != std::string::npos;
             at = sent.find("\"type\":\"webrtc-offer\"", at + 1))
            ++count;
        return count;
    }
    // Compares whole lines, so the expected text must be exact.
    bool diagnosed(const std::string& line) {
        std::lock_guard guard(diagnosticsLock_);
        return std::find(diagnostics_.begin(), diagnostics_.end(), line) != diagnostics_.end();
    }

    std::shared_ptr<TestConnection> page_;
    std::mutex diagnosticsLock_;
    std::vector<std::string> diagnostics_;
};

} // namespace

TEST_F(WebRTCSignalling, OffersReplaceEachOtherAndGoWithTheClient) {
    say(R"({"type":"webrtc-offer-request"})");
    ASSERT_TRUE(eventually([&] { return offers() == 1; }));
    EXPECT_NE(page_->sent().find(R"({"sdp":"v=0)"), std::string::npos); // sorted keys: "sdp" before "type"
    EXPECT_NE(page_->sent().find("stereo=1"),
              std::string::npos); // browsers decode stereo Opus only when told
    const auto lines = logs();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("webrtc: offer requested by ");
    }));
    EXPECT_EQ(WebRTCSession::pipelinesAlive(), 1);

    // A video value that is not a boolean still gets an offer.
    say(R"({"type":"webrtc-offer-request","video":"yes"})");
    ASSERT_TRUE(eventually([&] { return offers() == 2; }));
    // Checked without waiting: the replaced session's pipeline must already be gone when the
    // second offer is seen.
    EXPECT_EQ(WebRTCSession::pipelinesAlive(), 1);

    // Malformed or out-of-range candidates are ignored; a negative m-line index never reaches ICE.
    say(R"({"type":"webrtc-ice-candidate","candidate":5,"sdpMLineIndex":0})");
    // 2147483648 is 2^31, one more than a signed 32-bit integer holds; narrowed carelessly, it
    // would turn negative.
    say(R"({"type":"webrtc-ice-candidate","candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host","sdpMLineIndex":2147483648})");
    say(R"({"type":"webrtc-ice-candidate","candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host","sdpMLineIndex":-1,"sdpMid":null})");
    say(R"({"type":"webrtc-answer","sdp":"not a description"})");
    say(R"({"type":"webrtc-answer"})");
    // The empty task runs after the work queued before it, so the candidate's diagnostic can be
    // checked at once. The answer's failure may arrive later and is polled for.
    server_->queue().sync([] {});
    EXPECT_TRUE(diagnosed("addIceCandidate failed: negative m-line index"));
    EXPECT_TRUE(eventually(
        [&] { return diagnosed("setRemoteDescription(answer) failed: the description cannot be read"); }));

    page_->feed(*server_, "", true); // the page goes away
    EXPECT_TRUE(eventually([&] { return WebRTCSession::pipelinesAlive() == 0; }));
}

TEST_F(WebRTCSignalling, AQualityChangeReachesTheSessionsMadeAfterIt) {
    ::setenv("LOFTSOUND_VIDEO_TEST_PATTERN", "1", 1); // the screen tier starts: no display here
    say(R"({"type":"webrtc-offer-request","video":true})");
    ASSERT_TRUE(eventually([&] { return offers() == 1; }));
    const auto transport = features_.webrtc->transportIfMade();
    ASSERT_TRUE(transport);
    ASSERT_EQ(transport->liveSessions().size(), 1u);
    // Kept to tell the first session from the second below, whatever order liveSessions() returns
    // them in.
    const auto before = transport->liveSessions()[0];
    EXPECT_EQ(before->videoBitrate(), VideoQuality::p720.bitRate);

    features_.video->setQuality(VideoQuality::p1080);
    auto second = openPage("::ffff:192.168.1.21");
    say(second, R"({"type":"webrtc-offer-request","video":true})");
    // offers() reads only the first page, so the second page's session is awaited through the
    // transport's count.
    ASSERT_TRUE(eventually([&] { return transport->sessionCount() == 2; }));
    for (const auto& session : transport->liveSessions())
        EXPECT_EQ(session->videoBitrate(),
                  session == before ? VideoQuality::p720.bitRate : VideoQuality::p1080.bitRate)
            << "a session keeps the limit it was made with; the next one gets the new quality's";

    // The first page asks again: its new session is made at the new quality too.
    say(R"({"type":"webrtc-offer-request","video":true})");
    // The second page's offer is not counted here, so 2 means that the first page's new offer has
    // arrived and its 720p session has been replaced.
    ASSERT_TRUE(eventually([&] { return offers() == 2; }));
    for (const auto& session : transport->liveSessions())
        EXPECT_EQ(session->videoBitrate(), VideoQuality::p1080.bitRate);
    second->feed(*server_, "", true);
    ::unsetenv("LOFTSOUND_VIDEO_TEST_PATTERN");
}

} // namespace loftsound::test
