/*
 * Passes captured 16-bit audio to a WebRTC delegate and pulls playout audio from it. Capture runs
 * on the thread that calls pushInterleavedInt16; playout runs on the device's own thread, which
 * sleeps in poll until a 10 ms timer or the stop descriptor wakes it. Starting playout arms that
 * timer; stopping, terminating or destroying the device disarms it. The delegate is held weakly:
 * each transfer takes a strong reference under lock_ and makes the call after releasing it, so the
 * delegate can call back into the device.
 */
#include "LoftsoundRTCShim/LSPushAudioDevice.h"

#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundPlatform/RealtimeThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace loftsound {

namespace {
constexpr long periodNanos = 10'000'000;
// Expirations caught up at once after the thread was held off; older ones are given up.
constexpr uint64_t maxCatchUpPulls = 5;
} // namespace

// One pull is a hundredth of a second, to match periodNanos: 48000 Hz gives 480 frames, and two
// channels then need 960 samples. The buffer has at least one sample, so its pointer is valid even
// with zero channels or frames.
LSPushAudioDevice::LSPushAudioDevice(double sampleRate, int channels, double ioBufferDuration)
    : sampleRate_(sampleRate), channels_(channels), ioBufferDuration_(ioBufferDuration),
      playoutFrames_(sampleRate > 0 ? int64_t(sampleRate / 100) : 0) {
    const size_t samples = size_t(std::max(channels_, 0)) * size_t(playoutFrames_);
    playoutBuffer_ = std::make_unique<int16_t[]>(std::max<size_t>(samples, 1));
    std::memset(playoutBuffer_.get(), 0, sizeof(int16_t) * std::max<size_t>(samples, 1));
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A constructor that throws gets no destructor call, so whichever descriptor was made is
    // closed here.
    if (timerFd_ < 0 || stopFd_ < 0) {
        if (timerFd_ >= 0) close(timerFd_);
        if (stopFd_ >= 0) close(stopFd_);
        throw std::runtime_error("playout timer cannot be made");
    }
    // Started last because playoutLoop uses both descriptors at once; the timer is still unarmed,
    // so the thread just sleeps.
    playoutThread_ = std::thread([this] { playoutLoop(); });
}

LSPushAudioDevice::~LSPushAudioDevice() {
    stopPlayoutTimer();
    const uint64_t one = 1;
    // Wakes playoutLoop, whose poll has no timeout; without this the join below would not return.
    [[maybe_unused]] auto written = write(stopFd_, &one, sizeof one);
    if (playoutThread_.joinable()) {
        if (playoutThread_.get_id() == std::this_thread::get_id())
            playoutThread_.detach();
        else
            playoutThread_.join();
    }
    close(timerFd_);
    close(stopFd_);
}

void LSPushAudioDevice::pushInterleavedInt16(const int16_t* samples, int64_t frameCount) {
    std::shared_ptr<RTCAudioDeviceDelegate> delegate;
    {
        std::lock_guard guard(lock_);
        if (recording_) delegate = delegate_.lock();
    }
    // Dropped samples do not advance sampleTime_, so the capture timeline counts delivered frames
    // only.
    if (frameCount <= 0 || !delegate || !samples) return;
    RTCAudioBuffer buffer{channels_, size_t(channels_) * size_t(frameCount) * sizeof(int16_t),
                          const_cast<int16_t*>(samples)};
    RTCAudioTimeStamp stamp{sampleTime_, HostClock::nowTicks(),
                            RTCAudioTimeStamp::sampleTimeValid | RTCAudioTimeStamp::hostTimeValid};
    sampleTime_ += double(frameCount);
    delegate->deliverRecordedData(stamp, 1, frameCount, buffer);
}

void LSPushAudioDevice::setPlayoutHandler(PlayoutHandler handler) {
    std::lock_guard guard(lock_);
    playoutHandler_ = std::move(handler);
}

bool LSPushAudioDevice::initializeWithDelegate(std::weak_ptr<RTCAudioDeviceDelegate> delegate) {
    std::lock_guard guard(lock_);
    delegate_ = std::move(delegate);
    hasDelegate_ = true;
    return true;
}

// Turns false on its own once the delegate's last owner lets it go, even without terminateDevice.
bool LSPushAudioDevice::isInitialized() const {
    std::lock_guard guard(lock_);
    return hasDelegate_ && !delegate_.expired();
}

