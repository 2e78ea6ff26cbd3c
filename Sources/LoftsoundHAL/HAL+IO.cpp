// I/O procedures and the engines that run them: a clock thread per running plug-in device, and the
// backend's own thread for system devices and aggregates of taps.

#include "LoftsoundHAL/HALImpl.h"

#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundPlatform/RealtimeThread.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace loftsound {

// Keeps a device's I/O procedures and calls the started ones once per buffer on an engine thread.
// start() marks a procedure and brings the engine up if none runs; stop() and destroy() take it
// out and end an idle engine. For plug-in devices run() waits on the driver's clock, reads input
// and lets runProcs() pass output back through mixOutput(); for the backend, deliver() hands on
// input as it arrives. control_ serialises starting and stopping, cycleLock_ guards the procedure
// list, and control_ is taken first. This variable names the engine whose cycle the thread is in,
// so calls from inside a procedure skip both locks.
thread_local const DeviceIO* DeviceIO::currentCycle_ = nullptr;

namespace {

// Procedures run on the cycle thread; whatever one throws must not unwind through the engine.
void callProc(IOProcEntry& entry, AudioObjectID device, const AudioTimeStamp& now,
              const AudioBufferList* input, const AudioTimeStamp& inputTime, AudioBufferList* output,
              const AudioTimeStamp& outputTime) noexcept {
    try {
        entry.proc(device, now, input, inputTime, output, outputTime);
    } catch (...) {
    }
}

AudioTimeStamp stamp(Float64 sampleTime, UInt64 hostTime) {
    AudioTimeStamp t{};
    t.mSampleTime = sampleTime;
    t.mHostTime = hostTime;
    t.mRateScalar = 1.0;
    t.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
    return t;
}

} // namespace

// Compares with this object instead of asking for any cycle at all: a procedure of one device that
// controls another device must still take the other device's locks.
bool DeviceIO::onCycleThread() const {
    return currentCycle_ == this;
}

// The caller holds cycleLock_ or is inside the cycle that holds it. An entry already marked
// destroyed but not yet removed counts as unknown.
IOProcEntry* DeviceIO::find(AudioDeviceIOProcID id) {
    for (auto& p : procs_)
        if (p->id == id && !p->destroyed) return p.get();
    return nullptr;
}

bool DeviceIO::anyStarted() const {
    return std::any_of(procs_.begin(), procs_.end(),
                       [](const auto& p) { return p->started && !p->destroyed; });
}

OSStatus DeviceIO::createProc(AudioDeviceIOProc proc, AudioDeviceIOProcID id) {
    auto entry = std::make_unique<IOProcEntry>();
    entry->id = id;
    entry->proc = std::move(proc);
    // Sized once for the largest stereo buffer, so that runProcs() only has to clear it and
    // allocates nothing per cycle.
    entry->output.assign(size_t(kMaxBufferFrames) * 2, 0.0f);
    if (onCycleThread()) {
        procs_.push_back(std::move(entry)); // the cycle holds the lock and iterates by index
        return 0;
    }
    std::lock_guard cycle(cycleLock_);
    procs_.push_back(std::move(entry));
    return 0;
}

// Sets the flag first and then sees to the engine. If an engine is already running, the flag is
// enough and the procedure is called from the next cycle on.
OSStatus DeviceIO::start(AudioDeviceIOProcID id) {
    // Taking control_ here could deadlock: another thread may hold it in stopEngine() while it
    // waits for this very thread to finish.
    if (onCycleThread()) {
        IOProcEntry* p = find(id);
        if (!p) return kAudioHardwareIllegalOperationError;
        p->started = true;
        return 0;
    }
    std::unique_lock control(control_);
    bool ended = false;
    {
        std::lock_guard cycle(cycleLock_);
        IOProcEntry* p = find(id);
        if (!p) return kAudioHardwareIllegalOperationError;
        p->started = true;
        // Decided under the same lock as the engine's decision to end, so a start never lands on
        // an engine that is about to end without it.
        ended = engineActive_ && engineEnded();
    }
    if (ended) {
        // The old engine has decided to end but has not been collected. It is finished off here so
        // that startEngine() below begins from a stopped state.
        stopEngine();
        engineActive_ = false;
    }
    if (engineActive_) return 0;
    const OSStatus status = startEngine();
    if (status != 0) {
        std::lock_guard cycle(cycleLock_);
        // Undoes the flag so that a failed start leaves nothing marked as started. The entry is
        // looked up again because cycleLock_ was released in between.
        if (IOProcEntry* p = find(id)) p->started = false;
        return status;
    }
    engineActive_ = true;
    return 0;
}

