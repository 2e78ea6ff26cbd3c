#include "LoftsoundHALPulse/PulseStream.h"
#include "LoftsoundHALPulse/PulseContextImpl.h"
#include "LoftsoundPlatform/HostClock.h"

#include <algorithm>
#include <array>
#include <vector>

namespace loftsound {

namespace {

pa_sample_spec engineSpec() {
    pa_sample_spec sampleSpec;
    sampleSpec.format = PA_SAMPLE_FLOAT32LE;
    sampleSpec.rate = PulseFormat::sampleRate;
    sampleSpec.channels = PulseFormat::channels;
    return sampleSpec;
}

// Shared by both directions: the stream, its state and the close logic.
struct StreamCore {
    std::shared_ptr<PulseContext> context;
    pa_stream* stream = nullptr;
    bool ready = false;
    bool ended = false;

    PulseContext::Impl& impl() { return context->impl(); }

    // Makes the stream in the engine's format (main loop locked); false when libpulse refused.
    bool makeStream(const std::string& name) {
        pa_sample_spec sampleSpec = engineSpec();
        pa_channel_map map;
        pa_channel_map_init_stereo(&map);
        // pipewire-pulse names a stream's node after the application ("Loftsound") unless told,
        // and a stream aimed at our sink "Loftsound" could then be linked to a node of our own.
        std::string node = "loftsound." + name;
        std::replace(node.begin(), node.end(), ' ', '_');
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, "node.name", node.c_str());
        stream = pa_stream_new_with_proplist(impl().context, name.c_str(), &sampleSpec, &map, props);
        pa_proplist_free(props);
        return stream != nullptr;
    }

    // Waits (main loop locked) until the stream is ready or failed.
    bool waitReady(std::chrono::milliseconds timeout) {
        return impl().waitLocked([&] { return ready || ended; }, timeout) && ready;
    }

    void close() {
        if (!stream) return;
        PulseLock lock(impl().loop);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }
};

template <class Core> void streamStateChanged(pa_stream* stream, void* userdata) {
    auto* core = static_cast<Core*>(userdata);
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        core->ready = true;
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        if (!core->ended) {
            core->ended = true;
            core->onEnded();
        }
        break;
    default:
        break;
    }
    core->impl().signal();
}

} // namespace

struct PulseRecordStream::Impl : StreamCore {
    DataHandler onData;
    TimedDataHandler onTimedData;
    EndHandler onEnd;
    std::optional<double> nextMs; // when the frame after the last delivered one was captured
    std::array<double, 4> reportedMs{}; // source and transport latency of the last few timing reports
    size_t reports = 0;
    timeval lastReport{};

    // The source's latency and the transport as the server reported them, the least of its last
    // few reports. One report is a snapshot: a source hands its data on in blocks, and one caught
    // just after handing a block on says a block more (seen on a busy machine: 10.6 ms once on a
    // null sink's monitor that otherwise says 0). Kept until the next report, a second or more
    // later, that snapshot would make every buffer till then seem captured that much earlier, and
    // an early capture time is taken at once (below): the anchors of a recording jumped by it.
    // Too small an age only makes an arrival look late, which the estimate rides out.
    double reportedLatencyMs(const pa_timing_info* timing) {
        if (!timing) return 0;
        if (reports == 0 || timing->timestamp.tv_sec != lastReport.tv_sec ||
            timing->timestamp.tv_usec != lastReport.tv_usec) {
            lastReport = timing->timestamp;
            reportedMs[reports++ % reportedMs.size()] =
                double(timing->source_usec + timing->transport_usec) / 1000.0;
        }
        const auto last = reportedMs.begin() + std::ptrdiff_t(std::min(reports, reportedMs.size()));
        return *std::min_element(reportedMs.begin(), last);
    }

