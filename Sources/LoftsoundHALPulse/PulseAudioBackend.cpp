#include "LoftsoundHALPulse/PulseAudioBackend.h"

#include "LoftsoundHALPulse/PulseContext.h"
#include "LoftsoundHALPulse/PulseNames.h"
#include "LoftsoundHALPulse/PulseStream.h"
#include "LoftsoundHALPulse/PulseTap.h"
#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundPlatform/Log.h"
#include "LoftsoundPlatform/RealtimeThread.h"
#include "LoftsoundPlatform/SerialQueue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace loftsound {

namespace {

bool isOurs(const std::string& name) {
    return name == PulseNames::speakerSink || name == PulseNames::micSource ||
           name == PulseNames::micFeedSink || name.rfind(PulseNames::muteSinkPrefix, 0) == 0;
}

// No device: empty, or a name that stands for one ("@DEFAULT_SINK@") rather than naming it.
bool isPlaceholder(const std::string& name) {
    return name.empty() || name[0] == '@';
}

UInt32 transportType(const PulseDevice& device) {
    if (device.bus == "usb") return kAudioDeviceTransportTypeUSB;
    if (device.bus == "bluetooth") return kAudioDeviceTransportTypeBluetooth;
    if (device.bus == "pci" || device.bus == "isa" || device.bus == "platform")
        return kAudioDeviceTransportTypeBuiltIn;
    if (device.deviceClass == "abstract" || device.bus.empty()) return kAudioDeviceTransportTypeVirtual;
    return kAudioDeviceTransportTypeUnknown;
}

// What a sink and a source show alike; the caller adds the channels on its side.
BackendDevice backendDevice(const PulseDevice& pulse, const char* uidPrefix) {
    BackendDevice device;
    device.uid = uidPrefix + pulse.name;
    device.name = pulse.description.empty() ? pulse.name : pulse.description;
    device.transportType = transportType(pulse);
    device.sampleRate = pulse.sampleRate;
    return device;
}

} // namespace

struct Dirty {
    std::atomic<bool> server{true};
    std::atomic<bool> devices{true};
    std::atomic<bool> inputs{true};
    void all() { server = devices = inputs = true; }
};

struct PulseAudioBackend::Impl : std::enable_shared_from_this<Impl> {
    Options options;
    std::mutex connectLock; // serialises connection attempts (they may take the whole deadline)
    std::mutex lock;        // guards everything below
    std::shared_ptr<PulseContext> context;
    uint64_t eventToken = 0;
    bool attempted = false;
    std::atomic<bool> reportedMissing{false};
    std::chrono::steady_clock::time_point lastAttempt;
    std::optional<PulseServerInfo> server;
    std::optional<PulseServerInfo> announced; // the defaults the change handler last heard of
    ChangeHandler handler;
    // The hardware layer asks often (every property of every device); answers are kept until the
    // server announces a change. The flags are set on the server's thread as events arrive, and
    // cleared before a query, so a change during a query makes the next call ask again.
    std::shared_ptr<Dirty> dirty = std::make_shared<Dirty>();
    std::vector<PulseDevice> sinks, sources;
    std::vector<PulseSinkInput> inputs;
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("loftsound.pulse-events");

    // A tap's input runs on a clock of our own; a device's is the server's record stream itself.
    struct Stream {
        std::shared_ptr<PulseTap> tap;
        std::shared_ptr<PulseRecordStream> direct;
    };
    std::map<uint64_t, std::shared_ptr<PulseTap>> taps;
    std::map<uint64_t, Stream> streams;
    uint64_t nextHandle = 1;

    // Those waiting for a connection, and the thread that tries for them while none answers.
    std::map<uint64_t, ConnectionHandler> connectionHandlers;
    std::thread watcher;
    std::condition_variable watch;
    bool stopping = false;

    // On the event queue: hands a new connection to whoever waits for one.
    void announce(const std::shared_ptr<PulseContext>& fresh) {
        std::map<uint64_t, ConnectionHandler> handlers;
        {
            std::lock_guard guard(lock);
            if (context != fresh) return; // already replaced
            handlers = connectionHandlers;
        }
        for (auto& [token, handler] : handlers) {
            {
                std::lock_guard guard(lock);
                if (!connectionHandlers.count(token)) continue; // removed meanwhile
            }
            handler(fresh);
        }
    }