// The unused parameter makes the caller show that it holds control_, which guards engineActive_.
void DeviceIO::stopEngineIfIdle(std::unique_lock<std::mutex>&) {
    if (!engineActive_) return;
    bool idle;
    {
        std::lock_guard cycle(cycleLock_);
        idle = !anyStarted() || engineEnded();
    }
    if (idle) {
        // Called after cycleLock_ is released: the engine thread needs that lock to finish its
        // cycle, so waiting for it with the lock held would never end.
        stopEngine();
        engineActive_ = false;
    }
}

OSStatus DeviceIO::stop(AudioDeviceIOProcID id) {
    if (onCycleThread()) {
        // The cycle ends the engine itself once no procedure is left started.
        IOProcEntry* p = find(id);
        if (!p) return kAudioHardwareIllegalOperationError;
        p->started = false;
        return 0;
    }
    std::unique_lock control(control_);
    {
        std::lock_guard cycle(cycleLock_);
        IOProcEntry* p = find(id);
        if (!p) return kAudioHardwareIllegalOperationError;
        p->started = false;
    }
    stopEngineIfIdle(control);
    return 0;
}

OSStatus DeviceIO::destroy(AudioDeviceIOProcID id) {
    if (onCycleThread()) {
        IOProcEntry* p = find(id);
        if (!p) return kAudioHardwareIllegalOperationError;
        p->started = false;
        p->destroyed = true; // dropped when the current cycle has called everyone
        return 0;
    }
    std::unique_lock control(control_);
    // Declared before the lock guard, so the procedure and whatever it captured are freed after
    // cycleLock_ is released.
    std::unique_ptr<IOProcEntry> gone;
    {
        // Taking the cycle lock waits for a cycle in flight.
        std::lock_guard cycle(cycleLock_);
        auto it = std::find_if(procs_.begin(), procs_.end(),
                               [&](const auto& p) { return p->id == id && !p->destroyed; });
        if (it == procs_.end()) return kAudioHardwareIllegalOperationError;
        gone = std::move(*it);
        procs_.erase(it);
    }
    stopEngineIfIdle(control);
    return 0;
}

// Also tidies up: an engine that ended by itself is collected here, so a query may wait for the
// thread to finish.
bool DeviceIO::isRunning() {
    if (onCycleThread()) return true;
    std::unique_lock control(control_);
    bool ended;
    {
        std::lock_guard cycle(cycleLock_);
        ended = engineEnded();
    }
    if (engineActive_ && ended) {
        stopEngine();
        engineActive_ = false;
    }
    return engineActive_;
}

// Clears the flags, stops the engine and then empties the list. Later calls with an old id find
// nothing and return kAudioHardwareIllegalOperationError.
void DeviceIO::shutdown() {
    std::unique_lock control(control_);
    {
        std::lock_guard cycle(cycleLock_);
        for (auto& p : procs_)
            p->started = false;
    }
    if (engineActive_) {
        stopEngine();
        engineActive_ = false;
    }
    // Swapped out under the lock but destroyed after it, because the guard below is released
    // first.
    std::vector<std::unique_ptr<IOProcEntry>> gone;
    std::lock_guard cycle(cycleLock_);
    gone.swap(procs_);
}

