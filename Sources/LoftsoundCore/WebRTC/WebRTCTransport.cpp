/*
 * Keeps one session per client and moves sound and pictures between them and the shared devices.
 * Recorded sound fans out to the sessions in fed_, while playout mixes what the sessions in
 * drained_ received and folds it to mono for onPhoneMic. Both lists are copies of sessions_,
 * rebuilt by updateLiveSessions() whenever a session begins or ends, so the audio threads do not
 * touch the map. Pictures and changes of video demand go through the video queue, which keeps them
 * in order. A session must leave the map and both lists before it is closed.
 */
#include "LoftsoundCore/WebRTC/WebRTCTransport.h"

#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/Video/PixelBuffer.h"
#include "LoftsoundCore/WebRTC/PlaceholderCard.h"
#include "LoftsoundCore/WebRTC/VideoTrackFeeder.h"
#include "LoftsoundCore/WebRTC/WebRTCSession.h"
#include "LoftsoundRTCShim/LSRTCFactory.h"

#include <algorithm>
#include <cstdlib>

namespace loftsound {

std::shared_ptr<WebRTCTransport> WebRTCTransport::make(WebRTCConfiguration configuration) {
    // The rate benchmark's baseline: the screen at its ceiling, as without a rate controller.
    if (const char* fixed = std::getenv("LOFTSOUND_WEBRTC_FIXED_RATE"); fixed && std::string(fixed) == "1")
        configuration.adaptVideoRate = false;
    auto device = std::make_shared<LSPushAudioDevice>(48000, 2, 0.01);
    auto factory = LSRTCFactory::factoryWithAudioDevice(device);
    if (!factory) return nullptr;
    std::shared_ptr<WebRTCTransport> transport(new WebRTCTransport());
    transport->configuration_ = configuration;
    transport->audioDevice_ = device;
    transport->factory_ = factory;
    transport->videoQueue_ = std::make_unique<SerialQueue>("loftsound.webrtc.video");
    transport->screen_ = std::make_shared<VideoTrackFeeder>("video", *transport->videoQueue_);
    transport->placeholder_ = std::make_shared<VideoTrackFeeder>("card", *transport->videoQueue_);
    transport->placeholderImage_ = PlaceholderCard::make();
    // Sized once here so that the playout thread need not allocate. A block of 480 frames gives
    // 960 samples for the stereo buffers and 480 for mono_.
    const size_t samples = size_t(device->playoutFrames()) * 2;
    transport->mix_.assign(samples, 0);
    transport->scratch_.assign(samples, 0);
    transport->mono_.assign(size_t(device->playoutFrames()), 0);

    // The transport owns the device, so the device gets only weak references back; strong ones
    // would keep both alive for good.
    std::weak_ptr<WebRTCTransport> weak = transport;
    device->initializeWithDelegate(weak);
    device->setPlayoutHandler([weak](const int16_t* samples, int64_t frames) {
        if (auto self = weak.lock()) self->deliverPhoneMic(samples, frames);
    });
    return transport;
}

// The queue and the device are stopped before the state they use goes away. The two lists hold
// references of their own, so they are emptied before the map; otherwise clearing the map would
// not release the sessions.
WebRTCTransport::~WebRTCTransport() {
    videoQueue_->stop();
    audioDevice_->terminateDevice();
    {
        std::lock_guard guard(feedLock_);
        fed_.clear();
    }
    {
        std::lock_guard guard(drainLock_);
        drained_.clear();
    }
    sessions_.clear(); // each session stops and frees its pipeline as it goes
}

void WebRTCTransport::send(const uint8_t* bytes, size_t count) {
    // A stereo S16 frame is 4 bytes, so 1923 bytes give 480 frames and the last 3 bytes are left
    // out.
    audioDevice_->pushInterleavedInt16(reinterpret_cast<const int16_t*>(bytes), int64_t(count / 4));
}

void WebRTCTransport::pushVideoFrame(std::shared_ptr<const PixelBuffer> picture) {
    if (!picture) return;
    auto frame = std::make_shared<RTCVideoFrame>();
    frame->format = RTCVideoFrame::Format::nv12;
    frame->width = picture->width();
    frame->height = picture->height();
    frame->stride = picture->stride();
    frame->data = picture->luma();
    frame->size = size_t(picture->width()) * size_t(picture->height()) * 3 / 2;
    // Moved last because the lines above still read the picture. From here the frame keeps the
    // bytes behind `data` alive until the last user lets go.
    frame->owner = std::move(picture);
    // The job holds the feeder and the frame, not the transport, so it does not depend on the
    // transport's lifetime.
    videoQueue_->async([screen = screen_, frame = std::move(frame)] { screen->deliver(frame); });
}

// A client that asks again gets a new session in place of its old one. The callbacks are set and
// the session is in the map before the offer is asked for, so an answer or candidate that follows
// the offer finds it.
void WebRTCTransport::beginSession(const std::string& clientID, bool wantsVideo,
                                   std::function<void(const SDPPayload&)> onOffer,
                                   std::function<void(const ICECandidatePayload&)> onICECandidate,
                                   std::function<void()> onConnected, std::function<void()> onDisconnected) {
    std::shared_ptr<WebRTCSession> old;
    {
        std::lock_guard guard(sessionsLock_);
        if (const auto it = sessions_.find(clientID); it != sessions_.end()) {
            old = std::move(it->second);
            sessions_.erase(it);
        }
    }
    // Closed outside sessionsLock_, which updateLiveSessions() takes itself. Demand is reported
    // now because making the new session may fail and return early.
    if (old) {
        closeSession(old);
        videoDemandChanged();
    }

    auto session = WebRTCSession::make(*factory_, configuration_, wantsVideo ? screen_->track() : nullptr,
                                       placeholder_->track(), maxVideoBitrate.load());
    if (!session) return;
    session->onLocalICECandidate = std::move(onICECandidate);
    session->onConnected = std::move(onConnected);
    session->onDisconnected = std::move(onDisconnected);
    {
        std::lock_guard guard(sessionsLock_);
        sessions_[clientID] = session;
    }
    updateLiveSessions();
    videoDemandChanged();
    // A failed offer is dropped without telling the page, and the session stays in the map until
    // it is ended or replaced.
    session->createOffer([onOffer = std::move(onOffer)](std::optional<SDPPayload> offer) {
        if (offer && onOffer) onOffer(*offer);
    });
}

void WebRTCTransport::endSession(const std::string& clientID) {
    std::shared_ptr<WebRTCSession> old;
    {
        std::lock_guard guard(sessionsLock_);
        if (const auto it = sessions_.find(clientID); it != sessions_.end()) {
            old = std::move(it->second);
            sessions_.erase(it);
        }
    }
    if (!old) return;
    closeSession(old);
    videoDemandChanged();
}

// The caller must have erased the session from sessions_ already, or the update would put it
// straight back into both lists.
void WebRTCTransport::closeSession(const std::shared_ptr<WebRTCSession>& session) {
    updateLiveSessions(); // the audio paths let go of it first
    session->close();
}

void WebRTCTransport::updateLiveSessions() {
    std::lock_guard update(updateLock_);
    std::vector<std::shared_ptr<WebRTCSession>> now;
    {
        std::lock_guard guard(sessionsLock_);
        for (const auto& [id, session] : sessions_)
            now.push_back(session);
    }
    auto drained = now; // copied outside the locks; the lists they replace are freed outside them too
    {
        // Taking this lock waits for a round of pushes in progress, so after the swap the output
        // no longer reaches a removed session. The drain lock below does the same for playout.
        std::lock_guard guard(feedLock_);
        fed_.swap(now);
    }
    {
        std::lock_guard guard(drainLock_);
        drained_.swap(drained);
    }
    // Counted afresh, so it may be newer than the lists. That is harmless to the end state:
    // whoever changed the map in between runs an update of its own once updateLock_ is free.
    if (sessionCount() > 0) {
        if (!audioDevice_->isRecording()) {
            audioDevice_->initializeRecording();
            audioDevice_->startRecording();
        }
        if (!audioDevice_->isPlaying()) {
            audioDevice_->initializePlayout();
            audioDevice_->startPlayout();
        }
    } else {
        audioDevice_->stopRecording();
        audioDevice_->stopPlayout();
    }
}

void WebRTCTransport::setRemoteAnswer(const std::string& clientID, const std::string& sdp) {
    if (auto found = session(clientID)) found->setRemoteAnswer(sdp);
}

void WebRTCTransport::addRemoteICECandidate(const std::string& clientID,
                                            const ICECandidatePayload& candidate) {
    if (auto found = session(clientID)) found->addRemoteICECandidate(candidate);
}

size_t WebRTCTransport::sessionCount() const {
    std::lock_guard guard(sessionsLock_);
    return sessions_.size();
}

// Hands out a shared reference, so the session stays valid for the caller even if another thread
// removes it from the map meanwhile.
std::shared_ptr<WebRTCSession> WebRTCTransport::session(const std::string& clientID) const {
    std::lock_guard guard(sessionsLock_);
    const auto it = sessions_.find(clientID);
    return it == sessions_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<WebRTCSession>> WebRTCTransport::liveSessions() const {
    std::vector<std::shared_ptr<WebRTCSession>> all;
    std::lock_guard guard(sessionsLock_);
    for (const auto& [id, session] : sessions_)
        all.push_back(session);
    return all;
}

// Both flags can be true at once: with one page on the screen and one on the card, both feeders
// are kept repeating. With no sessions both are false and both stop.
void WebRTCTransport::videoDemandChanged() {
    bool wants = false;
    bool without = false;
    {
        std::lock_guard guard(sessionsLock_);
        for (const auto& [id, session] : sessions_)
            (session->wantsVideo() ? wants : without) = true;
    }
    videoQueue_->async(
        [screen = screen_, placeholder = placeholder_, card = placeholderImage_, wants, without] {
            screen->repeatLastImage(wants, 0.25, 0.4);
            // The card is delivered before repeating is switched on, so that there is an image to
            // repeat.
            if (without && card) placeholder->deliver(card);
            placeholder->repeatLastImage(without, 0.5, 0);
        });
    // Called after each begin or end even if the value is the same as last time, so the handler
    // must accept repeats. No lock is held here.
    if (onVideoDemandChanged) onVideoDemandChanged(wants);
}

int WebRTCTransport::deliverRecordedData(const RTCAudioTimeStamp&, int, int64_t frames,
                                         const RTCAudioBuffer& buffer) {
    // Refuses anything but stereo with room for 4 bytes a frame; 480 frames need at least 1920
    // bytes.
    if (buffer.channels != 2 || buffer.byteSize < size_t(frames) * 4) return -1;
    std::lock_guard guard(feedLock_);
    for (const auto& session : fed_)
        session->pushAudio(buffer.data, frames);
    return 0;
}

int WebRTCTransport::getPlayoutData(const RTCAudioTimeStamp&, int, int64_t frames, RTCAudioBuffer& buffer) {
    // Never more than the buffers sized in make() can hold, whatever the device asks for.
    const int64_t wanted = std::min<int64_t>(frames, int64_t(mix_.size() / 2));
    if (buffer.channels != 2 || buffer.byteSize < size_t(frames) * 4) return -1;
    std::fill(mix_.begin(), mix_.end(), 0);
    {
        std::lock_guard guard(drainLock_);
        for (const auto& session : drained_) {
            const int64_t got = session->readReceivedAudio(scratch_.data(), wanted);
            // Only the samples just read are added, because scratch_ still holds older sound past
            // them. A session that falls short therefore adds silence for the rest.
            for (int64_t i = 0; i < got * 2; ++i)
                mix_[size_t(i)] += scratch_[size_t(i)];
        }
    }
    // The sum is kept in 32 bits and clamped only at the end: two pages at 30000 add up to 60000
    // and come out as 32767 instead of wrapping negative.
    for (int64_t i = 0; i < wanted * 2; ++i)
        buffer.data[i] = int16_t(std::clamp(mix_[size_t(i)], -32768, 32767));
    // Frames asked for beyond the mix are zeroed. A request for 600 with room for 480 gets 120
    // silent frames at the end.
    std::fill(buffer.data + wanted * 2, buffer.data + frames * 2, int16_t(0));
    return 0;
}

void WebRTCTransport::deliverPhoneMic(const int16_t* samples, int64_t frames) {
    const int64_t count = std::min<int64_t>(frames, int64_t(mono_.size()));
    bool silent = true;
    for (int64_t i = 0; i < count; ++i) {
        // Added in 32 bits, as 30000 + 20000 would overflow 16; half of it, 25000, fits again.
        // Channels that cancel out, such as 100 and -100, fold to 0 and count as silence.
        const int32_t folded = (int32_t(samples[2 * i]) + int32_t(samples[2 * i + 1])) / 2;
        mono_[size_t(i)] = int16_t(folded);
        silent = silent && folded == 0;
    }
    if (silent || count <= 0 || !onPhoneMic) return;
    // The bytes lie in mono_, which the next block overwrites, so the handler must copy what it
    // wants to keep.
    onPhoneMic(reinterpret_cast<const uint8_t*>(mono_.data()), size_t(count) * 2);
}

} // namespace loftsound