bool LSPushAudioDevice::terminateDevice() {
    {
        std::lock_guard guard(lock_);
        delegate_.reset();
        hasDelegate_ = false;
        recording_ = false;
        playing_ = false;
        recordingInitialized_ = false;
        playoutInitialized_ = false;
    }
    // The timer is handled after lock_ is released; lock_ and timerLock_ are not held together
    // here or in the start and stop methods, so they need no locking order.
    stopPlayoutTimer();
    return true;
}

bool LSPushAudioDevice::initializePlayout() {
    playoutInitialized_ = true;
    return true;
}

bool LSPushAudioDevice::startPlayout() {
    {
        std::lock_guard guard(lock_);
        playing_ = true;
    }
    startPlayoutTimer();
    return true;
}

bool LSPushAudioDevice::stopPlayout() {
    {
        std::lock_guard guard(lock_);
        playing_ = false;
    }
    stopPlayoutTimer();
    return true;
}

bool LSPushAudioDevice::isPlaying() const {
    std::lock_guard guard(lock_);
    return playing_;
}

bool LSPushAudioDevice::initializeRecording() {
    recordingInitialized_ = true;
    return true;
}

bool LSPushAudioDevice::startRecording() {
    std::lock_guard guard(lock_);
    recording_ = true;
    return true;
}

bool LSPushAudioDevice::stopRecording() {
    std::lock_guard guard(lock_);
    recording_ = false;
    return true;
}

bool LSPushAudioDevice::isRecording() const {
    std::lock_guard guard(lock_);
    return recording_;
}

bool LSPushAudioDevice::playoutTimerRunning() const {
    std::lock_guard guard(timerLock_);
    return timerArmed_;
}

void LSPushAudioDevice::startPlayoutTimer() {
    std::lock_guard guard(timerLock_);
    // Arming again would restart the current period and delay the next pull.
    if (timerArmed_) return;
    itimerspec period{};
    period.it_interval.tv_nsec = periodNanos;
    // The first expiry comes after one full period; a zero it_value would disarm the timer
    // instead.
    period.it_value.tv_nsec = periodNanos;
    timerfd_settime(timerFd_, 0, &period, nullptr);
    timerArmed_ = true;
}

void LSPushAudioDevice::stopPlayoutTimer() {
    std::lock_guard guard(timerLock_);
    if (!timerArmed_) return;
    itimerspec disarmed{};
    timerfd_settime(timerFd_, 0, &disarmed, nullptr);
    timerArmed_ = false;
}

void LSPushAudioDevice::playoutLoop() {
    setCurrentThreadName("loftsound.webrtc.playout");
    // Asks for 1 ms of work in every 10 ms; the result is ignored, so the loop also runs under
    // ordinary scheduling.
    makeCurrentThreadRealtime(10, 1);
    pollfd fds[2] = {{timerFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the timer, so a pending expiry does not hold up the shutdown.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        uint64_t expirations = 0;
        // Reading returns the expirations since the last read and resets the count. If the timer
        // was disarmed after poll woke, the non-blocking read fails and the loop goes back to
        // sleep.
        if (read(timerFd_, &expirations, sizeof expirations) != sizeof expirations) continue;
        // After an 80 ms hold-up 8 expirations are read: 5 are pulled now and 3 are given up.
        for (uint64_t i = 0; i < std::min(expirations, maxCatchUpPulls); ++i)
            pullPlayout();
    }
}

void LSPushAudioDevice::pullPlayout() {
    std::shared_ptr<RTCAudioDeviceDelegate> delegate;
    const PlayoutHandler* handler = nullptr;
    {
        std::lock_guard guard(lock_);
        if (playing_) delegate = delegate_.lock();
        handler = playoutHandler_ ? &playoutHandler_ : nullptr;
    }
    if (!delegate) return;
    RTCAudioBuffer buffer{channels_, size_t(channels_) * size_t(playoutFrames_) * sizeof(int16_t),
                          playoutBuffer_.get()};
    RTCAudioTimeStamp stamp{playoutSampleTime_, HostClock::nowTicks(),
                            RTCAudioTimeStamp::sampleTimeValid | RTCAudioTimeStamp::hostTimeValid};
    // Advances before the outcome is known, so a failed fetch still uses up its 10 ms of the
    // playout timeline.
    playoutSampleTime_ += double(playoutFrames_);
    // Zero means the delegate filled the buffer; on another status the handler is skipped, so it
    // does not get the previous chunk again.
    if (delegate->getPlayoutData(stamp, 0, playoutFrames_, buffer) == 0 && handler)
        (*handler)(playoutBuffer_.get(), playoutFrames_);
}

} // namespace loftsound