// Runs with cycleLock_ held by the caller, on the thread marked in currentCycle_. The result tells
// whether a procedure is still started, which run() uses to decide whether to go on.
bool DeviceIO::runProcs(const AudioTimeStamp& now, const AudioBufferList* input,
                        const AudioTimeStamp& inputTime, bool wantOutput, UInt32 frames,
                        const AudioTimeStamp& outputTime) {
    // By index: a procedure may add another procedure while it runs.
    for (size_t i = 0; i < procs_.size(); ++i) {
        // This reference survives a push_back by the procedure, since the list holds pointers and
        // only those move. A procedure created and started during the cycle is reached in the same
        // pass because the size is read again each time.
        IOProcEntry& p = *procs_[i];
        if (!p.started || p.destroyed) continue;
        if (!wantOutput) {
            callProc(p, device_, now, input, inputTime, nullptr, outputTime);
            continue;
        }
        // Cleared before the call, so a procedure that writes nothing gives silence and not its
        // previous buffer.
        std::fill_n(p.output.data(), size_t(frames) * 2, 0.0f);
        AudioBufferList out{};
        out.mNumberBuffers = 1;
        // One interleaved stereo buffer: 480 frames make 480 * 2 * 4 = 3840 bytes.
        out.mBuffers[0] = {2, frames * UInt32(2 * sizeof(Float32)), p.output.data()};
        callProc(p, device_, now, input, inputTime, &out, outputTime);
        mixOutput(p.output.data(), frames);
    }
    if (std::any_of(procs_.begin(), procs_.end(), [](const auto& p) { return p->destroyed; }))
        std::erase_if(procs_, [](const auto& p) { return p->destroyed; });
    return anyStarted();
}

// ---- plug-in devices ----

PlugInDeviceIO::PlugInDeviceIO(AudioObjectID device, AudioServerPlugInDriverRef driver,
                               AudioObjectID localDevice)
    : DeviceIO(device), driver_(driver), table_(*driver), local_(localDevice) {
    // Room for the largest stereo buffer, since run() clamps the frame count to kMaxBufferFrames
    // before it reads into this.
    input_.assign(size_t(kMaxBufferFrames) * 2, 0.0f);
}

// A std::thread destroyed while joinable ends the process, so the engine thread is always joined
// first.
PlugInDeviceIO::~PlugInDeviceIO() {
    stopRequested_ = true;
    if (thread_.joinable()) thread_.join();
}

// The previous thread is joined before the flags are reset, as it may still be on its way out
// through StopIO. That also keeps its StopIO ahead of the StartIO below. If StartIO fails, no
// thread is made and no StopIO follows.
OSStatus PlugInDeviceIO::startEngine() {
    if (thread_.joinable()) thread_.join();
    stopRequested_ = false;
    exiting_ = false;
    const OSStatus status = table_->StartIO(driver_, local_, 0);
    if (status != 0) return status;
    thread_ = std::thread([this] { run(); });
    return 0;
}

void PlugInDeviceIO::stopEngine() {
    stopRequested_ = true;
    if (thread_.joinable()) thread_.join();
}

// Called once per procedure within a cycle. Nothing is summed here; each block goes to the driver
// in a WriteMix operation of its own, with the same cycle times.
void PlugInDeviceIO::mixOutput(const Float32* samples, UInt32 frames) {
    if (!willWrite_) return;
    table_->BeginIOOperation(driver_, local_, 0, kAudioServerPlugInIOOperationWriteMix, frames, &cycle_);
    table_->DoIOOperation(driver_, local_, kAudioObjectUnknown, 0, kAudioServerPlugInIOOperationWriteMix,
                          frames, &cycle_, const_cast<Float32*>(samples), nullptr);
    table_->EndIOOperation(driver_, local_, 0, kAudioServerPlugInIOOperationWriteMix, frames, &cycle_);
}

