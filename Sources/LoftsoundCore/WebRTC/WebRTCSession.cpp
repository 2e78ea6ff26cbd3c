#include "LoftsoundCore/WebRTC/WebRTCSession.h"

#include "LoftsoundCore/Audio/ByteRing.h"
#include "LoftsoundCore/Network/NetInfo.h"
#include "LoftsoundCore/WebRTC/PictureBudget.h"
#include "LoftsoundCore/WebRTC/ResendGate.h"
#include "LoftsoundCore/WebRTC/VideoRateController.h"
#include "LoftsoundCore/WebRTC/VideoTrackFeeder.h"
#include "LoftsoundCore/WebRTC/WebRTCLog.h"
#include "LoftsoundRTCShim/LSRTCFactory.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video-event.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace loftsound {

namespace {

// Every sound packet is sent twice (below), so the two copies stay within the 256 kb/s ceiling; no
// congestion control adapts it.
constexpr int audioBitrate = 112000;
constexpr int cardBitrate = 150000;
constexpr int64_t receivedRingBytes = 48000 * 4 / 5; // 200 ms of stereo S16
constexpr guint pooledBufferBytes = 16384;           // the sender's largest chunk
constexpr const char* streamID = "loftsound";
constexpr GstClockTime sampleRate = 48000;
// How far behind its arrival a chunk of sound is sent: room for the chunks' uneven arrival and for
// Opus to fill a 20 ms packet before that packet is due.
constexpr GstClockTime soundLead = 40 * GST_MSECOND;
// A chunk this much later than its place on the timeline means the sound stopped for a while: the
// timeline starts again from it, leaving a gap the page conceals.
constexpr GstClockTime soundLateLimit = 60 * GST_MSECOND;
// Sound this far ahead of its timeline (the source runs faster than this computer's clock, or
// hands over a backlog) is dropped, a chunk at a time, so the delay stays bounded.
constexpr GstClockTime soundAheadLimit = 120 * GST_MSECOND;
// How far behind the newest sound packet sent a packet may still go (its copy comes one packet
// later): a copy later than this comes after the page played its place, and the SRTP encoder
// refuses a packet behind its replay window (128 packets) with an error that stops the sound.
constexpr int soundLagLimit = 10;
// The screen's packets (screen and card alike) and the sound's, as the offer names them.
constexpr guint8 videoPayloadType = 96;
constexpr guint8 soundPayloadType = 111;
// How often the RTP session reports as a sender (at most): each of the page's receiver reports
// then carries a round trip measured through the path's current queue, not seconds old.
constexpr guint64 senderReportInterval = 250 * GST_MSECOND;

std::string errorText(const GstStructure* reply) {
    GError* error = nullptr;
    if (!reply || !gst_structure_has_field(reply, "error")) return {};
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

template <class T> void freeBoxed(gpointer data) {
    delete static_cast<T*>(data);
}

std::atomic<int> livePipelines{0};

} // namespace

struct WebRTCSession::Context {
    // Whether a sound packet may go on: not when it is more than soundLagLimit packets behind the
    // newest (sequence numbers wrap at 65536). The originals and the copies come on threads of
    // their own.
    bool soundInOrder(uint16_t sequence) {
        int32_t newest = newestSound.load();
        for (;;) {
            if (newest >= 0) {
                const auto ahead = int16_t(uint16_t(sequence - uint16_t(newest)));
                if (ahead <= 0) return ahead >= -soundLagLimit;
            }
            if (newestSound.compare_exchange_weak(newest, sequence)) return true;
        }
    }

    std::mutex lock;
    bool closed = false;
    WebRTCSession* session = nullptr; // valid while !closed
    std::vector<std::string> mids;
    GstBufferPool* pool = nullptr;

    // The screen's rate control (screen sessions only): the controller, the timer that polls the
    // statistics, the encoder and payloader it reads and steers, and what the last poll saw.
    std::unique_ptr<VideoRateController> rate;
    GstClockID rateTimer = nullptr;
    GstElement* webrtc = nullptr; // the session's, valid while !closed
    GstElement* videoEncoder = nullptr;
    GstElement* videoPayloader = nullptr;
    uint64_t bytesSent = 0;
    double bytesSentAt = -1;
    int64_t resentBytes = 0;
    int64_t askedBytes = 0;
    int64_t encoderTarget = 0; // the target the encoder was last given
    // The page's requests for lost picture packets, answered within a budget, and what the screen
    // and the sound send (counted where they enter the RTP session).
    std::shared_ptr<ResendGate> resends = std::make_shared<ResendGate>();
    // Which pictures the screen's encoder gets, so that it follows a lower target at once (rate
    // control only).
    PictureBudget pictures;
    std::atomic<int64_t> soundBytes{0};
    // Sound and pictures reach the page only once the connection is up: what the encoders made
    // while ICE and DTLS came up would otherwise wait in the queues and arrive in one burst. The
    // page's jitter buffer holds such a burst of sound as delay and then plays it fast; a burst of
    // pictures overflows a weak path. The first picture sent is a keyframe, asked for then.
    std::atomic<bool> live{false};
    // The newest sound packet's sequence number (-1 before the first), and the packets dropped for
    // coming too far behind it.
    std::atomic<int32_t> newestSound{-1};
    std::atomic<int64_t> lateSound{0};
    double lastRoundTrip = -1, lastFractionLost = -1, lastJitter = -1;
    int64_t lastPacketsLost = -1;
};

namespace {

using ContextBox = std::shared_ptr<WebRTCSession::Context>;

GstBusSyncReply busMessage(GstBus*, GstMessage* message, gpointer) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        WebRTCLog::diagnostic(std::string("pipeline error: ") + (error ? error->message : "?"));
        if (error) g_error_free(error);
    }
    gst_message_unref(message); // a sync handler that drops a message owns it
    return GST_BUS_DROP;
}