    // Tries to connect every retry interval while somebody waits and no server answers; woken when
    // a connection ends or the last handler goes.
    void watchForServer() {
        std::unique_lock guard(lock);
        while (!stopping) {
            bool wanted = !connectionHandlers.empty() && !(context && context->isConnected());
            if (wanted) {
                guard.unlock();
                ensure();
                guard.lock();
                watch.wait_for(guard, std::max(options.retryInterval, std::chrono::milliseconds(50)));
            } else {
                watch.wait(guard);
            }
        }
    }

    std::shared_ptr<PulseContext> ensure() {
        {
            std::lock_guard guard(lock);
            if (context && context->isConnected()) return context;
        }
        std::lock_guard connecting(connectLock);
        std::shared_ptr<PulseContext> stale;
        {
            std::lock_guard guard(lock);
            if (context && context->isConnected()) return context;
            if (context) {
                context->removeEventHandler(eventToken);
                stale = std::move(context);
                server.reset();
            }
            auto now = std::chrono::steady_clock::now();
            if (attempted && now - lastAttempt < options.retryInterval) return nullptr;
            attempted = true;
            lastAttempt = now;
        }
        PulseContext::Options connectOptions;
        connectOptions.connectTimeout = options.connectTimeout;
        auto fresh = PulseContext::connect(connectOptions);
        if (!fresh) {
            if (!reportedMissing.exchange(true))
                Log::info(
                    "PulseAudio: no sound server answered; system devices and process taps are unavailable");
            return nullptr;
        }
        if (reportedMissing.exchange(false)) Log::info("PulseAudio: connected to the sound server");
        // Streams a run that died left on its private sinks go back first.
        PulseTap::restoreMutedInputs(fresh, options.muteRecordPath);
        auto info = fresh->serverInfo();
        std::weak_ptr<Impl> weak = weak_from_this();
        std::weak_ptr<SerialQueue> weakQueue = queue;
        auto flags = dirty;
        flags->all();
        uint64_t token = fresh->addEventHandler([weak, weakQueue, flags](const PulseEvent& event) {
            using F = PulseEvent::Facility;
            if (event.facility == F::server) flags->server = true;
            if (event.facility == F::sink || event.facility == F::source) flags->devices = true;
            if (event.facility == F::sinkInput || event.facility == F::client) flags->inputs = true;
            if (event.facility == F::connection) flags->all();
            // On the server's thread: hop to our queue, where queries may block.
            if (auto q = weakQueue.lock())
                q->async([weak, event] {
                    if (auto self = weak.lock()) self->changed(event);
                });
        });
        {
            std::lock_guard guard(lock);
            context = fresh;
            eventToken = token;
            server = announced = info;
        }
        queue->async([weak, fresh] {
            if (auto self = weak.lock()) self->announce(fresh);
        });
        return fresh;
    }

    void notify(Change change) {
        ChangeHandler copy;
        {
            std::lock_guard guard(lock);
            copy = handler;
        }
        if (copy) copy(change);
    }

    // On the event queue.
    void changed(const PulseEvent& event) {
        using F = PulseEvent::Facility;
        using K = PulseEvent::Kind;
        std::shared_ptr<PulseContext> current;
        {
            std::lock_guard guard(lock);
            current = context;
        }
        switch (event.facility) {
        case F::server: {
            if (!current) return;
            auto info = serverInfo();
            if (!info) return;
            // Compared with what was last announced: a caller may have refreshed the cache already.
            std::optional<PulseServerInfo> before;
            {
                std::lock_guard guard(lock);
                before = announced;
                announced = info;
            }
            if (!before || before->defaultSinkName != info->defaultSinkName) notify(Change::defaultOutput);
            if (!before || before->defaultSourceName != info->defaultSourceName) notify(Change::defaultInput);
            break;
        }
        case F::sink:
        case F::source:
            if (event.kind != K::changed) notify(Change::devices);
            break;
        case F::sinkInput:
            notify(Change::processes);
            break;
        case F::connection: {
            // Taken so the watcher is either still to look at the connection or waiting.
            std::lock_guard guard(lock);
        }
            watch.notify_all(); // the watcher tries again for those who wait
            notify(Change::devices);
            notify(Change::defaultOutput);
            notify(Change::defaultInput);
            notify(Change::processes);
            break;
        case F::client:
            break;
        }
    }

