/*
 * Passes each picture to the attached appsrc elements without copying its pixels, and sends the
 * last one again when no new one comes. A picture enters through deliver, which keeps it, stamps
 * the time and pushes it to the track; the repeat timer takes the same path, so a repeat also
 * restarts the staleness clock. The track's lock covers its sources, caps text and counter, so
 * attaching and detaching can overlap a push.
 */
#include "LoftsoundCore/WebRTC/VideoTrackFeeder.h"

#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundPlatform/SerialQueue.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <chrono>

namespace loftsound {

namespace {

// Also the key by which push notices a format change. The stride is not part of it: it travels
// with each buffer.
std::string capsText(const RTCVideoFrame& frame) {
    return std::string("video/x-raw,format=") +
           (frame.format == RTCVideoFrame::Format::bgra ? "BGRA" : "NV12") +
           ",width=" + std::to_string(frame.width) + ",height=" + std::to_string(frame.height) +
           ",framerate=0/1";
}

// NV12 needs even sides because its chroma is halved both ways. At stride 1280 and height 720 it
// takes 1280 * 720 * 3 / 2 = 1382400 bytes.
bool frameFits(const RTCVideoFrame& frame) {
    if (!frame.data || frame.width <= 0 || frame.height <= 0) return false;
    if (frame.format == RTCVideoFrame::Format::bgra)
        return frame.stride >= frame.width * 4 && frame.size >= size_t(frame.stride) * size_t(frame.height);
    return frame.width % 2 == 0 && frame.height % 2 == 0 && frame.stride >= frame.width &&
           frame.size >= size_t(frame.stride) * size_t(frame.height) * 3 / 2;
}

GstBuffer* wrap(const RTCVideoFrame& frame) {
    // This heap copy of the owner keeps the pixels alive until GStreamer frees the memory,
    // whichever thread that happens on.
    auto* owner = new std::shared_ptr<const void>(frame.owner);
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>(frame.data), frame.size, 0, frame.size, owner,
        [](gpointer data) { delete static_cast<std::shared_ptr<const void>*>(data); });
    gsize offsets[GST_VIDEO_MAX_PLANES] = {};
    gint strides[GST_VIDEO_MAX_PLANES] = {};
    strides[0] = frame.stride;
    if (frame.format == RTCVideoFrame::Format::nv12) {
        strides[1] = frame.stride;
        offsets[1] = size_t(frame.stride) * size_t(frame.height);
    }
    // Tells downstream the real row length; without it, padded rows would be read at the default
    // stride for the width.
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE,
                                   frame.format == RTCVideoFrame::Format::bgra ? GST_VIDEO_FORMAT_BGRA
                                                                               : GST_VIDEO_FORMAT_NV12,
                                   guint(frame.width), guint(frame.height),
                                   frame.format == RTCVideoFrame::Format::bgra ? 1 : 2, offsets, strides);
    return buffer;
}

void setCaps(GstElement* source, const std::string& text) {
    GstCaps* caps = gst_caps_from_string(text.c_str());
    gst_app_src_set_caps(GST_APP_SRC(source), caps);
    gst_caps_unref(caps);
}

} // namespace

RTCVideoTrack::~RTCVideoTrack() {
    for (GstElement* source : sources_)
        gst_object_unref(source);
}

void RTCVideoTrack::attach(GstElement* source) {
    std::lock_guard guard(lock_);
    gst_object_ref(source);
    sources_.push_back(source);
    // push sets caps only when they change, so a source joining mid-stream must get the current
    // ones here.
    if (!caps_.empty()) setCaps(source, caps_);
}

void RTCVideoTrack::detach(GstElement* source) {
    std::lock_guard guard(lock_);
    const auto it = std::find(sources_.begin(), sources_.end(), source);
    // An unknown source is ignored, so a second detach does not release a reference the track no
    // longer holds.
    if (it == sources_.end()) return;
    gst_object_unref(*it);
    sources_.erase(it);
}

size_t RTCVideoTrack::attachedCount() const {
    std::lock_guard guard(lock_);
    return sources_.size();
}

uint64_t RTCVideoTrack::framesPushed() const {
    std::lock_guard guard(lock_);
    return framesPushed_;
}

void RTCVideoTrack::push(const RTCVideoFrame& frame) {
    if (!frameFits(frame)) return;
    std::lock_guard guard(lock_);
    // Counts accepted frames, not deliveries: one frame for three sources adds one, as does one
    // with no source attached.
    ++framesPushed_;
    const std::string caps = capsText(frame);
    const bool newCaps = caps != caps_;
    caps_ = caps;
    for (GstElement* source : sources_) {
        if (newCaps) setCaps(source, caps_);
        // appsrc takes ownership of the buffer, so each source gets its own wrapper around the
        // same pixels.
        gst_app_src_push_buffer(GST_APP_SRC(source), wrap(frame));
    }
}

VideoTrackFeeder::VideoTrackFeeder(std::string trackID, SerialQueue& queue)
    : track_(std::make_shared<RTCVideoTrack>(std::move(trackID))), queue_(queue) {}

VideoTrackFeeder::~VideoTrackFeeder() {
    if (repeatTimer_) repeatTimer_->cancel();
}

void VideoTrackFeeder::deliver(std::shared_ptr<const RTCVideoFrame> picture) {
    if (!picture) return;
    lastImage_ = std::move(picture);
    lastDeliveryNanos_ = HostClock::nowTicks();
    track_->push(*lastImage_);
}

// Switching on while already repeating keeps the first interval and staleness. Switching off
// forgets the picture, so a later start repeats nothing until the next deliver.
void VideoTrackFeeder::repeatLastImage(bool on, double everySeconds, double staleAfterSeconds) {
    if (on && !repeatTimer_) {
        const auto interval = std::chrono::duration_cast<SerialQueue::Duration>(
            std::chrono::duration<double>(std::max(everySeconds, 0.001)));
        // Weak, so the timer the feeder owns does not keep the feeder alive.
        std::weak_ptr<VideoTrackFeeder> weak = weak_from_this();
        repeatTimer_ = queue_.repeating(SerialQueue::Duration::zero(), interval, [weak, staleAfterSeconds] {
            auto self = weak.lock();
            if (!self || !self->lastImage_) return;
            const double stale = double(HostClock::nowTicks() - self->lastDeliveryNanos_) / 1e9;
            // With a 0.5 s interval and 1 s staleness, a picture delivered 0.2 s after the start
            // is repeated at 1.5 s, when its age is 1.3 s.
            if (stale >= staleAfterSeconds) self->deliver(self->lastImage_);
        });
    } else if (!on && repeatTimer_) {
        repeatTimer_->cancel();
        repeatTimer_.reset();
        lastImage_.reset();
    }
}

} // namespace loftsound
