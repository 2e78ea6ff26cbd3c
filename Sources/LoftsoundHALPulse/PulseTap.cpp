/*
 * Captures the sound of chosen apps, the default sink or one device and gathers it into float
 * buffers. Capture streams write into per-slot rings on the PulseAudio loop thread, and read()
 * draws from the active rings, either for a direct caller or for the clock thread. Server events
 * just schedule a reconcile, which compares the server's lists with the tracked streams on a
 * serial queue and opens or closes captures. Muted apps are also moved to a private null sink,
 * noted on disk so that restoreMutedInputs() can undo it in a later run. stop() ends the clock,
 * then the events, then the queue's work.
 */
#include "LoftsoundHALPulse/PulseTap.h"

#include "LoftsoundHALPulse/FrameRing.h"
#include "LoftsoundHALPulse/PulseContext.h"
#include "LoftsoundHALPulse/PulseMuteRecord.h"
#include "LoftsoundHALPulse/PulseNames.h"
#include "LoftsoundHALPulse/PulseStream.h"
#include "LoftsoundPlatform/Log.h"
#include "LoftsoundPlatform/RealtimeThread.h"
#include "LoftsoundPlatform/SerialQueue.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace loftsound {

namespace {
// Each stream's ring holds a quarter second; FrameRing::pull absorbs the server's fragment bursts,
// clock drift and the burst a sleeping sink sends when it wakes.
constexpr size_t ringFrames = 12000;
constexpr const char* muteSinkPrefix = PulseNames::muteSinkPrefix;

// One capture's place in the output. The queue opens and shuts the active gate while read() may
// run on another thread; the slots live as long as the tap, so a reader never loses one under its
// feet.
struct Slot {
    std::atomic<bool> active{false};
    FrameRing ring{ringFrames};
};

// What the queue knows of one open capture. The ended flag is shared with the stream's end
// handler, which is made before this struct is moved into the map and so could not point into it.
struct Tracked {
    uint32_t sink = 0;
    size_t slot = 0;
    std::unique_ptr<PulseRecordStream> stream;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

std::atomic<uint32_t> muteSinkCounter{0};

// The private sinks of this process's live taps: a restore (another backend in this process, or a
// reconnection) must not take their streams away.
std::mutex liveMuteSinksLock;
std::set<std::string> liveMuteSinks;

bool isLiveHere(const std::string& name) {
    std::lock_guard guard(liveMuteSinksLock);
    return liveMuteSinks.count(name) > 0;
}

// Waits (bounded) until the streams show on the sinks they were moved to, or are gone. PulseAudio
// has moved them when it answers; with PipeWire the session manager relinks them a moment later,
// and unloading the sink they are leaving before that would send them to the default sink instead.
void waitForMoves(PulseContext& context, const std::map<uint32_t, std::string>& targets) {
    if (targets.empty()) return;
    // Targets are names but a stream reports its sink by index, so the names are translated once
    // before waiting.
    std::map<std::string, uint32_t> indices;
    for (auto& sink : context.sinks())
        indices[sink.name] = sink.index;
    context.waitForChange(
        [&] {
            auto inputs = context.sinkInputs();
            return std::all_of(targets.begin(), targets.end(), [&](const auto& target) {
                auto input = std::find_if(inputs.begin(), inputs.end(),
                                          [&](const PulseSinkInput& i) { return i.index == target.first; });
                auto sink = indices.find(target.second);
                // A stream that has gone, or a target sink that is not listed, counts as settled;
                // waiting for either would just use up the two seconds.
                return input == inputs.end() || sink == indices.end() || input->sink == sink->second;
            });
        },
        std::chrono::seconds(2));
}
} // namespace

// The tap's state. Captures and moves change only on the queue, so they need no lock; the atomics
// are what other threads look at.
struct PulseTap::Impl {
    std::shared_ptr<PulseContext> context;
    Options options;
    std::unique_ptr<Slot[]> slots{new Slot[maxStreams]};
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("loftsound.pulse-tap");
    uint64_t eventToken = 0;
    std::atomic<bool> reconcilePending{false};
    std::atomic<bool> stopped{false};
    // Mirrors inputs.size(), so streamCount() can answer from another thread without touching the
    // map.
    std::atomic<size_t> streams{0};

