/*
 * Answers a WebRTC offer with a GStreamer pipeline and measures the media that comes back. The
 * constructor builds and starts the pipeline; takeOffer then applies the offer and asks for an
 * answer, which answerMade sets locally and hands to onAnswer. Each incoming stream makes padAdded
 * attach a decoding or discarding branch, whose sink callbacks record sound levels and pictures.
 * GStreamer's threads write these records and the test's thread reads them, so the collections are
 * guarded by lock_ and handed out as copies.
 */
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace loftsound::test {

// A page, as far as WebRTC goes: a webrtcbin of its own that answers the computer's offer, takes
// what arrives and sends a 440 Hz tone as its microphone. It gathers on 127.0.0.1 only, so it is
// meant for a private network namespace. The answer and the local candidates go out through the
// two callbacks (on GStreamer threads); set them before the first offer.
class WebRTCAnswerer {
public:
    struct Options {
        bool sendTone = true;
        // Decode what arrives into probes (audioPeak, pictures); off, it is dropped unread.
        bool decode = true;
    };
    struct Picture {
        int width, height;
        GstClockTime pts;
    };

    // Both callbacks are called without lock_ held, so they may use the readers below. An empty
    // one is skipped.
    std::function<void(const std::string& sdp)> onAnswer;
    std::function<void(int mline, const std::string& candidate)> onCandidate;

    WebRTCAnswerer() : WebRTCAnswerer(Options{}) {}
    // GStreamer must be initialised before this runs.
    explicit WebRTCAnswerer(Options options) : options_(options) {
        std::string description = "webrtcbin name=answer bundle-policy=max-bundle latency=50";
        // The tone is linked to the webrtcbin by its name, "answer". Its payload type, 111, is
        // also the one elementAdded looks for in arriving packets.
        if (options_.sendTone)
            description += " audiotestsrc is-live=true wave=sine freq=440 volume=0.4 ! audioconvert"
                           " ! audioresample ! opusenc ! rtpopuspay pt=111"
                           " ! application/x-rtp,media=audio,encoding-name=OPUS,payload=111 ! answer.";
        GError* error = nullptr;
        pipeline_ = gst_parse_launch(description.c_str(), &error);
        // gst_parse_launch can return a partial pipeline together with an error, so both are
        // checked.
        if (!pipeline_ || error) std::abort(); // the elements are installed wherever this runs
        webrtc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "answer");
        GstElement* ice = nullptr;
        g_object_get(webrtc_, "ice-agent", &ice, nullptr);
        gboolean added = FALSE;
        // The address has to be set before gathering starts, or the agent would gather on the
        // machine's other interfaces as well.
        g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
        gst_object_unref(ice);
        g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(candidateGathered), this);
        g_signal_connect(webrtc_, "pad-added", G_CALLBACK(padAdded), this);
        // The ICE source is created deep inside webrtcbin, so the signal that also reports nested
        // elements is needed, connected before any offer can create one.
        g_signal_connect(pipeline_, "deep-element-added", G_CALLBACK(elementAdded), this);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
    ~WebRTCAnswerer() {
        // Stops the streaming threads first, because their callbacks hold a plain pointer to this
        // object and write to its members.
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(webrtc_);
        gst_object_unref(pipeline_);
    }
    WebRTCAnswerer(const WebRTCAnswerer&) = delete;
    WebRTCAnswerer& operator=(const WebRTCAnswerer&) = delete;

    void takeOffer(const std::string& text) {
        {
            // The lock covers only the copy and is released before webrtcbin is called.
            std::lock_guard guard(lock_);
            offerText_ = text;
        }
        GstSDPMessage* sdp = nullptr;
        gst_sdp_message_new_from_text(text.c_str(), &sdp);
        // The description takes ownership of the parsed message, so freeing the description frees
        // both.
        auto* description = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
        g_signal_emit_by_name(webrtc_, "set-remote-description", description, nullptr);
        gst_webrtc_session_description_free(description);
        // webrtcbin works through its requests in order, so the answer is made from the offer just
        // set, without waiting here. answerMade runs once the promise is replied to.
        GstPromise* promise = gst_promise_new_with_change_func(answerMade, this, nullptr);
        g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
    }
    void takeCandidate(int mline, const std::string& candidate) {
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint(mline), candidate.c_str());
    }

    std::string offerText() {
        std::lock_guard guard(lock_);
        return offerText_;
    }
    // In 16-bit sample units (0 to 32768), unlike audioWindows, which is scaled to 1. It holds the
    // highest value since construction.
    double audioPeak() const { return audioPeak_.load(); }
    // The RMS of the decoded sound (0 ... 1 of full scale) over each 100 ms of it, in order.
    std::vector<double> audioWindows() {
        std::lock_guard guard(lock_);
        return audioWindows_;
    }
    std::vector<Picture> pictures() {
        std::lock_guard guard(lock_);
        return pictures_;
    }
    // The sound's packets as they arrive from the network, before the page's SRTP replay check
    // drops repeats: how many sequence numbers came, and how many of them came twice or more.
    struct SoundArrivals {
        size_t sequences = 0, repeated = 0;
    };
    SoundArrivals soundArrivals() {
        std::lock_guard guard(lock_);
        SoundArrivals arrivals;
        for (const int count : soundSequences_) {
            // Each comparison adds 0 or 1: arrivals numbered 5, 5, 5 and 6 give 2 sequences, 1 of
            // them repeated.
            arrivals.sequences += count > 0;
            arrivals.repeated += count > 1;
        }
        return arrivals;
    }