void logPromiseFailure(GstPromise* promise, gpointer data) {
    const auto* prefix = static_cast<const char*>(data);
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
        const std::string error = errorText(gst_promise_get_reply(promise));
        if (!error.empty()) WebRTCLog::diagnostic(std::string(prefix) + error);
    }
    gst_promise_unref(promise);
}

GstElement* appsinkFor(GstElement* bin) {
    return gst_bin_get_by_name(GST_BIN(bin), "sink");
}

double monotonicSeconds() {
    return double(g_get_monotonic_time()) / 1e6;
}

// Calls `each` with every buffer a probe carries (one, or each of a list).
template <class Each> void forEachBuffer(GstPadProbeInfo* info, Each each) {
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        each(GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; i < gst_buffer_list_length(list); ++i)
            each(gst_buffer_list_get(list, i));
    }
}

// The fixed RTP header's payload type, sequence number and source: false for a buffer too short.
bool rtpHeader(GstBuffer* buffer, guint8& payloadType, guint16& sequence, guint32& ssrc) {
    guint8 header[12];
    if (gst_buffer_extract(buffer, 0, header, sizeof header) != sizeof header) return false;
    payloadType = header[1] & 0x7f;
    sequence = guint16(header[2] << 8 | header[3]);
    ssrc = guint32(header[8]) << 24 | guint32(header[9]) << 16 | guint32(header[10]) << 8 | header[11];
    return true;
}

// The screen's encoder makes its next picture a keyframe (any thread).
void askForKeyframe(WebRTCSession::Context& context) {
    GstElement* encoder = nullptr;
    {
        std::lock_guard guard(context.lock);
        if (context.closed || !context.videoEncoder) return;
        encoder = GST_ELEMENT(gst_object_ref(context.videoEncoder));
    }
    gst_element_send_event(encoder,
                           gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(encoder);
}

template <class T>
void addProbe(GstElement* element, const char* padName, GstPadProbeType type, GstPadProbeCallback callback,
              const std::shared_ptr<T>& data) {
    GstPad* pad = gst_element_get_static_pad(element, padName);
    if (!pad) return;
    gst_pad_add_probe(pad, type, callback, new std::shared_ptr<T>(data), freeBoxed<std::shared_ptr<T>>);
    gst_object_unref(pad);
}

// The elements webrtcbin makes inside itself, as each is added:
// - The SRTP encoders: the sound's copies repeat their packets' sequence numbers with the same
//   bytes (see the pipeline), which they would otherwise refuse.
// - The RTP session: sender reports often enough for a current round trip.
// - The retransmission sender, which every outgoing packet passes: the screen's packets are
//   remembered there, the page's requests go through the resend gate, and what leaves is counted.
void prepareElement(GstElement* element, const std::shared_ptr<WebRTCSession::Context>& context) {
    GstElementFactory* factory = gst_element_get_factory(element);
    const char* name = factory ? GST_OBJECT_NAME(factory) : "";
    if (g_strcmp0(name, "srtpenc") == 0) {
        g_object_set(element, "allow-repeat-tx", TRUE, nullptr);
    } else if (g_strcmp0(name, "rtpsession") == 0) {
        g_object_set(element, "rtcp-min-interval", senderReportInterval, nullptr);
    } else if (g_strcmp0(name, "rtprtxsend") == 0) {
        addProbe(
            element, "sink", GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                auto& context = **static_cast<ContextBox*>(data);
                const double now = monotonicSeconds();
                forEachBuffer(info, [&](GstBuffer* buffer) {
                    guint8 payloadType = 0;
                    guint16 sequence = 0;
                    guint32 ssrc = 0;
                    if (!rtpHeader(buffer, payloadType, sequence, ssrc)) return;
                    const auto bytes = int64_t(gst_buffer_get_size(buffer));
                    if (payloadType == videoPayloadType) context.resends->sent(ssrc, sequence, bytes, now);
                    if (payloadType == soundPayloadType) context.soundBytes += bytes;
                });
                return GST_PAD_PROBE_OK;
            },
            context);
        addProbe(
            element, "src", GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                auto& context = **static_cast<ContextBox*>(data);
                forEachBuffer(info, [&](GstBuffer* buffer) {
                    if (GST_BUFFER_FLAG_IS_SET(buffer, GST_RTP_BUFFER_FLAG_RETRANSMISSION))
                        context.resends->resent(int64_t(gst_buffer_get_size(buffer)));
                });
                return GST_PAD_PROBE_OK;
            },
            context);
        addProbe(
            element, "src", GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
            [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                auto& context = **static_cast<ContextBox*>(data);
                GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
                const GstStructure* request = gst_event_get_structure(event);
                guint sequence = 0, ssrc = 0;
                if (GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM || !request ||
                    !gst_structure_has_name(request, "GstRTPRetransmissionRequest") ||
                    !gst_structure_get_uint(request, "seqnum", &sequence) ||
                    !gst_structure_get_uint(request, "ssrc", &ssrc))
                    return GST_PAD_PROBE_OK;
                const double now = monotonicSeconds();
                if (context.resends->request(ssrc, guint16(sequence), now)) return GST_PAD_PROBE_OK;
                if (context.resends->keyframeDue(now)) askForKeyframe(context);
                return GST_PAD_PROBE_DROP;
            },
            context);
    }
}

} // namespace