    // A buffer was captured no later than its arrival says, and not before the previous buffer
    // ended. Servers hand several buffers over at once now and then (pipewire-pulse does under
    // load), so an arrival may be late but never early: an early one moves the estimate back at
    // once, a late one moves it on by at most 1 % of the buffer's length, unless it is so late that
    // the stream must have lost frames.
    double captureTime(double arrivedMs, size_t frames) {
        const double lengthMs = double(frames) * 1000.0 / PulseFormat::sampleRate;
        double at = arrivedMs;
        if (nextMs && arrivedMs > *nextMs && arrivedMs - *nextMs < 500)
            at = *nextMs + std::min(arrivedMs - *nextMs, lengthMs * 0.01);
        nextMs = at + lengthMs;
        return at;
    }
    std::string device;

    void onEnded() {
        if (ready && onEnd) onEnd();
    }
};

namespace {

void recordReadable(pa_stream* stream, size_t, void* userdata) {
    auto* impl = static_cast<PulseRecordStream::Impl*>(userdata);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
        // The age of the first frame waiting: what still waits on our side (this chunk included),
        // plus the source's own latency and the transport as the server's recent reports give them.
        const size_t waiting = pa_stream_readable_size(stream);
        const pa_timing_info* timing = impl->onTimedData ? pa_stream_get_timing_info(stream) : nullptr;
        if (pa_stream_peek(stream, &data, &bytes) < 0) return;
        if (bytes == 0) return;
        const size_t frames = bytes / PulseFormat::bytesPerFrame;
        // A hole (no data) is skipped: the mix treats missing frames as silence.
        if (data && impl->onData) impl->onData(static_cast<const float*>(data), frames);
        if (data && impl->onTimedData) {
            const uint64_t now = HostClock::nowTicks();
            double ageMs = double(waiting / PulseFormat::bytesPerFrame) * 1000.0 / PulseFormat::sampleRate;
            ageMs += impl->reportedLatencyMs(timing);
            const double capturedMs = impl->captureTime(HostClock::milliseconds(now) - ageMs, frames);
            impl->onTimedData(static_cast<const float*>(data), frames, HostClock::ticks(capturedMs));
        } else if (!data && impl->onTimedData && impl->nextMs) {
            *impl->nextMs += double(frames) * 1000.0 / PulseFormat::sampleRate; // a hole is time too
        }
        pa_stream_drop(stream);
    }
}

} // namespace

PulseRecordStream::PulseRecordStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PulseRecordStream::~PulseRecordStream() {
    close();
}

void PulseRecordStream::close() {
    impl_->close();
}

const std::string& PulseRecordStream::deviceName() const {
    return impl_->device;
}

std::unique_ptr<PulseRecordStream> PulseRecordStream::open(const std::shared_ptr<PulseContext>& context,
                                                           const Options& options, DataHandler onData,
                                                           EndHandler onEnd) {
    auto impl = std::make_unique<Impl>();
    impl->onData = std::move(onData);
    impl->onEnd = std::move(onEnd);
    return open(context, options, std::move(impl));
}

std::unique_ptr<PulseRecordStream> PulseRecordStream::openTimed(const std::shared_ptr<PulseContext>& context,
                                                                const Options& options,
                                                                TimedDataHandler onData, EndHandler onEnd) {
    auto impl = std::make_unique<Impl>();
    impl->onTimedData = std::move(onData);
    impl->onEnd = std::move(onEnd);
    return open(context, options, std::move(impl));
}

std::unique_ptr<PulseRecordStream> PulseRecordStream::open(const std::shared_ptr<PulseContext>& context,
                                                           const Options& options,
                                                           std::unique_ptr<Impl> impl) {
    if (!context || !context->isConnected()) return nullptr;
    impl->context = context;
    auto& ctx = context->impl();
    if (ctx.inLoopThread()) return nullptr;

    pa_threaded_mainloop_lock(ctx.loop);
    bool ok = impl->makeStream(options.name);
    if (ok && options.monitorSinkInput)
        ok = pa_stream_set_monitor_stream(impl->stream, *options.monitorSinkInput) == 0;
    if (ok) {
        pa_stream_set_state_callback(impl->stream, streamStateChanged<Impl>, impl.get());
        pa_stream_set_read_callback(impl->stream, recordReadable, impl.get());
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(options.fragmentFrames * PulseFormat::bytesPerFrame);
        auto flags = PA_STREAM_ADJUST_LATENCY;
        if (impl->onTimedData)
            flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_AUTO_TIMING_UPDATE |
                                                   PA_STREAM_INTERPOLATE_TIMING);
        // A per-input monitor belongs to that input's sink; it must not wander with the defaults.
        if (options.monitorSinkInput) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
        ok = pa_stream_connect_record(impl->stream, options.device.empty() ? nullptr : options.device.c_str(),
                                      &attr, flags) == 0 &&
             impl->waitReady(options.timeout);
        if (ok) {
            const char* name = pa_stream_get_device_name(impl->stream);
            impl->device = name ? name : "";
        }
    }
    pa_threaded_mainloop_unlock(ctx.loop);
    if (!ok) {
        impl->close();
        return nullptr;
    }
    return std::unique_ptr<PulseRecordStream>(new PulseRecordStream(std::move(impl)));
}