private:
    static void candidateGathered(GstElement*, guint mline, gchar* candidate, gpointer data) {
        auto* self = static_cast<WebRTCAnswerer*>(data);
        if (self->onCandidate) self->onCandidate(int(mline), candidate);
    }
    static void answerMade(GstPromise* promise, gpointer data) {
        auto* self = static_cast<WebRTCAnswerer*>(data);
        GstWebRTCSessionDescription* answer = nullptr;
        // This yields a copy of the answer, which stays valid after the promise is released and
        // must be freed below.
        gst_structure_get(gst_promise_get_reply(promise), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                          &answer, nullptr);
        gst_promise_unref(promise);
        if (!answer) return; // the computer never hears back: the test sees no connection
        // Setting the local description lets gathering begin, so onCandidate can fire before
        // onAnswer has been called.
        g_signal_emit_by_name(self->webrtc_, "set-local-description", answer, nullptr);
        gchar* text = gst_sdp_message_as_text(answer->sdp);
        if (self->onAnswer) self->onAnswer(text);
        g_free(text);
        gst_webrtc_session_description_free(answer);
    }
    // The network's side of the page (ICE's source, before DTLS and SRTP): the sound's packets are
    // counted by sequence number (an SRTP packet's RTP header is in the clear).
    static void elementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
        GstElementFactory* factory = gst_element_get_factory(element);
        // The factory name identifies the kind of element; instance names are generated and vary.
        if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), "nicesrc") != 0) return;
        GstPad* pad = gst_element_get_static_pad(element, "src");
        gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                auto* self = static_cast<WebRTCAnswerer*>(data);
                // Four bytes suffice: version bits, then marker bit and payload type, then the
                // 16-bit sequence number. Masking with 0x7f drops the marker, so 239 (128 + 111)
                // still counts as 111. DTLS records fail the version test.
                guint8 header[4];
                GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
                // RTP version 2 with the sound's payload type (RTCP's types are 200-204).
                if (gst_buffer_extract(buffer, 0, header, sizeof header) == sizeof header &&
                    (header[0] & 0xc0) == 0x80 && (header[1] & 0x7f) == 111) {
                    std::lock_guard guard(self->lock_);
                    // The number is big-endian: bytes 0x12 and 0x34 give 18 * 256 + 52 = 4660.
                    ++self->soundSequences_[size_t(header[2]) << 8 | header[3]];
                }
                return GST_PAD_PROBE_OK;
            },
            data, nullptr);
        gst_object_unref(pad);
    }
    static void padAdded(GstElement*, GstPad* pad, gpointer data) {
        auto* self = static_cast<WebRTCAnswerer*>(data);
        // Only source pads deliver received media; sink pads take what this side sends.
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        GstCaps* caps = gst_pad_get_current_caps(pad);
        // A pad has no current caps until they are negotiated, so what it could carry is asked
        // instead.
        if (!caps) caps = gst_pad_query_caps(pad, nullptr);
        const char* media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
        const bool audio = media && std::string(media) == "audio";
        gst_caps_unref(caps);
        // Even unwanted media needs a sink, since an unlinked pad would return a flow error. The
        // fixed S16LE stereo format is what audioArrived relies on when it reads raw samples.
        const char* description =
            !self->options_.decode ? "fakesink sync=false async=false"
            : audio ? "queue ! rtpopusdepay ! opusdec ! audioconvert ! audio/x-raw,format=S16LE,channels=2"
                      " ! appsink name=sink sync=false"
                    : "queue ! rtpvp8depay ! vp8dec ! videoconvert ! video/x-raw,format=I420"
                      " ! appsink name=sink sync=false";
        // TRUE exposes the branch's unlinked input as a ghost pad named "sink", which is fetched
        // for linking below.
        GstElement* bin = gst_parse_bin_from_description(description, TRUE, nullptr);
        if (self->options_.decode) {
            GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "sink");
            GstAppSinkCallbacks callbacks{};
            callbacks.new_sample = audio ? audioArrived : pictureArrived;
            // The callbacks are copied, so the local struct may go out of scope. They are set
            // before the branch runs, so that no sample is missed.
            gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, self, nullptr);
            gst_object_unref(sink);
        }
        gst_bin_add(GST_BIN(self->pipeline_), bin);
        // A bin added to a running pipeline does not start by itself; it is brought to the
        // pipeline's state before linking, so that it can accept the first buffer.
        gst_element_sync_state_with_parent(bin);
        GstPad* sinkPad = gst_element_get_static_pad(bin, "sink");
        gst_pad_link(pad, sinkPad);
        gst_object_unref(sinkPad);
    }
    static GstFlowReturn audioArrived(GstAppSink* sink, gpointer data) {
        auto* self = static_cast<WebRTCAnswerer*>(data);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const auto* samples = reinterpret_cast<const int16_t*>(map.data);
            double peak = self->audioPeak_.load();
            std::lock_guard guard(self->lock_);
            for (size_t i = 0; i < map.size / 2; ++i) {
                peak = std::max(peak, std::abs(double(samples[i])));
                self->windowSquares_ += double(samples[i]) * double(samples[i]);
                // At 48 kHz, 48000 * 2 / 10 = 9600 values. Both channels share one window, and a
                // window may span buffers: 20 ms buffers hold 1920 values, so five complete it. An
                // unfinished window is not reported.
                if (++self->windowSamples_ == 9600) { // 100 ms of stereo
                    // A sine with a peak of 16384 has an RMS of about 11585, stored as about
                    // 0.354.
                    self->audioWindows_.push_back(std::sqrt(self->windowSquares_ / 9600) / 32768);
                    self->windowSquares_ = 0;
                    self->windowSamples_ = 0;
                }
            }
            self->audioPeak_ = peak;
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }
    static GstFlowReturn pictureArrived(GstAppSink* sink, gpointer data) {
        auto* self = static_cast<WebRTCAnswerer*>(data);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        const GstStructure* structure = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
        // The time is read while the sample is still held. The size comes from the sample's own
        // caps, so a change of resolution shows from picture to picture.
        Picture picture{0, 0, GST_BUFFER_PTS(gst_sample_get_buffer(sample))};
        gst_structure_get_int(structure, "width", &picture.width);
        gst_structure_get_int(structure, "height", &picture.height);
        gst_sample_unref(sample);
        std::lock_guard guard(self->lock_);
        self->pictures_.push_back(picture);
        return GST_FLOW_OK;
    }

    const Options options_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    std::atomic<double> audioPeak_{0};
    // Guards the collections, the window sums and offerText_; audioPeak_ is atomic and read
    // without it.
    std::mutex lock_;
    std::vector<Picture> pictures_;
    std::vector<double> audioWindows_;
    // One counter for each 16-bit sequence number, so any number read from a packet is a valid
    // index.
    std::vector<int> soundSequences_ = std::vector<int>(65536);
    // Running sum and count of the unfinished window, carried from one buffer to the next.
    double windowSquares_ = 0;
    int windowSamples_ = 0;
    std::string offerText_;
};

} // namespace loftsound::test