std::shared_ptr<WebRTCSession> WebRTCSession::make(const RTCPeerConnectionFactory& factory,
                                                   const WebRTCConfiguration& configuration,
                                                   std::shared_ptr<RTCVideoTrack> videoTrack,
                                                   std::shared_ptr<RTCVideoTrack> placeholderTrack,
                                                   int64_t maxVideoBitrate) {
    std::shared_ptr<WebRTCSession> session(new WebRTCSession());
    session->wantsVideo_ = videoTrack != nullptr;
    session->sentTrack_ = videoTrack ? std::move(videoTrack) : std::move(placeholderTrack);
    if (!session->build(factory, configuration, maxVideoBitrate)) return nullptr;
    return session;
}

bool WebRTCSession::build(const RTCPeerConnectionFactory&, const WebRTCConfiguration& configuration,
                          int64_t maxVideoBitrate) {
    videoBitrate_ = wantsVideo_ ? std::clamp<int64_t>(maxVideoBitrate, 100000, 50000000) : cardBitrate;
    const int keyframeDistance = wantsVideo_ ? 120 : 10;
    std::unique_ptr<VideoRateController> rate;
    if (wantsVideo_ && configuration.adaptVideoRate)
        rate = std::make_unique<VideoRateController>(videoBitrate_);
    const int64_t startBitrate = rate ? rate->target() : videoBitrate_;
    const std::string description =
        "webrtcbin name=webrtc bundle-policy=max-bundle latency=" + std::to_string(configuration.latencyMs) +
        // The sound is stamped by its sample count (pushAudio), and its packets leave on that
        // timeline (clocksync), so the page's jitter buffer sees an even 20 ms pace however the
        // chunks arrive. No in-band FEC: Chromium plays this encoder's FEC stream with bursts near
        // full scale once a second on the test sweep (measured). Chromium does not ask again for
        // lost sound either, so every packet goes out twice, the copy a packet later: a packet the
        // path loses arrives as its copy, within the page's jitter buffer, and is played instead
        // of concealed. Where both arrive, the page's SRTP replay check drops the copy before its
        // jitter buffer sees it. The copies carry the same sequence numbers and bytes, which the
        // SRTP encoder must be allowed to send again (deep-element-added below).
        // The packets are copied once paced, and each copy waits for its own time, 20 ms later, on
        // a clock of its copies' thread: through the funnel both threads only pass. (Copied before
        // the pacing clock, the copies waited for the funnel, which the originals held through
        // each one's wait for its time, and they got in seldom and late; webrtcbin's own clock for
        // the track, behind the funnel, likewise waits for the latency of a queue that holds
        // copies back, so none does.)
        " appsrc name=audio is-live=true format=time do-timestamp=false block=false leaky-type=downstream"
        " max-bytes=38400 caps=audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved"
        " ! queue ! audioconvert ! audioresample ! opusenc audio-type=generic inband-fec=false"
        " packet-loss-percentage=10 bitrate=" +
        std::to_string(audioBitrate) +
        " ! audio/x-opus,channels=2 ! rtpopuspay pt=111 ! clocksync name=soundclock sync=true"
        " ! tee name=soundcopies ! queue ! funnel name=sound forward-sticky-events=false ! "
        // Opus is always written "opus/48000/2" in SDP; browsers refuse the m-line without the "/2".
        // The clock rate is written out: webrtcbin reads the m-line's codec from these caps, and
        // the funnel does not pass the payloader's on (without it webrtcbin aborts).
        "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
        "encoding-params=(string)2,stereo=(string)1 ! webrtc."
        " soundcopies. ! queue max-size-time=200000000 leaky=downstream"
        " ! clocksync ts-offset=20000000 sync=true ! sound."
        " appsrc name=video is-live=true format=time do-timestamp=true block=false leaky-type=downstream"
        " max-bytes=16000000 ! queue ! videoconvert ! videoscale ! video/x-raw,format=I420"
        // Real-time rate control: a one-second buffer, little overshoot, keyframes of at most
        // three frames' share, and dropped frames rather than a burst the path cannot carry (the
        // encoder's defaults let it run seconds over its target on a busy screen, and a keyframe
        // of a second's worth overflows a weak path's queue).
        " ! vp8enc name=videoenc deadline=1 cpu-used=8 end-usage=cbr buffer-size=1000"
        " buffer-initial-size=500 buffer-optimal-size=600 overshoot=15 max-intra-bitrate=300"
        " dropframe-threshold=30"
        " keyframe-max-dist=" +
        std::to_string(keyframeDistance) + " target-bitrate=" + std::to_string(startBitrate) +
        " ! rtpvp8pay name=videopay pt=96 picture-id-mode=15-bit"
        " ! application/x-rtp,media=video,encoding-name=VP8,payload=96 ! webrtc.";
    GError* error = nullptr;
    pipeline_ = gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
    if (!pipeline_ || error) {
        WebRTCLog::diagnostic(std::string("peer connection failed: ") + (error ? error->message : "?"));
        if (error) g_error_free(error);
        if (pipeline_) gst_object_unref(pipeline_);
        pipeline_ = nullptr;
        return false;
    }
    ++livePipelines;
    g_object_weak_ref(
        G_OBJECT(pipeline_), [](gpointer, GObject*) { --livePipelines; }, nullptr);
    webrtc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "webrtc");
    audioSource_ = gst_bin_get_by_name(GST_BIN(pipeline_), "audio");
    videoSource_ = gst_bin_get_by_name(GST_BIN(pipeline_), "video");
    received_ = std::make_shared<ByteRing>(receivedRingBytes);

    // Both tracks belong to one stream, which the offer names.
    gst_element_foreach_sink_pad(
        webrtc_,
        [](GstElement*, GstPad* pad, gpointer) -> gboolean {
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "msid"))
                g_object_set(pad, "msid", streamID, nullptr);
            return TRUE;
        },
        nullptr);

    context_ = std::make_shared<Context>();
    context_->session = this;
    context_->resends->setRate(double(startBitrate));

    // The elements webrtcbin makes when the offer is set, and any it already made.
    g_signal_connect_data(
        pipeline_, "deep-element-added",
        G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer data) {
            prepareElement(element, *static_cast<ContextBox*>(data));
        }),
        new ContextBox(context_), [](gpointer data, GClosure*) { delete static_cast<ContextBox*>(data); },
        GConnectFlags(0));
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(pipeline_));
    gst_iterator_foreach(
        elements,
        [](const GValue* value, gpointer data) {
            prepareElement(GST_ELEMENT(g_value_get_object(value)), *static_cast<ContextBox*>(data));
        },
        &context_);
    gst_iterator_free(elements);
    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(bus, busMessage, nullptr, nullptr);
    gst_object_unref(bus);

    // No sound packet goes on far behind the newest (soundLagLimit).
    if (GstElement* funnel = gst_bin_get_by_name(GST_BIN(pipeline_), "sound")) {
        addProbe(
            funnel, "src", GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                auto& context = **static_cast<ContextBox*>(data);
                GstBuffer* first = nullptr;
                forEachBuffer(info, [&](GstBuffer* buffer) { first = first ? first : buffer; });
                guint8 payloadType = 0;
                guint16 sequence = 0;
                guint32 ssrc = 0;
                if (!first || !rtpHeader(first, payloadType, sequence, ssrc) ||
                    context.soundInOrder(sequence))
                    return GST_PAD_PROBE_OK;
                ++context.lateSound;
                return GST_PAD_PROBE_DROP;
            },
            context_);
        gst_object_unref(funnel);
    }
    // Until the connection is up, the sound's packets end at the clock that paces them and the
    // pictures' at their payloader.
    for (const char* name : {"soundclock", "videopay"}) {
        GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline_), name);
        addProbe(
            element, "src", GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            [](GstPad*, GstPadProbeInfo*, gpointer data) {
                return (*static_cast<ContextBox*>(data))->live ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
            },
            context_);
        gst_object_unref(element);
    }
    context_->videoEncoder = gst_bin_get_by_name(GST_BIN(pipeline_), "videoenc");
    if (rate) {
        context_->rate = std::move(rate);
        context_->encoderTarget = context_->rate->encoderTarget();
        context_->pictures.setRate(double(context_->encoderTarget));
        // The encoder's pictures are paid from the budget, and those it cannot pay for are left
        // out before it.
        addProbe(
            context_->videoEncoder, "sink", GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo*, gpointer data) {
                auto& context = **static_cast<ContextBox*>(data);
                return context.pictures.admits(monotonicSeconds()) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
            },
            context_);
        addProbe(
            context_->videoEncoder, "src",
            GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                auto& context = **static_cast<ContextBox*>(data);
                const double now = monotonicSeconds();
                forEachBuffer(info, [&](GstBuffer* buffer) {
                    context.pictures.spent(int64_t(gst_buffer_get_size(buffer)), now);
                });
                return GST_PAD_PROBE_OK;
            },
            context_);
        context_->webrtc = webrtc_;
        context_->videoPayloader = gst_bin_get_by_name(GST_BIN(pipeline_), "videopay");
    }
    context_->pool = gst_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(context_->pool);
    gst_buffer_pool_config_set_params(config, nullptr, pooledBufferBytes, 4, 0);
    gst_buffer_pool_set_config(context_->pool, config);
    gst_buffer_pool_set_active(context_->pool, TRUE);

    // The page's sound comes back on the audio m-line; the video m-line only sends. NACK/RTX both ways.
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(webrtc_, "get-transceivers", &transceivers);
    if (transceivers) {
        for (guint i = 0; i < transceivers->len; ++i) {
            auto* transceiver = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
            GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
            g_object_get(transceiver, "kind", &kind, nullptr);
            const bool video = kind == GST_WEBRTC_KIND_VIDEO || (kind == GST_WEBRTC_KIND_UNKNOWN && i > 0);
            g_object_set(transceiver, "do-nack", TRUE, "direction",
                         video ? GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY
                               : GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV,
                         nullptr);
        }
        g_array_unref(transceivers);
    }

    // Gather only on addresses a phone can reach: interfaces that look like tunnels or VPNs are left out.
    GstElement* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (ice) {
        std::vector<std::string> addresses;
        for (const auto& address : NetInfo::localAddresses())
            addresses.push_back(address.ip);
        if (configuration.allowLoopback) addresses.push_back("127.0.0.1");
        for (const auto& address : addresses) {
            gboolean added = FALSE;
            g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
        }
        gst_object_unref(ice);
    }

    auto connect = [&](const char* signal, GCallback callback) {
        g_signal_connect_data(
            webrtc_, signal, callback, new ContextBox(context_),
            [](gpointer data, GClosure*) { delete static_cast<ContextBox*>(data); }, GConnectFlags(0));
    };
    connect("on-ice-candidate",
            reinterpret_cast<GCallback>(+[](GstElement*, guint mline, gchar* candidate, gpointer data) {
                auto& context = **static_cast<ContextBox*>(data);
                std::lock_guard guard(context.lock);
                if (context.closed || !context.session->onLocalICECandidate || mline > guint(INT32_MAX))
                    return;
                ICECandidatePayload payload{candidate ? candidate : "", int32_t(mline), std::nullopt};
                if (mline < context.mids.size() && !context.mids[mline].empty())
                    payload.sdpMid = context.mids[mline];
                context.session->onLocalICECandidate(payload);
            }));
    connect("notify::ice-connection-state",
            reinterpret_cast<GCallback>(+[](GstElement* webrtc, GParamSpec*, gpointer data) {
                auto& context = **static_cast<ContextBox*>(data);
                GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
                g_object_get(webrtc, "ice-connection-state", &state, nullptr);
                std::lock_guard guard(context.lock);
                if (context.closed) return;
                WebRTCLog::diagnostic("iceConnectionState=" + std::to_string(int(state)));
                switch (state) {
                case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
                case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
                    if (context.session->onConnected) context.session->onConnected();
                    break;
                case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
                case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
                case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
                    if (context.session->onDisconnected) context.session->onDisconnected();
                    break;
                default:
                    break;
                }
            }));
    connect("notify::connection-state",
            reinterpret_cast<GCallback>(+[](GstElement* webrtc, GParamSpec*, gpointer data) {
                auto& context = **static_cast<ContextBox*>(data);
                GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
                g_object_get(webrtc, "connection-state", &state, nullptr);
                if (state != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED || context.live.exchange(true))
                    return;
                askForKeyframe(context);
            }));
    connect(
        "pad-added", reinterpret_cast<GCallback>(+[](GstElement*, GstPad* pad, gpointer data) {
            auto& context = **static_cast<ContextBox*>(data);
            if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
            std::lock_guard guard(context.lock);
            if (context.closed) return;
            WebRTCSession& session = *context.session;
            GstCaps* caps = gst_pad_get_current_caps(pad);
            if (!caps) caps = gst_pad_query_caps(pad, nullptr);
            const GstStructure* structure = caps ? gst_caps_get_structure(caps, 0) : nullptr;
            const char* media = structure ? gst_structure_get_string(structure, "media") : nullptr;
            const char* encoding = structure ? gst_structure_get_string(structure, "encoding-name") : nullptr;
            const bool opus = media && encoding && std::string(media) == "audio" &&
                              g_ascii_strcasecmp(encoding, "OPUS") == 0;
            if (caps) gst_caps_unref(caps);
            GError* error = nullptr;
            GstElement* bin = gst_parse_bin_from_description(
                opus ? "queue ! rtpopusdepay ! opusdec plc=true ! audioconvert ! audioresample"
                       " ! audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved"
                       " ! appsink name=sink sync=false max-buffers=50 drop=true"
                     : "fakesink sync=false async=false",
                TRUE, &error);
            if (!bin) {
                if (error) g_error_free(error);
                return;
            }
            if (opus) {
                GstElement* sink = appsinkFor(bin);
                GstAppSinkCallbacks callbacks{};
                callbacks.new_sample = [](GstAppSink* appsink, gpointer ring) -> GstFlowReturn {
                    GstSample* sample = gst_app_sink_pull_sample(appsink);
                    if (!sample) return GST_FLOW_EOS;
                    GstBuffer* buffer = gst_sample_get_buffer(sample);
                    GstMapInfo map;
                    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                        (*static_cast<std::shared_ptr<ByteRing>*>(ring))->write(map.data, int64_t(map.size));
                        gst_buffer_unmap(buffer, &map);
                    }
                    gst_sample_unref(sample);
                    return GST_FLOW_OK;
                };
                gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks,
                                           new std::shared_ptr<ByteRing>(session.received_),
                                           freeBoxed<std::shared_ptr<ByteRing>>);
                gst_object_unref(sink);
            }
            gst_bin_add(GST_BIN(session.pipeline_), bin);
            gst_element_sync_state_with_parent(bin);
            GstPad* sinkPad = gst_element_get_static_pad(bin, "sink");
            gst_pad_link(pad, sinkPad);
            gst_object_unref(sinkPad);
        }));

    sentTrack_->attach(videoSource_);
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        WebRTCLog::diagnostic("peer connection failed: the pipeline does not start");
        close();
        return false;
    }
    if (context_->rate) startRateControl();
    return true;
}

