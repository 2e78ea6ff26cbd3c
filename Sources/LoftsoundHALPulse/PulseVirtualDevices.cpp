/*
 * Loads two null sinks and a remap source into the sound server and keeps a stream on each null
 * sink, so the engine can trade audio with other apps. What they play reaches the speaker ring
 * through the record stream, and readSpeaker() takes it out. In the other direction writeMic()
 * fills the mic ring, and the playback stream drains it into the feed sink, whose monitor the
 * remap source republishes. start() clears leftovers before loading, and stop() drops the streams
 * before it unloads.
 */
#include "LoftsoundHALPulse/PulseVirtualDevices.h"

#include "LoftsoundHALPulse/FrameRing.h"
#include "LoftsoundHALPulse/PulseContext.h"
#include "LoftsoundHALPulse/PulseNames.h"
#include "LoftsoundHALPulse/PulseStream.h"
#include "LoftsoundPlatform/Log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

namespace loftsound {

namespace {
constexpr size_t ringFrames = 24000; // half a second each way
} // namespace

struct PulseVirtualDevices::Impl {
    std::shared_ptr<PulseContext> context;
    std::vector<uint32_t> modules; // in load order
    FrameRing speaker{ringFrames};
    FrameRing mic{ringFrames};
    std::unique_ptr<PulseRecordStream> speakerStream;
    std::unique_ptr<PulsePlaybackStream> micStream;
    bool stopped = false;

    // The index is kept only on success, so stop() unloads just what was loaded, even when a later
    // step of start() fails.
    bool load(const std::string& name, const std::string& arguments) {
        auto module = context->loadModule(name, arguments);
        if (!module) {
            Log::error("virtual devices: could not load " + name);
            return false;
        }
        modules.push_back(*module);
        return true;
    }

    // A run that died leaves its modules loaded: remove them, so the names are ours again.
    void removeStale() {
        std::vector<uint32_t> stale;
        for (auto& sink : context->sinks())
            if ((sink.name == PulseNames::speakerSink || sink.name == PulseNames::micFeedSink) &&
                sink.ownerModule)
                stale.push_back(*sink.ownerModule);
        // The remap source reads from the feed sink's monitor, so its module goes to the front and
        // is unloaded first: sinks owned by 21 and 22 and a source owned by 23 give 23, 21, 22.
        for (auto& source : context->sources())
            if (source.name == PulseNames::micSource && source.ownerModule)
                stale.insert(stale.begin(), *source.ownerModule);
        for (uint32_t module : stale)
            context->unloadModule(module);
        // The server unloads modules after it answered (PipeWire a moment later): wait until the
        // names are free again.
        if (!stale.empty()) waitForDevices(false);
    }

    // Waits (bounded) until our three devices are listed, or none of them: PipeWire lists a
    // module's devices, and drops them, a moment after it answered the load or unload.
    bool waitForDevices(bool present) {
        return context->waitForChange(
            [&] {
                int found = 0;
                for (auto& sink : context->sinks())
                    found += sink.name == PulseNames::speakerSink || sink.name == PulseNames::micFeedSink;
                for (auto& source : context->sources())
                    found += source.name == PulseNames::micSource;
                // A count of 1 or 2 meets neither condition, so the wait goes on while the set is
                // partly listed or partly gone.
                return present ? found == 3 : found == 0;
            },
            std::chrono::seconds(2));
    }

    // Fills the microphone's playback stream on the server's thread.
    void pullMic(float* out, size_t count) {
        // `count` is in frames, so 480 stereo frames clear 960 floats; what the ring cannot fill
        // stays silent.
        std::fill(out, out + count * FrameRing::channels, 0.0f);
        mic.pull(out, count, true);
    }
};

PulseVirtualDevices::PulseVirtualDevices() : impl_(std::make_unique<Impl>()) {}

PulseVirtualDevices::~PulseVirtualDevices() {
    stop();
}

std::unique_ptr<PulseVirtualDevices>
PulseVirtualDevices::start(const std::shared_ptr<PulseContext>& context) {
    if (!context || !context->isConnected()) return nullptr;
    // The constructor is private, which puts it out of reach of std::make_unique.
    std::unique_ptr<PulseVirtualDevices> devices(new PulseVirtualDevices());
    Impl& impl = *devices->impl_;
    impl.context = context;
    impl.removeStale();
    std::string speaker = PulseNames::speakerSink;
    std::string feed = PulseNames::micFeedSink;
    // The chain stops at the first failure, and the remap source comes last because its master is
    // the feed sink's monitor.
    bool ok =
        impl.load("module-null-sink",
                  "sink_name=" + speaker +
                      " rate=48000 channels=2 sink_properties=device.description=Loftsound") &&
        impl.load("module-null-sink",
                  "sink_name=" + feed +
                      " rate=48000 channels=2 sink_properties='device.description=\"Loftsound Mic feed\"'") &&
        impl.load("module-remap-source", "master=" + feed + ".monitor source_name=" + PulseNames::micSource +
                                             " source_properties='device.description=\"Loftsound Mic\"'");
    // Other apps can pick them once they are listed.
    if (ok && !impl.waitForDevices(true)) Log::error("virtual devices: not listed by the sound server");
    // A listing timeout is only logged; the streams are still tried.
    if (ok) {
        PulseRecordStream::Options options;
        options.name = "Loftsound speaker";
        options.device = speaker + ".monitor";
        // The callbacks may hold a plain pointer: Impl stays at its heap address when `devices` is
        // returned, and stop() drops both streams before Impl is destroyed.
        Impl* raw = &impl;
        impl.speakerStream =
            PulseRecordStream::open(context, options, [raw](const float* frames, size_t count) {
                raw->speaker.write(frames, count);
            });
        PulsePlaybackStream::Options micOptions;
        micOptions.name = "Loftsound microphone";
        micOptions.device = feed;
        impl.micStream = PulsePlaybackStream::open(
            context, micOptions, [raw](float* frames, size_t count) { raw->pullMic(frames, count); });
        if (!impl.speakerStream) Log::error("virtual devices: could not record " + options.device);
        if (!impl.micStream) Log::error("virtual devices: could not play into " + feed);
        ok = impl.speakerStream && impl.micStream;
    }
    // stop() also handles a partial start: unopened streams are null and `modules` holds only the
    // loads that succeeded.
    if (!ok) {
        devices->stop();
        return nullptr;
    }
    return devices;
}

size_t PulseVirtualDevices::readSpeaker(float* out, size_t count) {
    std::fill(out, out + count * FrameRing::channels, 0.0f);
    return impl_->speaker.pull(out, count, false);
}

void PulseVirtualDevices::writeMic(const float* frames, size_t count) {
    impl_->mic.write(frames, count);
}

void PulseVirtualDevices::stop() {
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->speakerStream.reset();
    impl_->micStream.reset();
    if (!impl_->context) return;
    // Reverse load order removes the remap source before the feed sink it depends on.
    for (auto module = impl_->modules.rbegin(); module != impl_->modules.rend(); ++module)
        impl_->context->unloadModule(*module);
    impl_->modules.clear();
}

} // namespace loftsound
