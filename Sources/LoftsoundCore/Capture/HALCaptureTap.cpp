/*
 * Builds a chain of three hardware objects, a process tap, an aggregate device containing it and
 * an I/O procedure on that device, and moves the sound arriving there into the pipe. Both starts
 * go through makeAndStart(), which records each ID once it exists so that stop() can undo as much
 * of the chain as was built. From then on callback() converts each buffer in the scratch memory,
 * writes it to the pipe's ring and signals. Its atomic counters are read by takeHealth() and
 * totalCallbacks().
 */
#include "LoftsoundCore/Capture/HALCaptureTap.h"

#include "LoftsoundCore/Capture/CaptureConversion.h"
#include "LoftsoundCore/Capture/ProcessTapError.h"

#include <cstdio>
#include <random>
#include <unistd.h>

namespace loftsound {

namespace {

// A random (version 4) UUID in its upper-case text form.
std::string makeUUID() {
    std::random_device random;
    uint8_t b[16];
    for (auto& byte : b)
        byte = uint8_t(random());
    // The high half of byte 6 becomes the version digit 4, so 0xAB turns into 0x4B; the top two
    // bits of byte 8 become binary 10, so 0xFF turns into 0xBF.
    b[6] = uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = uint8_t((b[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 dashes and the terminating zero.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

} // namespace

HALCaptureTap::HALCaptureTap(std::shared_ptr<PCMPipe> pipe, HAL& hal)
    : hal_(hal), pipe_(std::move(pipe)),
      scratch_(std::make_unique<int16_t[]>(CaptureConversion::scratchFrames * 2)) {}

HALCaptureTap::~HALCaptureTap() {
    stop();
}

void HALCaptureTap::startSystemWide(bool muted) {
    const AudioObjectID self = hal_.processObjectForPID(SInt32(getpid()));
    // Without a process object of our own yet, the tap takes every process, this one included.
    std::vector<AudioObjectID> processes;
    // With the exclusive flag passed below, the list names the processes left out, not the ones
    // tapped.
    if (self != kAudioObjectUnknown) processes.push_back(self);
    makeAndStart(processes, true, muted);
}

void HALCaptureTap::start(const std::vector<AudioObjectID>& processes, bool muted) {
    if (processes.empty()) throw ProcessTapError::noProcessesSelected();
    makeAndStart(processes, false, muted);
}

void HALCaptureTap::makeAndStart(const std::vector<AudioObjectID>& processes, bool exclusive, bool muted) {
    stop(); // a second start must not strand the first tap's objects
    const std::string uuid = makeUUID();
    TapDescription tap;
    tap.name = tapName;
    tap.uuid = uuid;
    tap.processes = processes;
    tap.mixdown = true;
    tap.mono = false;
    tap.exclusive = exclusive;
    tap.muteBehavior = muted ? TapMuteBehavior::muted : TapMuteBehavior::unmuted;
    tap.isPrivate = true;
    AudioObjectID tapID = 0;
    if (OSStatus status = hal_.createProcessTap(tap, tapID); status != 0)
        throw ProcessTapError::createTapFailed(status);
    tapID_ = tapID;

    AggregateDeviceDescription aggregate;
    aggregate.name = tapName;
    // The tap's fresh UUID makes the device UID different at each start, and the same UUID in
    // tapUIDs ties the device to the tap.
    aggregate.uid = aggregateUIDPrefix + uuid;
    aggregate.isPrivate = true;
    aggregate.tapAutoStart = true;
    aggregate.tapUIDs = {uuid};
    AudioObjectID aggregateID = 0;
    if (OSStatus status = hal_.createAggregateDevice(aggregate, aggregateID); status != 0) {
        // Only the tap exists at this point, so it is all there is to roll back.
        hal_.destroyProcessTap(tapID_);
        tapID_ = 0;
        throw ProcessTapError::createAggregateFailed(status);
    }
    aggregateID_ = aggregateID;

    AudioDeviceIOProcID id = 0;
    // stop() destroys the procedure (the layer waits for a cycle in flight) before this object goes.
    OSStatus status = hal_.createIOProc(
        aggregateID_,
        [this](AudioObjectID, const AudioTimeStamp&, const AudioBufferList* input, const AudioTimeStamp&,
               AudioBufferList*, const AudioTimeStamp&) { callback(input); },
        id);
    if (status == 0 && id != 0) {
        // Recorded before the start call so that, if starting fails, the stop() below also
        // destroys the procedure.
        ioProcID_ = id;
        status = hal_.start(aggregateID_, id);
        if (status == 0) return;
    }
    stop();
    throw ProcessTapError::ioProcFailed(status);
}

// Takes the chain down in reverse order of creation, since each object is built on the one before.
// Zero marks an absent object, which lets this run on a half-built chain or a second time.
void HALCaptureTap::stop() {
    if (ioProcID_ != 0) {
        hal_.stop(aggregateID_, ioProcID_);
        hal_.destroyIOProc(aggregateID_, ioProcID_);
        ioProcID_ = 0;
    }
    if (aggregateID_ != 0) {
        hal_.destroyAggregateDevice(aggregateID_);
        aggregateID_ = 0;
    }
    if (tapID_ != 0) {
        hal_.destroyProcessTap(tapID_);
        tapID_ = 0;
    }
}

AudioBridge::IOHealth HALCaptureTap::takeHealth() {
    AudioBridge::IOHealth h;
    // The exchange reads and clears in one step, so no callback is lost between two readings;
    // totalCallbacks_ is left alone and keeps growing.
    h.callbacks = callbacks_.exchange(0, std::memory_order_relaxed);
    h.peakLevel = peakLevel_.exchange(0, std::memory_order_relaxed);
    return h;
}

void HALCaptureTap::callback(const AudioBufferList* input) {
    // Counted before the buffer is examined, so the counts show that the device is running even
    // when convert() rejects the input.
    callbacks_.fetch_add(1, std::memory_order_relaxed);
    totalCallbacks_.fetch_add(1, std::memory_order_relaxed);
    float peak = 0;
    const UInt32 frames = CaptureConversion::convert(input, scratch_.get(), peak);
    if (frames == 0) return;
    if (peak > peakLevel_.load(std::memory_order_relaxed)) peakLevel_.store(peak, std::memory_order_relaxed);
    // A frame is two 16-bit samples, 4 bytes, so 256 frames write 1024 bytes. The write precedes
    // the signal so that a woken reader finds the data.
    pipe_->ring().write(reinterpret_cast<const uint8_t*>(scratch_.get()), int64_t(frames) * 4);
    pipe_->signal().signal();
}

bool HALCaptureTap::systemOutputIsLoftsound(const HAL& hal) {
    const AudioObjectID device = hal.defaultOutputDevice();
    if (device == kAudioObjectUnknown) return false;
    const auto uid = hal.string(device, kAudioDevicePropertyDeviceUID);
    // A device whose UID cannot be read counts as not being the virtual speaker.
    return uid && *uid == AudioBridge::speakerUID;
}

CaptureTapProvider HALCaptureTap::provider(HAL& hal, bool tapsAvailable) {
    CaptureTapProvider p;
    p.available = [tapsAvailable] { return tapsAvailable; };
    // Holds a reference, so the layer must outlive the provider and the taps it makes.
    p.make = [&hal](std::shared_ptr<PCMPipe> pipe) -> std::unique_ptr<CaptureTap> {
        return std::make_unique<HALCaptureTap>(std::move(pipe), hal);
    };
    p.systemOutputIsLoftsound = [&hal] { return systemOutputIsLoftsound(hal); };
    return p;
}

} // namespace loftsound