WebRTCSession::~WebRTCSession() {
    close();
}

int WebRTCSession::pipelinesAlive() {
    return livePipelines.load();
}

GstElement* WebRTCSession::liveWebRTC() const {
    if (!context_) return nullptr;
    std::lock_guard guard(context_->lock);
    return context_->closed ? nullptr : GST_ELEMENT(gst_object_ref(webrtc_));
}

void WebRTCSession::close() {
    if (closed_) return;
    closed_ = true;
    if (context_) {
        GstClockID rateTimer = nullptr;
        if (const ResendGate::Counts counts = context_->resends->counts(); counts.originalBytes > 0) {
            char line[480];
            std::snprintf(
                line, sizeof line,
                "sent: picture %lld kB, resent %lld kB (%lld of %lld requests refused: %lld too old,"
                " %lld too soon after a resend, %lld over the budget; %lld keyframes in their place),"
                " sound %lld kB (%lld packets dropped late); %lld pictures left out over the rate",
                (long long)(counts.originalBytes / 1000), (long long)(counts.resentBytes / 1000),
                (long long)counts.refused, (long long)counts.requests, (long long)counts.tooOld,
                (long long)counts.tooSoon, (long long)counts.overBudget, (long long)counts.keyframes,
                (long long)(context_->soundBytes.load() / 1000), (long long)context_->lateSound.load(),
                (long long)context_->pictures.skipped());
            WebRTCLog::diagnostic(line);
        }
        {
            std::lock_guard guard(context_->lock);
            context_->closed = true;
            context_->session = nullptr;
            context_->webrtc = nullptr;
            std::swap(rateTimer, context_->rateTimer);
        }
        // After the lock: no poll uses the elements once it saw the session closed.
        if (rateTimer) {
            gst_clock_id_unschedule(rateTimer);
            gst_clock_id_unref(rateTimer);
        }
        for (GstElement** element : {&context_->videoEncoder, &context_->videoPayloader}) {
            if (*element) gst_object_unref(*element);
            *element = nullptr;
        }
    }
    if (sentTrack_ && videoSource_) sentTrack_->detach(videoSource_);
    if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_NULL);
    if (clock_) gst_object_unref(clock_);
    clock_ = nullptr;
    for (GstElement** element : {&webrtc_, &audioSource_, &videoSource_, &pipeline_}) {
        if (*element) gst_object_unref(*element);
        *element = nullptr;
    }
    if (context_ && context_->pool) {
        gst_buffer_pool_set_active(context_->pool, FALSE);
        gst_object_unref(context_->pool);
        context_->pool = nullptr;
    }
}