    // Queue-only state.
    std::map<uint32_t, Tracked> inputs; // per playback stream (app taps) or one entry (whole machine)
    std::string machineSink;
    std::string muteSink;
    uint32_t muteSinkIndex = UINT32_MAX;
    uint32_t muteModule = UINT32_MAX;
    std::map<uint32_t, std::string> moved; // stream -> the sink it came from
    std::unique_ptr<PulseMuteRecord> record;
    bool warnedFull = false;

    // Clock.
    std::thread clock;
    std::atomic<bool> clockRunning{false};

    // A slot is free when no tracked stream holds it and its gate is shut. None is returned once
    // maxStreams captures are open.
    std::optional<size_t> takeSlot() {
        for (size_t i = 0; i < maxStreams; ++i) {
            bool used = false;
            for (auto& [index, tracked] : inputs)
                used = used || tracked.slot == i;
            if (!used && !slots[i].active) return i;
        }
        return std::nullopt;
    }

    // Opens one capture and enters it under key, which must not be in use, since emplace leaves an
    // existing entry as it is. On false nothing was entered, so a later pass can try again.
    bool track(uint32_t key, uint32_t sink, const std::string& source, std::optional<uint32_t> monitorInput) {
        auto slot = takeSlot();
        if (!slot) {
            if (!warnedFull) Log::error("tap: too many streams to capture; the rest are left out");
            warnedFull = true;
            return false;
        }
        Slot* target = &slots[*slot];
        // Emptied before the stream opens, so frames of the slot's previous stream are not heard
        // and early frames of the new one are kept.
        target->ring.clear();
        Tracked tracked;
        tracked.sink = sink;
        tracked.slot = *slot;
        PulseRecordStream::Options streamOptions;
        streamOptions.name = "Loftsound Process Tap";
        streamOptions.device = source;
        streamOptions.monitorSinkInput = monitorInput;
        auto ended = tracked.ended;
        tracked.stream = PulseRecordStream::open(
            context, streamOptions,
            [target](const float* frames, size_t count) { target->ring.write(frames, count); },
            [this, ended] {
                // On the main loop thread: note it and let the queue re-open what still exists.
                ended->store(true);
                // The flag is set first, so the pass queued here finds it and replaces the stream.
                scheduleReconcile();
            });
        if (!tracked.stream) return false;
        // The gate opens only after the stream did, so a failed open leaves the slot free.
        target->active = true;
        inputs.emplace(key, std::move(tracked));
        streams = inputs.size();
        return true;
    }

    // Closes one capture and frees its slot. The iterator is dead afterwards, so a loop must fetch
    // the next one beforehand.
    void untrack(std::map<uint32_t, Tracked>::iterator it) {
        it->second.stream.reset(); // closes: no more writes into the slot
        slots[it->second.slot].active = false;
        inputs.erase(it);
        streams = inputs.size();
    }

    // Merges bursts: if ten events arrive before the queue gets to run, the first queues a pass
    // and the other nine find the flag set and return.
    void scheduleReconcile() {
        if (stopped || reconcilePending.exchange(true)) return;
        queue->async([this] {
            // Cleared before the pass, not after, so a change that arrives while the lists are
            // being read queues another pass instead of being lost.
            reconcilePending = false;
            reconcile();
        });
    }

    void reconcile() {
        // Checked again here because a pass queued before stop() may run after it, and would
        // reopen captures or mute streams anew.
        if (stopped) return;
        switch (options.kind) {
        case Kind::wholeMachine:
            reconcileMachine();
            break;
        case Kind::apps:
            reconcileApps();
            break;
        case Kind::device:
            reconcileDevice();
            break;
        }
    }

