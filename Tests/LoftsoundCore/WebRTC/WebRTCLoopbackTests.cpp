// The transport's sessions against a second webrtcbin that answers as a page would, inside a
// private network namespace where only 127.0.0.1 carries ICE.
#include "../Runtime/PrivateNetwork.h"
#include "LoftsoundCore/Video/PixelBuffer.h"
#include "LoftsoundCore/WebRTC/WebRTCLog.h"
#include "LoftsoundCore/WebRTC/WebRTCSession.h"
#include "LoftsoundCore/WebRTC/WebRTCTransport.h"
#include "Support/Eventually.h"
#include "Support/WebRTCAnswerer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace loftsound;
using loftsound::test::eventually;

namespace {

size_t socketCount() {
    size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) {
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).starts_with("socket:"))
            ++count;
    }
    closedir(dir);
    return count;
}

struct Loopback : ::testing::Test {
    std::shared_ptr<WebRTCTransport> transport;
    std::atomic<bool> connected{false};
    std::atomic<int> phoneMicBlocks{0};
    std::atomic<bool> feeding{true};
    std::thread feeder;
    std::unique_ptr<loftsound::test::WebRTCAnswerer> page;

    void SetUp() override {
        if (!loftsound::test::enterPrivateNetwork()) GTEST_SKIP() << "no private network namespace here";
        WebRTCLog::setSink([](const std::string&) {});
        transport = WebRTCTransport::make(WebRTCConfiguration{true, 50});
        ASSERT_TRUE(transport);
        transport->onPhoneMic = [this](const uint8_t*, size_t count) {
            if (count == 960) ++phoneMicBlocks;
        };
        // The computer's sound as the engine's test tone makes it: a sweep from 300 to 3000 Hz every
        // second, in chunks of 256 frames on their 5.33 ms schedule.
        feeder = std::thread([this] {
            std::vector<int16_t> chunk(256 * 2);
            double phase = 0, position = 0;
            const auto start = std::chrono::steady_clock::now();
            for (int64_t n = 1; feeding; ++n) {
                for (size_t i = 0; i < 256; ++i) {
                    chunk[2 * i] = chunk[2 * i + 1] = int16_t(8000 * std::sin(phase));
                    position += 1.0 / 48000;
                    position -= std::floor(position);
                    phase += (300.0 + 2700.0 * position) * 2 * M_PI / 48000;
                }
                transport->send(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size() * 2);
                std::this_thread::sleep_until(start + std::chrono::microseconds(n * 256 * 1000000 / 48000));
            }
        });
    }
    void TearDown() override {
        feeding = false;
        if (feeder.joinable()) feeder.join();
        // The session goes before its page (its callbacks call the page), the page before the
        // transport (the page's callbacks call the transport).
        if (transport && !client.empty()) transport->endSession(client);
        page.reset();
        transport.reset();
    }

    // A new page asks for a session; a page there before goes once its session is closed.
    void begin(const std::string& clientID, bool video) {
        auto next = std::make_unique<loftsound::test::WebRTCAnswerer>();
        auto* answerer = next.get();
        WebRTCTransport* computer = transport.get();
        answerer->onAnswer = [computer, clientID](const std::string& sdp) {
            computer->setRemoteAnswer(clientID, sdp);
        };
        answerer->onCandidate = [computer, clientID](int mline, const std::string& candidate) {
            computer->addRemoteICECandidate(clientID, ICECandidatePayload{candidate, mline, {}});
        };
        transport->beginSession(
            clientID, video, [answerer](const SDPPayload& offer) { answerer->takeOffer(offer.sdp); },
            [answerer](const ICECandidatePayload& candidate) {
                answerer->takeCandidate(candidate.sdpMLineIndex, candidate.sdp);
            },
            [this] { connected = true; }, [] {});
        client = clientID;
        page = std::move(next);
    }
    std::string client;
};

} // namespace