void WebRTCSession::createOffer(std::function<void(std::optional<SDPPayload>)> completion) {
    struct Request {
        ContextBox context;
        std::function<void(std::optional<SDPPayload>)> completion;
    };
    GstElement* webrtc = liveWebRTC();
    if (!webrtc) {
        completion(std::nullopt);
        return;
    }
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
            auto& request = *static_cast<Request*>(data);
            GstWebRTCSessionDescription* offer = nullptr;
            std::string error = "no offer";
            if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
                const GstStructure* reply = gst_promise_get_reply(promise);
                error = errorText(reply);
                if (error.empty() && reply) {
                    gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
                    if (!offer) error = "no offer";
                }
            }
            gst_promise_unref(promise);
            auto& context = *request.context;
            std::lock_guard guard(context.lock);
            if (context.closed || !offer) {
                WebRTCLog::diagnostic("offer failed: " +
                                      (context.closed ? std::string("session closed") : error));
                if (offer) gst_webrtc_session_description_free(offer);
                request.completion(std::nullopt);
                return;
            }
            // Both tracks belong to the one stream the page plays them from. webrtcbin names the
            // stream only on its ssrc lines, and only once media flowed; browsers read a=msid.
            for (guint i = 0; i < gst_sdp_message_medias_len(offer->sdp); ++i) {
                auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(offer->sdp, i));
                if (gst_sdp_media_get_attribute_val(media, "msid")) continue;
                const bool audio = g_strcmp0(gst_sdp_media_get_media(media), "audio") == 0;
                const std::string value =
                    std::string(streamID) + " " + (audio ? "audio" : context.session->sentTrack_->trackID());
                gst_sdp_media_add_attribute(media, "msid", value.c_str());
            }
            context.mids.clear();
            for (guint i = 0; i < gst_sdp_message_medias_len(offer->sdp); ++i) {
                const char* mid =
                    gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(offer->sdp, i), "mid");
                context.mids.emplace_back(mid ? mid : "");
            }
            gchar* text = gst_sdp_message_as_text(offer->sdp);
            // The offer goes out first: candidates may follow as soon as the local description is set.
            request.completion(SDPPayload{SDPPayload::Kind::offer, text ? text : ""});
            g_free(text);
            GstPromise* done = gst_promise_new_with_change_func(
                logPromiseFailure, const_cast<char*>("setLocalDescription(offer) failed: "), nullptr);
            g_signal_emit_by_name(context.session->webrtc_, "set-local-description", offer, done);
            gst_webrtc_session_description_free(offer);
        },
        new Request{context_, std::move(completion)}, freeBoxed<Request>);
    g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
    gst_object_unref(webrtc);
}