    // Follows the default sink by recording its monitor. Nothing happens while the sink is the
    // same and its stream has not ended; without an answer from the server the present capture is
    // kept.
    void reconcileMachine() {
        auto info = context->serverInfo();
        if (!info) return;
        auto current = inputs.begin();
        if (current != inputs.end() && info->defaultSinkName == machineSink && !current->second.ended->load())
            return;
        auto sink = context->sinkByName(info->defaultSinkName);
        if (!sink) return;
        // Open the new monitor before closing the old one, so a switch loses as little as possible.
        std::optional<std::map<uint32_t, Tracked>::iterator> old;
        if (current != inputs.end()) old = current;
        // Old and new captures are in the map together for a moment, so they need different keys:
        // 0 is followed by 1, then 2. For that moment they also take two slots.
        uint32_t key = current == inputs.end() ? 0 : current->first + 1;
        // On failure the old capture and machineSink stay as they were, so the next event tries
        // the switch again.
        if (!track(key, sink->index, sink->monitorSourceName, std::nullopt)) return;
        if (old) {
            untrack(*old);
            Log::info("tap: the whole machine now plays through " + Log::escape(info->defaultSinkName));
        }
        machineSink = info->defaultSinkName;
    }

    // Keeps one capture of options.device and replaces it once its stream has ended. The ended one
    // is closed first; if opening then fails, the map stays empty and the next event starts again
    // from key 0.
    void reconcileDevice() {
        if (!inputs.empty() && !inputs.begin()->second.ended->load()) return;
        uint32_t key = inputs.empty() ? 0 : inputs.begin()->first + 1;
        if (!inputs.empty()) untrack(inputs.begin());
        track(key, 0, options.device, std::nullopt);
    }

    // Brings the captures in line with the playback streams of the chosen processes: mute new
    // ones, reopen those whose sink changed, then drop what is gone. Muting comes first, so a new
    // stream is captured straight from the null sink.
    void reconcileApps() {
        std::map<uint32_t, PulseDevice> sinks;
        for (auto& sink : context->sinks())
            sinks[sink.index] = sink;
        // Empty lists from a lost connection do not mean that the apps stopped; going on would
        // close captures and drop the way back for moved streams.
        if (!context->isConnected()) return;
        auto list = context->sinkInputs();
        std::set<uint32_t> seen;
        for (auto& input : list) {
            if (std::find(options.pids.begin(), options.pids.end(), input.pid) == options.pids.end())
                continue;
            seen.insert(input.index);
            // A stream is moved once. If someone later puts it on another sink, moved still holds
            // it and it is left there.
            if (options.muted && input.sink != muteSinkIndex && !moved.count(input.index))
                muteInput(input, sinks);
            auto it = inputs.find(input.index);
            // A per-input monitor is tied to the sink it was opened on. If stream 42 was captured
            // on sink 1 and is now listed on sink 3, the capture is closed and opened again on the
            // monitor of sink 3.
            if (it != inputs.end() && (it->second.sink != input.sink || it->second.ended->load())) {
                untrack(it);
                it = inputs.end();
            }
            if (it != inputs.end()) continue;
            auto sink = sinks.find(input.sink);
            // The sinks were listed before the streams, so a sink made in between can be missing
            // here; its stream is left for a later pass.
            if (sink == sinks.end()) continue;
            track(input.index, input.sink, sink->second.monitorSourceName, input.index);
        }
        for (auto it = inputs.begin(); it != inputs.end();) {
            auto next = std::next(it);
            if (!seen.count(it->first)) untrack(it);
            it = next;
        }
        // Moved streams that no longer exist need no way back, so they leave both the map and the
        // file.
        for (auto it = moved.begin(); it != moved.end();) {
            if (seen.count(it->first)) {
                ++it;
                continue;
            }
            record->removeInput(muteSink, it->first);
            it = moved.erase(it);
        }
    }