    std::optional<PulseServerInfo> serverInfo() {
        auto current = ensure();
        if (!current) return std::nullopt;
        if (dirty->server.exchange(false)) {
            auto info = current->serverInfo();
            if (!info) dirty->server = true;
            std::lock_guard guard(lock);
            if (info) server = info;
        }
        std::lock_guard guard(lock);
        return server;
    }

    // The server's sinks and sources, asked again only after a change.
    std::pair<std::vector<PulseDevice>, std::vector<PulseDevice>> devices() {
        auto current = ensure();
        if (!current) return {};
        if (dirty->devices.exchange(false)) {
            auto freshSinks = current->sinks();
            auto freshSources = current->sources();
            if (!current->isConnected()) dirty->devices = true;
            std::lock_guard guard(lock);
            sinks = std::move(freshSinks);
            sources = std::move(freshSources);
        }
        std::lock_guard guard(lock);
        return {sinks, sources};
    }

    std::vector<PulseSinkInput> sinkInputs() {
        auto current = ensure();
        if (!current) return {};
        if (dirty->inputs.exchange(false)) {
            auto fresh = current->sinkInputs();
            if (!current->isConnected()) dirty->inputs = true;
            std::lock_guard guard(lock);
            inputs = std::move(fresh);
        }
        std::lock_guard guard(lock);
        return inputs;
    }

    OSStatus startClock(const std::shared_ptr<PulseTap>& tap, UInt32 bufferFrames,
                        BackendInputCallback callback, uint64_t& outStream) {
        double periodMs = static_cast<double>(bufferFrames) * 1000.0 / PulseFormat::sampleRate;
        uint64_t periodTicks = HostClock::ticks(periodMs);
        bool started =
            tap->startClock(bufferFrames, [callback, periodTicks](const float* frames, size_t count) {
                // The buffer ends now; its first frame was heard one buffer earlier.
                uint64_t now = HostClock::nowTicks();
                callback(frames, static_cast<UInt32>(count), PulseFormat::channels,
                         now > periodTicks ? now - periodTicks : 0);
            });
        if (!started) return kAudioHardwareIllegalOperationError;
        std::lock_guard guard(lock);
        outStream = nextHandle++;
        streams[outStream] = {tap, nullptr};
        return kAudioHardwareNoError;
    }
};

PulseAudioBackend::PulseAudioBackend() : PulseAudioBackend(Options{}) {}

PulseAudioBackend::PulseAudioBackend(Options options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
}

PulseAudioBackend::~PulseAudioBackend() {
    std::map<uint64_t, Impl::Stream> streams;
    std::map<uint64_t, std::shared_ptr<PulseTap>> taps;
    std::shared_ptr<PulseContext> context;
    {
        std::lock_guard guard(impl_->lock);
        streams.swap(impl_->streams);
        taps.swap(impl_->taps);
        context = impl_->context;
        impl_->handler = nullptr;
    }
    for (auto& [handle, stream] : streams) {
        if (stream.tap) stream.tap->stopClock();
        if (stream.direct) stream.direct->close();
    }
    for (auto& [handle, tap] : taps)
        tap->stop();
    if (context) context->removeEventHandler(impl_->eventToken);
    {
        std::lock_guard guard(impl_->lock);
        impl_->stopping = true;
        impl_->connectionHandlers.clear();
    }
    impl_->watch.notify_all();
    if (impl_->watcher.joinable()) impl_->watcher.join();
    impl_->queue->stop();
}

bool PulseAudioBackend::isAvailable() {
    return impl_->ensure() != nullptr;
}

std::shared_ptr<PulseContext> PulseAudioBackend::context() {
    return impl_->ensure();
}

void PulseAudioBackend::setChangeHandler(ChangeHandler handler) {
    std::lock_guard guard(impl_->lock);
    impl_->handler = std::move(handler);
}