void WebRTCSession::setRemoteAnswer(const std::string& sdp) {
    GstElement* webrtc = liveWebRTC();
    if (!webrtc) return;
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), guint(sdp.size()),
                                     message) != GST_SDP_OK ||
        gst_sdp_message_medias_len(message) == 0) {
        gst_sdp_message_free(message);
        gst_object_unref(webrtc);
        WebRTCLog::diagnostic("setRemoteDescription(answer) failed: the description cannot be read");
        return;
    }
    GstWebRTCSessionDescription* answer =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
    GstPromise* done = gst_promise_new_with_change_func(
        logPromiseFailure, const_cast<char*>("setRemoteDescription(answer) failed: "), nullptr);
    g_signal_emit_by_name(webrtc, "set-remote-description", answer, done);
    gst_webrtc_session_description_free(answer);
    gst_object_unref(webrtc);
}

void WebRTCSession::addRemoteICECandidate(const ICECandidatePayload& candidate) {
    GstElement* webrtc = liveWebRTC();
    if (!webrtc) return;
    if (candidate.sdpMLineIndex < 0)
        WebRTCLog::diagnostic("addIceCandidate failed: negative m-line index");
    else if (!candidate.sdp.empty()) // empty: the end of the page's candidates
        g_signal_emit_by_name(webrtc, "add-ice-candidate", guint(candidate.sdpMLineIndex),
                              candidate.sdp.c_str());
    gst_object_unref(webrtc);
}