    void muteInput(PulseSinkInput& input, const std::map<uint32_t, PulseDevice>& sinks) {
        auto from = sinks.find(input.sink);
        std::string original = from == sinks.end() ? "" : from->second.name;
        // Written before the move, so a crash in between still finds the way back.
        record->addInput(muteSink, input.index, original);
        if (context->moveSinkInput(input.index, muteSink)) {
            moved[input.index] = original;
            // The caller goes on with this same entry; with the new index it tracks the null
            // sink's monitor at once, not that of the sink just left.
            input.sink = muteSinkIndex;
        } else {
            // The stream stays audible and is captured where it is. It is not in moved, so the
            // next pass tries to mute it again.
            record->removeInput(muteSink, input.index);
        }
    }

    bool createMuteSink() {
        // The process id tells a later run whose sink this is, and the counter keeps several taps
        // of one process apart: process 4321 makes names ending in 4321_0, then 4321_1.
        muteSink = muteSinkPrefix + std::to_string(getpid()) + "_" + std::to_string(muteSinkCounter++);
        auto module = context->loadModule(
            "module-null-sink",
            "sink_name=" + muteSink +
                " rate=48000 channels=2 sink_properties='device.description=\"Loftsound muted "
                "apps\"'");
        if (!module) return false;
        {
            std::lock_guard guard(liveMuteSinksLock);
            liveMuteSinks.insert(muteSink);
        }
        // Set before the sink is looked up: if the lookup fails, start() calls stop(), and
        // restoreMoved() unloads the module only when it is known here.
        muteModule = *module;
        record->addSink(muteSink, muteModule);
        auto sink = context->sinkByName(muteSink);
        if (sink) muteSinkIndex = sink->index;
        return sink.has_value();
    }

    // Puts back the streams still on the null sink, then removes the sink. A stream goes to the
    // sink it came from or, if that has gone, to the default one; a stream moved elsewhere
    // meanwhile stays there. Without a mute module this does nothing, which also makes a second
    // call harmless.
    void restoreMoved() {
        if (muteModule == UINT32_MAX) return;
        if (context->isConnected()) {
            auto info = context->serverInfo();
            std::set<std::string> sinkNames;
            for (auto& sink : context->sinks())
                sinkNames.insert(sink.name);
            std::map<uint32_t, std::string> targets;
            for (auto& input : context->sinkInputs()) {
                auto it = moved.find(input.index);
                if (it == moved.end() || input.sink != muteSinkIndex) continue;
                std::string target = sinkNames.count(it->second) ? it->second
                                     : info                      ? info->defaultSinkName
                                                                 : "";
                if (!target.empty() && context->moveSinkInput(input.index, target))
                    targets[input.index] = target;
            }
            waitForMoves(*context, targets);
            context->unloadModule(muteModule);
        }
        record->removeSink(muteSink);
        {
            std::lock_guard guard(liveMuteSinksLock);
            liveMuteSinks.erase(muteSink);
        }
        moved.clear();
        muteModule = UINT32_MAX;
    }