struct PulsePlaybackStream::Impl : StreamCore {
    PullHandler onPull;
    void onEnded() {}
};

namespace {

void playbackWritable(pa_stream* stream, size_t requested, void* userdata) {
    auto* impl = static_cast<PulsePlaybackStream::Impl*>(userdata);
    while (requested >= PulseFormat::bytesPerFrame) {
        void* data = nullptr;
        size_t bytes = requested;
        if (pa_stream_begin_write(stream, &data, &bytes) < 0 || !data) return;
        size_t frames = bytes / PulseFormat::bytesPerFrame;
        if (frames == 0) {
            pa_stream_cancel_write(stream);
            return;
        }
        impl->onPull(static_cast<float*>(data), frames);
        if (pa_stream_write(stream, data, frames * PulseFormat::bytesPerFrame, nullptr, 0, PA_SEEK_RELATIVE) <
            0)
            return;
        requested -= std::min(requested, frames * PulseFormat::bytesPerFrame);
    }
}

} // namespace

PulsePlaybackStream::PulsePlaybackStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PulsePlaybackStream::~PulsePlaybackStream() {
    close();
}

void PulsePlaybackStream::close() {
    impl_->close();
}

std::optional<uint64_t> PulsePlaybackStream::latencyTicksInHandler() const {
    pa_usec_t latency = 0;
    int negative = 0;
    if (!impl_->stream || pa_stream_get_latency(impl_->stream, &latency, &negative) != 0) return std::nullopt;
    return negative ? 0 : uint64_t(latency) * 1000;
}

uint32_t PulsePlaybackStream::sinkInputIndex() const {
    if (!impl_->stream) return PA_INVALID_INDEX;
    PulseLock lock(impl_->impl().loop);
    return pa_stream_get_index(impl_->stream);
}

std::unique_ptr<PulsePlaybackStream> PulsePlaybackStream::open(const std::shared_ptr<PulseContext>& context,
                                                               const Options& options, PullHandler onPull) {
    if (!context || !context->isConnected() || !onPull) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->context = context;
    impl->onPull = std::move(onPull);
    auto& ctx = context->impl();
    if (ctx.inLoopThread()) return nullptr;

    pa_threaded_mainloop_lock(ctx.loop);
    bool ok = impl->makeStream(options.name);
    if (ok) {
        pa_stream_set_state_callback(impl->stream, streamStateChanged<Impl>, impl.get());
        pa_stream_set_write_callback(impl->stream, playbackWritable, impl.get());
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(options.latencyFrames * PulseFormat::bytesPerFrame);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(-1);
        auto flags = PA_STREAM_ADJUST_LATENCY;
        if (options.timed)
            flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_AUTO_TIMING_UPDATE |
                                                   PA_STREAM_INTERPOLATE_TIMING);
        ok = pa_stream_connect_playback(impl->stream,
                                        options.device.empty() ? nullptr : options.device.c_str(), &attr,
                                        flags, nullptr, nullptr) == 0 &&
             impl->waitReady(options.timeout);
    }
    pa_threaded_mainloop_unlock(ctx.loop);
    if (!ok) {
        impl->close();
        return nullptr;
    }
    return std::unique_ptr<PulsePlaybackStream>(new PulsePlaybackStream(std::move(impl)));
}

} // namespace loftsound
