#pragma once

#include "LoftsoundCore/WebRTC/WebRTCTypes.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _GstElement GstElement;

namespace loftsound {

class QueueTimer;
class SerialQueue;

// One video track shared by every session that shows it: each frame goes to every attached
// session's source element once, without copying the picture.
class RTCVideoTrack {
public:
    explicit RTCVideoTrack(std::string trackID) : trackID_(std::move(trackID)) {}
    ~RTCVideoTrack();
    const std::string& trackID() const { return trackID_; }

    // `source` is an appsrc; the track keeps a reference until it is detached.
    void attach(GstElement* source);
    void detach(GstElement* source);
    size_t attachedCount() const;
    void push(const RTCVideoFrame& frame);
    uint64_t framesPushed() const;

private:
    const std::string trackID_;
    mutable std::mutex lock_;
    std::vector<GstElement*> sources_;
    std::string caps_; // the caps text of the last frame, given to sources attached later
    uint64_t framesPushed_ = 0;
};

// Keeps one video track fed: pictures as they come, and the last one again while it is still.
// Every call and timer firing runs on `queue`.
class VideoTrackFeeder : public std::enable_shared_from_this<VideoTrackFeeder> {
public:
    VideoTrackFeeder(std::string trackID, SerialQueue& queue);
    ~VideoTrackFeeder();

    const std::shared_ptr<RTCVideoTrack>& track() const { return track_; }
    void deliver(std::shared_ptr<const RTCVideoFrame> picture);
    void repeatLastImage(bool on, double everySeconds, double staleAfterSeconds);
    bool repeating() const { return repeatTimer_ != nullptr; }
    bool hasLastImage() const { return lastImage_ != nullptr; }

private:
    std::shared_ptr<RTCVideoTrack> track_;
    SerialQueue& queue_;
    std::shared_ptr<const RTCVideoFrame> lastImage_;
    uint64_t lastDeliveryNanos_ = 0;
    std::shared_ptr<QueueTimer> repeatTimer_;
};

} // namespace loftsound