uint64_t PulseAudioBackend::addConnectionHandler(ConnectionHandler handler) {
    uint64_t token;
    std::shared_ptr<PulseContext> current;
    {
        std::lock_guard guard(impl_->lock);
        token = impl_->nextHandle++;
        impl_->connectionHandlers.emplace(token, std::move(handler));
        if (!impl_->watcher.joinable())
            impl_->watcher = std::thread([impl = impl_.get()] {
                setCurrentThreadName("loftsound.pulse-watch");
                impl->watchForServer();
            });
        if (impl_->context && impl_->context->isConnected()) current = impl_->context;
    }
    impl_->watch.notify_all();
    if (current) {
        // The connection that is already there, told like a new one (on the event queue).
        std::weak_ptr<Impl> weak = impl_;
        impl_->queue->async([weak, current, token] {
            auto self = weak.lock();
            if (!self) return;
            ConnectionHandler handler;
            {
                std::lock_guard guard(self->lock);
                auto it = self->connectionHandlers.find(token);
                if (it == self->connectionHandlers.end() || self->context != current) return;
                handler = it->second;
            }
            handler(current);
        });
    }
    return token;
}

void PulseAudioBackend::removeConnectionHandler(uint64_t token) {
    {
        std::lock_guard guard(impl_->lock);
        impl_->connectionHandlers.erase(token);
    }
    impl_->watch.notify_all();
    // A call in flight on the event queue ends before we return.
    if (!impl_->queue->isCurrent()) impl_->queue->sync([] {});
}

std::vector<BackendDevice> PulseAudioBackend::devices() {
    auto [sinks, sources] = impl_->devices();
    std::vector<BackendDevice> out;
    for (auto& sink : sinks) {
        if (isOurs(sink.name)) continue;
        BackendDevice device = backendDevice(sink, PulseNames::sinkUIDPrefix);
        device.outputChannels = sink.channels;
        out.push_back(std::move(device));
    }
    for (auto& source : sources) {
        if (source.monitorOfSink || isOurs(source.name)) continue;
        BackendDevice device = backendDevice(source, PulseNames::sourceUIDPrefix);
        device.inputChannels = source.channels;
        // Our streams take every source at the engine's rate (the server resamples), and their
        // buffers' host times already hold the source's latency: nothing is left to add.
        device.sampleRate = PulseFormat::sampleRate;
        out.push_back(std::move(device));
    }
    return out;
}

std::optional<std::string> PulseAudioBackend::defaultOutputUID() {
    auto info = impl_->serverInfo();
    // pipewire-pulse names the default "@DEFAULT_SINK@" until its session manager chose one.
    if (!info || isPlaceholder(info->defaultSinkName)) return std::nullopt;
    // Our own null sink is the plug-in speaker as far as everybody else is concerned.
    if (info->defaultSinkName == PulseNames::speakerSink) return std::string(PulseNames::speakerUID);
    if (isOurs(info->defaultSinkName)) return std::nullopt;
    return PulseNames::sinkUIDPrefix + info->defaultSinkName;
}

std::optional<std::string> PulseAudioBackend::defaultInputUID() {
    auto info = impl_->serverInfo();
    if (!info || isPlaceholder(info->defaultSourceName)) return std::nullopt;
    if (info->defaultSourceName == PulseNames::micSource) return std::string(PulseNames::micUID);
    if (isOurs(info->defaultSourceName)) return std::nullopt;
    return PulseNames::sourceUIDPrefix + info->defaultSourceName;
}

std::vector<BackendProcess> PulseAudioBackend::processes() {
    std::vector<BackendProcess> out;
    for (auto& input : impl_->sinkInputs()) {
        if (input.pid <= 0) continue; // a stream whose process we cannot name cannot be chosen
        auto found =
            std::find_if(out.begin(), out.end(), [&](const BackendProcess& p) { return p.pid == input.pid; });
        if (found == out.end()) {
            BackendProcess process;
            process.pid = input.pid;
            // The binary name is the app's identity, shared with the window list.
            if (!input.binary.empty())
                process.bundleID = input.binary;
            else if (!input.applicationName.empty())
                process.bundleID = input.applicationName;
            out.push_back(std::move(process));
            found = std::prev(out.end());
        }
        found->isRunningOutput = found->isRunningOutput || !input.corked;
    }
    return out;
}

