// The transport's sessions against a second webrtcbin that answers as a page would, inside a
// private network namespace where only 127.0.0.1 carries ICE.
#include "../Runtime/PrivateNetwork.h"
#include "LoftsoundCore/Video/PixelBuffer.h"
#include "LoftsoundCore/WebRTC/WebRTCLog.h"
#include "LoftsoundCore/WebRTC/WebRTCSession.h"
#include "LoftsoundCore/WebRTC/WebRTCTransport.h"
#include "Support/Eventually.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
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

// A page: answers the offer, plays back what it gets into probes and sends a 440 Hz tone.
class Answerer {
public:
    explicit Answerer(WebRTCTransport& transport, std::string clientID)
        : transport_(transport), clientID_(std::move(clientID)) {
        GError* error = nullptr;
        pipeline_ = gst_parse_launch(
            "webrtcbin name=answer bundle-policy=max-bundle latency=50"
            " audiotestsrc is-live=true wave=sine freq=440 volume=0.4 ! audioconvert ! audioresample"
            " ! opusenc ! rtpopuspay pt=111 ! application/x-rtp,media=audio,encoding-name=OPUS,payload=111"
            " ! answer.",
            &error);
        EXPECT_TRUE(pipeline_ && !error);
        webrtc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "answer");
        GstElement* ice = nullptr;
        g_object_get(webrtc_, "ice-agent", &ice, nullptr);
        gboolean added = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
        gst_object_unref(ice);
        g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(onCandidate), this);
        g_signal_connect(webrtc_, "pad-added", G_CALLBACK(onPad), this);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
    ~Answerer() {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(webrtc_);
        gst_object_unref(pipeline_);
    }

    void takeOffer(const SDPPayload& offer) {
        {
            std::lock_guard lock(offerLock_);
            offerText_ = offer.sdp;
        }
        GstSDPMessage* sdp = nullptr;
        gst_sdp_message_new_from_text(offer.sdp.c_str(), &sdp);
        auto* description = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
        g_signal_emit_by_name(webrtc_, "set-remote-description", description, nullptr);
        gst_webrtc_session_description_free(description);
        GstPromise* promise = gst_promise_new_with_change_func(onAnswer, this, nullptr);
        g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
    }
    std::string offerText() {
        std::lock_guard lock(offerLock_);
        return offerText_;
    }
    void takeCandidate(const ICECandidatePayload& candidate) {
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint(candidate.sdpMLineIndex),
                              candidate.sdp.c_str());
    }

    double audioPeak() const { return audioPeak_.load(); }
    struct Picture {
        int width, height;
        GstClockTime pts;
    };
    std::vector<Picture> pictures() {
        std::lock_guard guard(lock_);
        return pictures_;
    }