void WebRTCSession::pushAudio(const int16_t* samples, int64_t frames) {
    if (closed_ || frames <= 0) return;
    if (!clock_) clock_ = gst_element_get_clock(pipeline_);
    if (!clock_) return; // not playing yet
    const GstClockTime base = gst_element_get_base_time(pipeline_);
    const GstClockTime now = gst_clock_get_time(clock_);
    const GstClockTime running = now > base ? now - base : 0;
    bool discont = false;
    GstClockTime pts =
        soundStart_ + gst_util_uint64_scale(GstClockTime(soundFrames_), GST_SECOND, sampleRate);
    if (soundStart_ == GST_CLOCK_TIME_NONE || running + soundLead > pts + soundLateLimit) {
        soundStart_ = running + soundLead;
        soundFrames_ = 0;
        pts = soundStart_;
        discont = true;
    } else if (pts > running + soundLead + soundAheadLimit) {
        return;
    }
    soundFrames_ += frames;
    const gsize bytes = gsize(frames) * 4;
    GstBuffer* buffer = nullptr;
    if (bytes > pooledBufferBytes ||
        gst_buffer_pool_acquire_buffer(context_->pool, &buffer, nullptr) != GST_FLOW_OK || !buffer) {
        buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    } else {
        gst_buffer_set_size(buffer, gssize(bytes));
    }
    gst_buffer_fill(buffer, 0, samples, bytes);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(GstClockTime(frames), GST_SECOND, sampleRate);
    if (discont) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    gst_app_src_push_buffer(GST_APP_SRC(audioSource_), buffer);
}