TEST_F(Loopback, CardSessionSendsOpusAndTheCardAndHearsThePage) {
    begin("1", false);
    ASSERT_TRUE(eventually([&] { return connected.load(); }));
    // Browsers refuse an Opus m-line that does not say its two channels.
    EXPECT_NE(page->offerText().find("a=rtpmap:111 OPUS/48000/2"), std::string::npos) << page->offerText();
    // Both tracks in the one stream the page plays them from.
    for (const char* section : {"m=audio", "m=video"}) {
        const std::string offer = page->offerText();
        const size_t start = offer.find(section);
        ASSERT_NE(start, std::string::npos) << section;
        const std::string media = offer.substr(start, offer.find("m=", start + 2) - start);
        EXPECT_NE(media.find(std::string("a=msid:loftsound ") + (section[2] == 'a' ? "audio" : "card")),
                  std::string::npos)
            << media;
    }
    EXPECT_TRUE(eventually([&] { return page->audioPeak() > 2000; }));
#if !defined(__SANITIZE_THREAD__)
    // The tone as sent, every 100 ms of it once the first second settled: no burst, no fade. (Not
    // under ThreadSanitizer: slowed some tenfold, the page decodes a few seconds of sound a minute.)
    ASSERT_TRUE(eventually([&] { return page->audioWindows().size() >= 40; }, std::chrono::seconds(20)));
    const auto windows = page->audioWindows();
    const double toneRMS = 8000.0 / 32768 / std::sqrt(2.0);
    for (size_t i = 10; i < windows.size(); ++i)
        EXPECT_NEAR(20 * std::log10(windows[i] / toneRMS), 0, 3) << "100 ms window " << i;
#endif
#if !defined(__SANITIZE_THREAD__)
    // Every sound packet goes out twice, its copy a packet later: on this path, which loses nothing,
    // every sequence number arrives twice (the last one's copy may still be on its way). A copy
    // held up behind its original's wait for the clock came seconds late, or never. (Not under
    // ThreadSanitizer: slowed some tenfold, the computer sends a few packets a second.)
    ASSERT_TRUE(eventually([&] { return page->soundArrivals().sequences >= 250; }, std::chrono::seconds(20)));
    const auto arrivals = page->soundArrivals();
    EXPECT_GE(arrivals.repeated + 2, arrivals.sequences)
        << arrivals.repeated << " of " << arrivals.sequences << " sound packets arrived twice";
#endif
    EXPECT_TRUE(eventually([&] { return phoneMicBlocks.load() >= 20; }));
    // The first pictures may bunch up while the connection settles; the pace is read after them.
    ASSERT_TRUE(eventually([&] { return page->pictures().size() >= 10; }));
    const auto pictures = page->pictures();
    std::vector<double> gaps;
    for (size_t i = 1; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i].width, 480);
        EXPECT_EQ(pictures[i].height, 270);
        if (i > 4) gaps.push_back(double(pictures[i].pts - pictures[i - 1].pts) / 1e9);
    }
    std::sort(gaps.begin(), gaps.end());
    [[maybe_unused]] const double median = gaps[gaps.size() / 2];
#if !defined(__SANITIZE_THREAD__)
    EXPECT_GT(median, 0.3); // about 2 frames per second
    EXPECT_LT(median, 0.7);
#else
    // Not under ThreadSanitizer: slowed some tenfold, the page's own pipeline falls behind its 50 ms
    // jitter buffer, stamps pictures by their late arrival and shows some of them again (seen: nine
    // pictures with one time stamp while the card went out at 2 per second), so its time stamps no
    // longer tell the card's pace.
#endif
}

TEST_F(Loopback, ASecondRequestReplacesTheSessionAndTheScreenFlows) {
    const size_t socketsBefore = socketCount();
    begin("7", false);
    ASSERT_TRUE(eventually([&] { return connected.load(); }));
    std::weak_ptr<WebRTCSession> first = transport->session("7");

    // The screen: a test pattern of 640 x 360 at about 30 fps while some session wants it.
    std::atomic<bool> demand{false};
    transport->onVideoDemandChanged = [&](bool wants) { demand = wants; };
    std::atomic<bool> painting{true};
    std::thread screen([&, transport = transport] {
        for (int n = 0; painting; ++n) {
            auto picture = PixelBuffer::make(640, 360);
            picture->fill(uint8_t(16 + n % 200), 128, 128);
            if (demand) transport->pushVideoFrame(std::move(picture));
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    });
    connected = false;
    begin("7", true); // the old page goes with its session
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(transport->sessionCount(), 1u);
    EXPECT_EQ(WebRTCSession::pipelinesAlive(), 1);
    EXPECT_TRUE(demand.load());
    EXPECT_TRUE(eventually([&] { return connected.load(); }));
    EXPECT_TRUE(eventually([&] {
        const auto pictures = page->pictures();
        return std::count_if(pictures.begin(), pictures.end(),
                             [](const auto& p) { return p.width == 640 && p.height == 360; }) >= 10;
    }));

    transport->endSession("7");
    EXPECT_EQ(transport->sessionCount(), 0u);
    EXPECT_EQ(WebRTCSession::pipelinesAlive(), 0);
    EXPECT_FALSE(demand.load());
    painting = false;
    screen.join();
    page.reset();
    EXPECT_TRUE(eventually([&] { return socketCount() == socketsBefore; }))
        << socketCount() << " sockets left";
}

// Pages come and go for two clients on two threads, while a third thread signals to one of them
// and the sender pushes sound into every session: no call may reach a session's pipeline once the
// session is closed, and every pipeline goes.
TEST_F(Loopback, SessionsComeAndGoWhileOtherThreadsSignalAndSend) {
    std::atomic<bool> signalling{true};
    std::atomic<int> signalled{0};
    std::thread signaller([&] {
        while (signalling) {
            transport->addRemoteICECandidate(
                "a", ICECandidatePayload{"candidate:1 1 UDP 1 127.0.0.1 9 typ host", 0, {}});
            transport->setRemoteAnswer("a", "v=0");
            // Relaxed: the count orders nothing, so a signalling that races a closing shows as such.
            signalled.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::yield();
        }
    });
    auto comeAndGo = [&](const std::string& clientID) {
        for (int i = 0; i < 4; ++i) {
            transport->beginSession(clientID, i % 2 == 1, {}, {}, {}, {});
            const int before = signalled.load(std::memory_order_relaxed);
            EXPECT_TRUE(eventually([&] { return signalled.load(std::memory_order_relaxed) >= before + 2; }))
                << "signalled to while live";
            transport->endSession(clientID);
        }
    };
    std::thread other(comeAndGo, "b");
    comeAndGo("a");
    other.join();
    signalling = false;
    signaller.join();
    EXPECT_EQ(transport->sessionCount(), 0u);
    EXPECT_TRUE(eventually([] { return WebRTCSession::pipelinesAlive() == 0; }));
}