    void stopOnQueue() {
        while (!inputs.empty())
            untrack(inputs.begin());
        restoreMoved();
    }
};

PulseTap::PulseTap() : impl_(std::make_unique<Impl>()) {}

PulseTap::~PulseTap() {
    stop();
}

// Runs the first pass on the queue and waits for it, so that failure can be reported to the
// caller. Events are subscribed to only after it succeeded.
std::shared_ptr<PulseTap> PulseTap::start(const std::shared_ptr<PulseContext>& context,
                                          const Options& options) {
    if (!context || !context->isConnected()) return nullptr;
    std::shared_ptr<PulseTap> tap(new PulseTap());
    Impl& impl = *tap->impl_;
    impl.context = context;
    impl.options = options;
    impl.record = std::make_unique<PulseMuteRecord>(options.muteRecordPath.empty() ? defaultMuteRecordPath()
                                                                                   : options.muteRecordPath);
    bool ok = impl.queue->syncResult([&] {
        if (options.kind == Kind::apps && options.muted && !impl.createMuteSink()) return false;
        impl.reconcile();
        // Apps may start playing later, so a tap on them may begin with no streams; the other
        // kinds must have their one capture now.
        return options.kind == Kind::apps || !impl.inputs.empty();
    });
    if (!ok) {
        tap->stop();
        return nullptr;
    }
    // The handler holds a plain reference to Impl, so stop(), which the destructor also calls, has
    // to remove it before the tap goes away.
    impl.eventToken = context->addEventHandler([&impl](const PulseEvent& event) {
        using F = PulseEvent::Facility;
        if (event.facility == F::sinkInput || event.facility == F::server || event.facility == F::sink ||
            event.facility == F::client)
            impl.scheduleReconcile();
    });
    // A stream that appeared between the first look and the subscription is picked up here.
    impl.scheduleReconcile();
    return tap;
}

// Fills count stereo frames. The buffer is zeroed first, so without active slots the result is
// silence.
void PulseTap::read(float* out, size_t count) {
    std::fill(out, out + count * FrameRing::channels, 0.0f);
    for (size_t i = 0; i < maxStreams; ++i) {
        Slot& slot = impl_->slots[i];
        // The acquire pairs with the store in track(), so a reader that sees the gate open also
        // sees the cleared ring.
        if (!slot.active.load(std::memory_order_acquire)) continue;
        slot.ring.pull(out, count, true);
    }
}

bool PulseTap::startClock(size_t bufferFrames, IOHandler handler) {
    // The exchange stands last because it claims the clock: a refusal for zero frames or a stopped
    // tap must not leave the flag set.
    if (bufferFrames == 0 || impl_->stopped || impl_->clockRunning.exchange(true)) return false;
    if (impl_->clock.joinable()) impl_->clock.join(); // a clock stopped earlier
    impl_->clock = std::thread([this, bufferFrames, handler = std::move(handler)] {
        setCurrentThreadName("loftsound.tap-clock");
        // With 480 frames the period is 480 * 1000 / 48000 = 10 ms, and the second argument below
        // becomes 2.5 ms.
        double periodMs = static_cast<double>(bufferFrames) * 1000.0 / PulseFormat::sampleRate;
        makeCurrentThreadRealtime(periodMs, periodMs / 4);
        std::vector<float> buffer(bufferFrames * FrameRing::channels);
        auto period = std::chrono::nanoseconds(static_cast<int64_t>(periodMs * 1e6));
        auto deadline = std::chrono::steady_clock::now();
        while (impl_->clockRunning.load(std::memory_order_relaxed)) {
            // Deadlines advance by a fixed step, not from each wake-up, so late wake-ups and the
            // handler's own time do not add up. A clock 30 ms behind with 10 ms buffers runs about
            // three of them without sleeping.
            deadline += period;
            auto now = std::chrono::steady_clock::now();
            if (deadline > now)
                std::this_thread::sleep_until(deadline);
            else if (now - deadline > std::chrono::milliseconds(200))
                deadline = now; // a long stall: start over rather than rush out a burst
            // Like a device whose server died, a tap whose server went away stops calling back, so
            // the capture watchdog sees it and makes a new one.
            if (!impl_->context->isConnected()) continue;
            read(buffer.data(), bufferFrames);
            handler(buffer.data(), bufferFrames);
        }
    });
    return true;
}

void PulseTap::stopClock() {
    impl_->clockRunning = false;
    if (!impl_->clock.joinable()) return;
    // When the handler itself stops the clock, a join would make the thread wait for its own end.
    if (impl_->clock.get_id() == std::this_thread::get_id())
        impl_->clock.detach(); // it ends after this call returns to its loop
    else
        impl_->clock.join();
}

// The clock goes first, so no handler call follows the teardown, except for one that is itself
// calling stop(). Then the flag turns away new passes, the event handler is removed, and the
// captures are closed on the queue.
void PulseTap::stop() {
    stopClock();
    if (impl_->stopped.exchange(true)) return;
    if (impl_->eventToken && impl_->context) impl_->context->removeEventHandler(impl_->eventToken);
    impl_->eventToken = 0;
    // On the queue itself the work is done directly, because a sync would wait for the very job it
    // is called from.
    if (impl_->queue->isCurrent())
        impl_->stopOnQueue();
    else
        impl_->queue->sync([this] { impl_->stopOnQueue(); });
    impl_->queue->stop();
}

size_t PulseTap::streamCount() const {
    return impl_->streams;
}

void PulseTap::settle() {
    if (impl_->stopped || impl_->queue->isCurrent()) return;
    // The first sync waits for passes already queued, the second for one that was queued while
    // those ran.
    impl_->queue->sync([] {});
    impl_->queue->sync([] {});
}

// Holds no process id, so a later run finds the same file:
// /run/user/1000/loftsound/muted-inputs.json, say. The variable counts only when it is an absolute
// path; otherwise the folder in /tmp carries the user id.
std::string PulseTap::defaultMuteRecordPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime && *runtime == '/' ? runtime : "/tmp/loftsound-" + std::to_string(getuid());
    return base + "/loftsound/muted-inputs.json";
}