void PlugInDeviceIO::run() {
    currentCycle_ = this;
    setCurrentThreadName("loftsound.io");
    {
        // Frames divided by 48 give milliseconds at 48 kHz: 480 frames make a period of 10 ms,
        // with 5 ms as the second argument.
        const double periodMs = bufferFrames.load() / 48.0;
        makeCurrentThreadRealtime(periodMs, periodMs / 2);
    }
    Boolean willDo = 0, inPlace = 0;
    table_->WillDoIOOperation(driver_, local_, 0, kAudioServerPlugInIOOperationReadInput, &willDo, &inPlace);
    const bool willRead = willDo;
    table_->WillDoIOOperation(driver_, local_, 0, kAudioServerPlugInIOOperationWriteMix, &willDo, &inPlace);
    willWrite_ = willDo;

    // The device's time line: host time of a sample time from the latest zero time stamp. Host
    // ticks are nanoseconds and the devices run at 48 kHz.
    constexpr Float64 kTicksPerFrame = 1e9 / 48000.0;
    constexpr UInt32 kSkipFrames = 48000; // one second behind
    Float64 zeroSample = 0;
    UInt64 zeroHost = HostClock::nowTicks(), seed = 0;
    auto refresh = [&] { table_->GetZeroTimeStamp(driver_, local_, 0, &zeroSample, &zeroHost, &seed); };
    auto hostFor = [&](UInt64 sample) -> UInt64 {
        const Float64 t = Float64(zeroHost) + (Float64(sample) - zeroSample) * kTicksPerFrame;
        // A sample from long before the zero time stamp can come out negative, and converting that
        // to an unsigned integer is undefined, so it becomes 0 and counts as long past.
        return t > 0 ? UInt64(t) : 0;
    };
    refresh();

    UInt64 sample = 0; // sample time of the next input buffer; starts at 0 and only grows
    UInt64 counter = 0;
    while (true) {
        // Read again each cycle, so a changed buffer size takes effect at the next buffer.
        const UInt32 frames = std::clamp(bufferFrames.load(), kMinBufferFrames, kMaxBufferFrames);
        // Short delays are made up cycle by cycle, so that every buffer gets its callback. Far
        // behind (the process was stopped; the monotonic clock stands still while the machine
        // sleeps), replaying it all at once would only feed the procedures stale time: skip to now.
        {
            const UInt64 now = HostClock::nowTicks();
            const UInt64 due = hostFor(sample + frames);
            if (now > due && Float64(now - due) > kTicksPerFrame * kSkipFrames) {
                refresh();
                // The inner min() keeps the unsigned subtraction from wrapping when the zero time
                // stamp lies in the future; the elapsed time is then 0.
                const Float64 current = zeroSample + Float64(now - std::min(now, zeroHost)) / kTicksPerFrame;
                // Chosen so that the buffer ends at the current sample and is due at once. With
                // 512 frames, sample 0 and current 96000, sample becomes 95488. The condition
                // keeps the time line from going back and the subtraction from going below zero.
                if (current > Float64(sample + frames)) sample = UInt64(current) - frames;
            }
        }
        // A cycle runs once the whole input buffer [sample, sample + frames) has passed.
        while (!stopRequested_) {
            // Asked again on each pass, so the due time follows the device's newest time stamp.
            refresh();
            const UInt64 due = hostFor(sample + frames);
            const UInt64 now = HostClock::nowTicks();
            if (now >= due) break;
            // Sleep in short slices so that a stop is seen quickly.
            const UInt64 wake = std::min<UInt64>(due, now + 10000000ull);
            timespec ts{time_t(wake / 1'000'000'000ull), long(wake % 1'000'000'000ull)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        }
        {
            std::lock_guard cycle(cycleLock_);
            if (stopRequested_ || !anyStarted()) {
                // Set under cycleLock_, the lock start() holds when it asks whether the engine has
                // ended. A start therefore either is seen by anyStarted() or sees the ending
                // engine.
                exiting_ = true;
                break;
            }
            cycle_ = AudioServerPlugInIOCycleInfo{};
            cycle_.mIOCycleCounter = counter;
            cycle_.mNominalIOBufferFrameSize = frames;
            cycle_.mInputTime = stamp(Float64(sample), hostFor(sample));
            // Output is stamped one buffer after input: input [0, 480) goes with output that
            // begins at sample 480.
            cycle_.mOutputTime = stamp(Float64(sample + frames), hostFor(sample + frames));
            cycle_.mCurrentTime = stamp(Float64(sample + frames), HostClock::nowTicks());
            cycle_.mDeviceHostTicksPerFrame = kTicksPerFrame;
            if (willRead) {
                table_->BeginIOOperation(driver_, local_, 0, kAudioServerPlugInIOOperationReadInput, frames,
                                         &cycle_);
                table_->DoIOOperation(driver_, local_, kAudioObjectUnknown, 0,
                                      kAudioServerPlugInIOOperationReadInput, frames, &cycle_, input_.data(),
                                      nullptr);
                table_->EndIOOperation(driver_, local_, 0, kAudioServerPlugInIOOperationReadInput, frames,
                                       &cycle_);
            } else {
                // Procedures get an input buffer in any case; without a readable input it is
                // silence.
                std::fill_n(input_.data(), size_t(frames) * 2, 0.0f);
            }
            AudioBufferList in{};
            in.mNumberBuffers = 1;
            in.mBuffers[0] = {2, frames * UInt32(2 * sizeof(Float32)), input_.data()};
            if (!runProcs(cycle_.mCurrentTime, &in, cycle_.mInputTime, true, frames, cycle_.mOutputTime)) {
                exiting_ = true;
                break;
            }
        }
        sample += frames;
        ++counter;
    }
    // Reached by each way out of the loop with cycleLock_ released, and pairs with the StartIO in
    // startEngine().
    table_->StopIO(driver_, local_, 0);
    currentCycle_ = nullptr;
}

// ---- backend devices and aggregates ----

BackendDeviceIO::BackendDeviceIO(AudioObjectID device, std::shared_ptr<AudioBackend> backend,
                                 BackendSource source)
    : DeviceIO(device), backend_(std::move(backend)), source_(std::move(source)) {}

// The stream's callback holds a plain pointer to this object, so the stream is stopped before the
// object goes.
BackendDeviceIO::~BackendDeviceIO() {
    if (stream_) backend_->stopInput(stream_);
}

OSStatus BackendDeviceIO::startEngine() {
    // Sample time starts from 0 again with each engine start, before the first buffer can arrive.
    sampleTime_ = 0;
    uint64_t stream = 0;
    const OSStatus status = backend_->startInput(
        source_, bufferFrames.load(),
        [this](const float* interleaved, UInt32 frames, UInt32 channels, UInt64 hostTime) {
            deliver(interleaved, frames, channels, hostTime);
        },
        stream);
    // stream_ is set only on success; 0 stands for no stream in stopEngine() and the destructor.
    if (status == 0) stream_ = stream;
    return status;
}

void BackendDeviceIO::stopEngine() {
    if (stream_) backend_->stopInput(stream_);
    stream_ = 0;
}

void BackendDeviceIO::deliver(const float* interleaved, UInt32 frames, UInt32 channels, UInt64 hostTime) {
    if (!interleaved || frames == 0 || channels == 0) return;
    // Set for each buffer and cleared afterwards, because the thread belongs to the backend and
    // may do other work between buffers.
    currentCycle_ = this;
    {
        std::lock_guard cycle(cycleLock_);
        AudioBufferList in{};
        in.mNumberBuffers = 1;
        // The buffer keeps the backend's channel count. The cast is there only because the list
        // type has no const data pointer.
        in.mBuffers[0] = {channels, UInt32(frames * channels * sizeof(float)),
                          const_cast<float*>(interleaved)};
        const AudioTimeStamp inputTime = stamp(sampleTime_, hostTime);
        const AudioTimeStamp now = stamp(sampleTime_ + frames, HostClock::nowTicks());
        // There is no output here, so procedures get a null output list and the current time
        // stands in for the output time.
        runProcs(now, &in, inputTime, false, frames, now);
        sampleTime_ += frames;
    }
    currentCycle_ = nullptr;
}

} // namespace loftsound