namespace {

constexpr GstClockTime ratePollInterval = 250 * GST_MSECOND;

// What the statistics say of the screen's stream (ssrc): its bytes sent and, from the page's latest
// receiver report, loss, round trip and jitter (negative when absent).
struct ScreenStats {
    uint64_t bytesSent = 0;
    bool hasBytes = false;
    double fractionLost = -1, roundTrip = -1, jitter = -1;
    int64_t packetsLost = -1;
};

ScreenStats screenStats(const GstStructure* reply, guint ssrc) {
    ScreenStats stats;
    const int fields = gst_structure_n_fields(reply);
    for (int i = 0; i < fields; ++i) {
        const GValue* value = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
        if (!GST_VALUE_HOLDS_STRUCTURE(value)) continue;
        const GstStructure* entry = gst_value_get_structure(value);
        GstWebRTCStatsType type = GST_WEBRTC_STATS_CODEC;
        guint entrySsrc = 0;
        if (!gst_structure_get(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr) ||
            !gst_structure_get_uint(entry, "ssrc", &entrySsrc) || entrySsrc != ssrc)
            continue;
        if (type == GST_WEBRTC_STATS_OUTBOUND_RTP) {
            stats.hasBytes = gst_structure_get_uint64(entry, "bytes-sent", &stats.bytesSent);
        } else if (type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) {
            gst_structure_get_double(entry, "fraction-lost", &stats.fractionLost);
            gst_structure_get_double(entry, "round-trip-time", &stats.roundTrip);
            gst_structure_get_double(entry, "jitter", &stats.jitter);
            gint lost = 0;
            if (gst_structure_get_int(entry, "packets-lost", &lost)) stats.packetsLost = lost;
        }
    }
    return stats;
}

// A poll's statistics arrive (webrtcbin's thread): the controller sees them, and a new target
// goes to the encoder, which takes it without a keyframe.
void rateStatsArrived(GstPromise* promise, gpointer data) {
    auto& context = **static_cast<ContextBox*>(data);
    const GstStructure* reply =
        gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
    GstElement* encoder = nullptr;
    int64_t target = 0;
    if (reply) {
        std::lock_guard guard(context.lock);
        if (!context.closed && context.rate && context.videoPayloader && context.videoEncoder) {
            GstStructure* payloaderStats = nullptr;
            g_object_get(context.videoPayloader, "stats", &payloaderStats, nullptr);
            guint ssrc = 0;
            if (payloaderStats) {
                gst_structure_get_uint(payloaderStats, "ssrc", &ssrc);
                gst_structure_free(payloaderStats);
            }
            const ScreenStats stats = screenStats(reply, ssrc);
            const double now = monotonicSeconds();
            VideoRateController::Observation observation;
            observation.seconds = now;
            // What the screen sent, resends included, as counted where it enters the RTP session
            // (the statistics' own count, of the original packets alone, until then).
            const ResendGate::Counts counts = context.resends->counts();
            const bool counted = counts.originalBytes > 0;
            const uint64_t bytes =
                counted ? uint64_t(counts.originalBytes + counts.resentBytes) : stats.bytesSent;
            if (counted || stats.hasBytes) {
                const double seconds = now - context.bytesSentAt;
                if (context.bytesSentAt >= 0 && seconds > 0 && bytes >= context.bytesSent) {
                    observation.sentBitsPerSecond = double(bytes - context.bytesSent) * 8 / seconds;
                    observation.resentBitsPerSecond =
                        double(std::max<int64_t>(0, counts.resentBytes - context.resentBytes)) * 8 / seconds;
                    observation.askedBitsPerSecond =
                        double(std::max<int64_t>(0, counts.askedBytes - context.askedBytes)) * 8 / seconds;
                }
                context.bytesSent = bytes;
                context.resentBytes = counts.resentBytes;
                context.askedBytes = counts.askedBytes;
                context.bytesSentAt = now;
            }
            // A new receiver report changes at least one of its figures.
            observation.report =
                stats.roundTrip >= 0 &&
                (stats.roundTrip != context.lastRoundTrip || stats.fractionLost != context.lastFractionLost ||
                 stats.jitter != context.lastJitter || stats.packetsLost != context.lastPacketsLost);
            context.lastRoundTrip = stats.roundTrip;
            context.lastFractionLost = stats.fractionLost;
            context.lastJitter = stats.jitter;
            context.lastPacketsLost = stats.packetsLost;
            observation.fractionLost = std::clamp(stats.fractionLost, 0.0, 1.0);
            observation.roundTripSeconds = std::max(stats.roundTrip, 0.0);
            const int64_t before = context.rate->target();
            context.rate->update(observation);
            context.resends->answeredUntil(context.rate->overflowAnsweredAt());
            context.resends->setRate(double(context.rate->target()));
            // The encoder's share moves with the resends at every poll: it is passed on when the
            // rate changed or the share moved by more than 2 %.
            target = context.rate->encoderTarget();
            context.pictures.setRate(double(target));
            if (context.rate->target() != before ||
                std::abs(double(target - context.encoderTarget)) > 0.02 * double(context.encoderTarget)) {
                context.encoderTarget = target;
                encoder = GST_ELEMENT(gst_object_ref(context.videoEncoder));
            }
            if (context.rate->target() != before) {
                char line[320];
                std::snprintf(
                    line, sizeof line,
                    "video rate %lld kb/s (sent %.0f kb/s, of it resent %.0f kb/s, asked again %.0f kb/s,"
                    " %lld of %lld requests refused; loss %.1f %% of the report, %.1f %% lately, round trip"
                    " %.0f ms%s)",
                    (long long)(context.rate->target() / 1000), observation.sentBitsPerSecond / 1000,
                    observation.resentBitsPerSecond / 1000, observation.askedBitsPerSecond / 1000,
                    (long long)counts.refused, (long long)counts.requests, observation.fractionLost * 100,
                    context.rate->judgedLoss() * 100, observation.roundTripSeconds * 1000,
                    observation.report ? "" : ", no report");
                WebRTCLog::diagnostic(line);
            }
        }
    }
    gst_promise_unref(promise);
    if (encoder) {
        g_object_set(encoder, "target-bitrate", gint(std::min<int64_t>(target, G_MAXINT)), nullptr);
        gst_object_unref(encoder);
    }
}

// The poll timer (the system clock's thread): asks webrtcbin for its statistics.
gboolean pollRate(GstClock*, GstClockTime, GstClockID, gpointer data) {
    const ContextBox& box = *static_cast<ContextBox*>(data);
    GstElement* webrtc = nullptr;
    {
        std::lock_guard guard(box->lock);
        if (box->closed || !box->webrtc) return TRUE;
        webrtc = GST_ELEMENT(gst_object_ref(box->webrtc));
    }
    GstPromise* promise =
        gst_promise_new_with_change_func(rateStatsArrived, new ContextBox(box), freeBoxed<ContextBox>);
    g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
    gst_object_unref(webrtc);
    return TRUE;
}

} // namespace

void WebRTCSession::startRateControl() {
    GstClock* clock = gst_system_clock_obtain();
    GstClockID timer =
        gst_clock_new_periodic_id(clock, gst_clock_get_time(clock) + ratePollInterval, ratePollInterval);
    gst_object_unref(clock);
    {
        std::lock_guard guard(context_->lock);
        context_->rateTimer = gst_clock_id_ref(timer);
    }
    gst_clock_id_wait_async(timer, pollRate, new ContextBox(context_), freeBoxed<ContextBox>);
    gst_clock_id_unref(timer);
}

int64_t WebRTCSession::videoTarget() const {
    if (!context_) return videoBitrate_;
    std::lock_guard guard(context_->lock);
    return context_->rate ? context_->rate->target() : videoBitrate_;
}

int64_t WebRTCSession::readReceivedAudio(int16_t* into, int64_t frames) {
    if (frames <= 0) return 0;
    return received_->read(reinterpret_cast<uint8_t*>(into), frames * 4) / 4;
}

} // namespace loftsound