private:
    static void onCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
        auto* self = static_cast<Answerer*>(data);
        self->transport_.addRemoteICECandidate(self->clientID_,
                                               ICECandidatePayload{candidate, int32_t(mline), {}});
    }
    static void onAnswer(GstPromise* promise, gpointer data) {
        auto* self = static_cast<Answerer*>(data);
        GstWebRTCSessionDescription* answer = nullptr;
        gst_structure_get(gst_promise_get_reply(promise), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                          &answer, nullptr);
        gst_promise_unref(promise);
        ASSERT_TRUE(answer);
        g_signal_emit_by_name(self->webrtc_, "set-local-description", answer, nullptr);
        gchar* text = gst_sdp_message_as_text(answer->sdp);
        self->transport_.setRemoteAnswer(self->clientID_, text);
        g_free(text);
        gst_webrtc_session_description_free(answer);
    }
    static void onPad(GstElement*, GstPad* pad, gpointer data) {
        auto* self = static_cast<Answerer*>(data);
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        GstCaps* caps = gst_pad_get_current_caps(pad);
        if (!caps) caps = gst_pad_query_caps(pad, nullptr);
        const char* media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
        const bool audio = media && std::string(media) == "audio";
        gst_caps_unref(caps);
        GstElement* bin = gst_parse_bin_from_description(
            audio ? "queue ! rtpopusdepay ! opusdec ! audioconvert ! audio/x-raw,format=S16LE,channels=2"
                    " ! appsink name=sink sync=false"
                  : "queue ! rtpvp8depay ! vp8dec ! videoconvert ! video/x-raw,format=I420 ! appsink "
                    "name=sink sync=false",
            TRUE, nullptr);
        GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "sink");
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = audio ? onAudio : onVideo;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, self, nullptr);
        gst_object_unref(sink);
        gst_bin_add(GST_BIN(self->pipeline_), bin);
        gst_element_sync_state_with_parent(bin);
        GstPad* sinkPad = gst_element_get_static_pad(bin, "sink");
        gst_pad_link(pad, sinkPad);
        gst_object_unref(sinkPad);
    }
    static GstFlowReturn onAudio(GstAppSink* sink, gpointer data) {
        auto* self = static_cast<Answerer*>(data);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const auto* samples = reinterpret_cast<const int16_t*>(map.data);
            double peak = self->audioPeak_.load();
            for (size_t i = 0; i < map.size / 2; ++i)
                peak = std::max(peak, std::abs(double(samples[i])));
            self->audioPeak_ = peak;
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }
    static GstFlowReturn onVideo(GstAppSink* sink, gpointer data) {
        auto* self = static_cast<Answerer*>(data);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        const GstStructure* structure = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
        Picture picture{0, 0, GST_BUFFER_PTS(gst_sample_get_buffer(sample))};
        gst_structure_get_int(structure, "width", &picture.width);
        gst_structure_get_int(structure, "height", &picture.height);
        gst_sample_unref(sample);
        std::lock_guard guard(self->lock_);
        self->pictures_.push_back(picture);
        return GST_FLOW_OK;
    }

    WebRTCTransport& transport_;
    const std::string clientID_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    std::atomic<double> audioPeak_{0};
    std::mutex lock_;
    std::vector<Picture> pictures_;
    std::mutex offerLock_;
    std::string offerText_;
};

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
    std::unique_ptr<Answerer> page;

    void SetUp() override {
        if (!loftsound::test::enterPrivateNetwork()) GTEST_SKIP() << "no private network namespace here";
        WebRTCLog::setSink([](const std::string&) {});
        transport = WebRTCTransport::make(WebRTCConfiguration{true, 50});
        ASSERT_TRUE(transport);
        transport->onPhoneMic = [this](const uint8_t*, size_t count) {
            if (count == 960) ++phoneMicBlocks;
        };
        // The computer's sound: a 1 kHz tone in 20 ms chunks, as the sender hands them on.
        feeder = std::thread([this] {
            std::vector<int16_t> chunk(960 * 2);
            double phase = 0;
            while (feeding) {
                for (size_t i = 0; i < 960; ++i, phase += 2 * M_PI * 1000 / 48000)
                    chunk[2 * i] = chunk[2 * i + 1] = int16_t(8000 * std::sin(phase));
                transport->send(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size() * 2);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    void TearDown() override {
        feeding = false;
        if (feeder.joinable()) feeder.join();
        page.reset();
        transport.reset();
    }

    void begin(const std::string& clientID, bool video) {
        page = std::make_unique<Answerer>(*transport, clientID);
        Answerer* answerer = page.get();
        transport->beginSession(
            clientID, video, [answerer](const SDPPayload& offer) { answerer->takeOffer(offer); },
            [answerer](const ICECandidatePayload& candidate) { answerer->takeCandidate(candidate); },
            [this] { connected = true; }, [] {});
    }
};

} // namespace

TEST_F(Loopback, CardSessionSendsOpusAndTheCardAndHearsThePage) {
    begin("1", false);
    ASSERT_TRUE(eventually([&] { return connected.load(); }));
    // Browsers refuse an Opus m-line that does not say its two channels.
    EXPECT_NE(page->offerText().find("a=rtpmap:111 OPUS/48000/2"), std::string::npos) << page->offerText();
    EXPECT_TRUE(eventually([&] { return page->audioPeak() > 2000; }));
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
    const double median = gaps[gaps.size() / 2];
    EXPECT_GT(median, 0.3); // about 2 frames per second
    EXPECT_LT(median, 0.7);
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