OSStatus PulseAudioBackend::createTap(const BackendTapDescription& description, uint64_t& outTap) {
    auto context = impl_->ensure();
    if (!context) return kAudioHardwareNotRunningError;
    PulseTap::Options options;
    options.muteRecordPath = impl_->options.muteRecordPath;
    if (description.exclusive) {
        // Everything but the listed processes: the default sink's monitor. Our own process plays
        // nothing into the default sink, so leaving it out needs no more.
        options.kind = PulseTap::Kind::wholeMachine;
    } else {
        if (description.pids.empty()) return kAudioHardwareIllegalOperationError;
        options.kind = PulseTap::Kind::apps;
        options.pids = description.pids;
        options.muted = description.muteBehavior != TapMuteBehavior::unmuted;
    }
    auto tap = PulseTap::start(context, options);
    if (!tap) return kAudioHardwareUnspecifiedError;
    std::lock_guard guard(impl_->lock);
    outTap = impl_->nextHandle++;
    impl_->taps[outTap] = tap;
    return kAudioHardwareNoError;
}

void PulseAudioBackend::destroyTap(uint64_t tap) {
    std::shared_ptr<PulseTap> found;
    {
        std::lock_guard guard(impl_->lock);
        auto it = impl_->taps.find(tap);
        if (it == impl_->taps.end()) return;
        found = it->second;
        impl_->taps.erase(it);
        for (auto stream = impl_->streams.begin(); stream != impl_->streams.end();)
            stream = stream->second.tap == found ? impl_->streams.erase(stream) : std::next(stream);
    }
    found->stop();
}

OSStatus PulseAudioBackend::startInput(const BackendSource& source, UInt32 bufferFrames,
                                       BackendInputCallback callback, uint64_t& outStream) {
    if (!callback || bufferFrames == 0) return kAudioHardwareIllegalOperationError;
    if (source.tap) {
        std::shared_ptr<PulseTap> tap;
        {
            std::lock_guard guard(impl_->lock);
            auto it = impl_->taps.find(source.tap);
            if (it == impl_->taps.end()) return kAudioHardwareBadObjectError;
            tap = it->second;
        }
        return impl_->startClock(tap, bufferFrames, std::move(callback), outStream);
    }
    auto context = impl_->ensure();
    if (!context) return kAudioHardwareNotRunningError;
    std::string prefix = PulseNames::sourceUIDPrefix;
    std::string name;
    if (source.deviceUID.rfind(prefix, 0) == 0)
        name = source.deviceUID.substr(prefix.size());
    else if (source.deviceUID == PulseNames::micUID)
        name = PulseNames::micSource;
    else
        return kAudioHardwareBadDeviceError;
    // Delivered as the server hands the frames over, each buffer stamped with its capture time (now
    // minus the stream's reported latency), so a recording can be tied to the host clock.
    PulseRecordStream::Options options;
    options.name = "Loftsound input";
    options.device = name;
    options.fragmentFrames = bufferFrames;
    std::shared_ptr<PulseRecordStream> stream = PulseRecordStream::openTimed(
        context, options,
        [callback = std::move(callback)](const float* frames, size_t count, uint64_t hostTime) {
            callback(frames, static_cast<UInt32>(count), PulseFormat::channels, hostTime);
        });
    if (!stream) return kAudioHardwareBadDeviceError;
    std::lock_guard guard(impl_->lock);
    outStream = impl_->nextHandle++;
    impl_->streams[outStream] = {nullptr, stream};
    return kAudioHardwareNoError;
}

void PulseAudioBackend::stopInput(uint64_t stream) {
    Impl::Stream found;
    {
        std::lock_guard guard(impl_->lock);
        auto it = impl_->streams.find(stream);
        if (it == impl_->streams.end()) return;
        found = it->second;
        impl_->streams.erase(it);
    }
    if (found.tap) found.tap->stopClock();
    if (found.direct) found.direct->close();
}

} // namespace loftsound