// Goes by the null sinks the server lists, not by the file, so a sink missing from the record is
// cleared too. The record just tells where its streams came from.
void PulseTap::restoreMutedInputs(const std::shared_ptr<PulseContext>& context,
                                  const std::string& recordPath) {
    if (!context || !context->isConnected()) return;
    PulseMuteRecord record(recordPath.empty() ? defaultMuteRecordPath() : recordPath);
    auto recorded = record.load();
    auto info = context->serverInfo();
    auto sinks = context->sinks();
    std::map<uint32_t, std::string> names;
    for (auto& sink : sinks)
        names[sink.index] = sink.name;
    auto exists = [&](const std::string& name) {
        return std::any_of(sinks.begin(), sinks.end(), [&](const PulseDevice& s) { return s.name == name; });
    };
    // A sink of another run that is still alive is left alone.
    auto ownedByLiveRun = [](const std::string& name) {
        if (isLiveHere(name)) return true;
        // Reads the process id after the prefix: for 4321_0 strtol stops at the underscore and
        // gives 4321. Signal 0 sends nothing and just tests that the process exists; EPERM means
        // it does, under another user. Our own id, if not among the live sinks, marks a leftover
        // and is not spared.
        long owner = std::strtol(name.c_str() + std::char_traits<char>::length(muteSinkPrefix), nullptr, 10);
        return owner > 0 && owner != getpid() && (kill(static_cast<pid_t>(owner), 0) == 0 || errno == EPERM);
    };
    auto inputs = context->sinkInputs();
    for (auto& sink : sinks) {
        if (sink.name.rfind(muteSinkPrefix, 0) != 0 || ownedByLiveRun(sink.name)) continue;
        auto entry = recorded.find(sink.name);
        std::map<uint32_t, std::string> targets;
        for (auto& input : inputs) {
            if (input.sink != sink.index) continue;
            // The default sink is the fallback, replaced below when the recorded origin is still
            // there.
            std::string target = info ? info->defaultSinkName : "";
            if (entry != recorded.end()) {
                auto original = entry->second.inputs.find(input.index);
                if (original != entry->second.inputs.end() && exists(original->second))
                    target = original->second;
            }
            // A move onto the sink that is about to be unloaded would be no rescue, so the stream
            // is then left out.
            if (!target.empty() && target != sink.name && context->moveSinkInput(input.index, target))
                targets[input.index] = target;
        }
        waitForMoves(*context, targets);
        if (sink.ownerModule) context->unloadModule(*sink.ownerModule);
        record.removeSink(sink.name);
        Log::info("tap: put back the streams a previous run had muted (" + Log::escape(sink.name) + ")");
    }
    // Drops entries whose sink no longer exists, as after a server restart. Sinks of runs still
    // alive are in the list and keep theirs.
    for (auto& [name, entry] : recorded)
        if (!exists(name)) record.removeSink(name);
}

} // namespace loftsound
