// The backend's objects: system devices, process objects, process taps and aggregate devices.

#include "LoftsoundHAL/HALImpl.h"

#include <algorithm>

namespace loftsound {

namespace hal {
// Answers property queries for the objects that rest on the audio backend, and creates and
// destroys process taps and the aggregate devices built on them. A tap turns process object ids
// into pids and keeps the handle the backend returns; an aggregate takes over the handle of its
// first tap. The mutex guards the tables. Tap and aggregate entries are copied out under it before
// a query is answered, and the slower work, such as backend tap calls and stopping an engine, is
// done after it is released.
OSStatus answer(const void* value, UInt32 size, UInt32& ioSize, void* data, bool sizeOnly);
OSStatus answerU32(UInt32 value, UInt32& ioSize, void* data, bool sizeOnly);
OSStatus answerList(const std::vector<AudioObjectID>& ids, UInt32& ioSize, void* data, bool sizeOnly);
OSStatus answerString(std::string_view text, UInt32& ioSize, void* data, bool sizeOnly);
OSStatus answerConfiguration(UInt32 channels, UInt32 frames, UInt32& ioSize, void* data, bool sizeOnly);
} // namespace hal

using namespace hal;

// The caller holds the mutex, since ids are looked up and handed out here. The list follows the
// backend's current processes, and without a backend it is empty.
std::vector<AudioObjectID> HAL::Impl::processListLocked() {
    std::vector<AudioObjectID> list;
    if (!options.backend) return list;
    for (const auto& process : options.backend->processes()) {
        // A pid seen before keeps its object id, so ids stay the same from one call to the next.
        // The 0 is a placeholder that is replaced at once for a new pid.
        auto [it, added] = processIDs.try_emplace(process.pid, 0);
        if (added) it->second = newObject({ObjectType::process, nullptr, 0, {}, process.pid});
        list.push_back(it->second);
    }
    return list;
}

// Asks the backend anew each time, so a process that has ended gives nullopt even though its
// object id still exists.
std::optional<BackendProcess> HAL::Impl::backendProcess(SInt32 pid) const {
    if (!options.backend) return std::nullopt;
    for (auto& process : options.backend->processes())
        if (process.pid == pid) return process;
    return std::nullopt;
}

// Call it without the mutex, as several branches take it. An object whose source has disappeared
// gives kAudioHardwareBadObjectError; a selector the object does not know gives
// kAudioHardwareUnknownPropertyError.
OSStatus HAL::Impl::backendProperty(AudioObjectID object, const ObjectEntry& e,
                                    const AudioObjectPropertyAddress& address, UInt32& ioSize, void* data,
                                    bool sizeOnly) {
    const UInt32 selector = address.mSelector;
    // With global scope both flags are false, so the latency, safety offset and channel count of a
    // system device come out as 0.
    const bool input = address.mScope == kAudioObjectPropertyScopeInput;
    const bool output = address.mScope == kAudioObjectPropertyScopeOutput;
    // The shared pointer is copied under the mutex and keeps the engine alive if the device is
    // destroyed meanwhile. isRunning() is called without the mutex because it can wait for a cycle
    // or for the engine to stop.
    auto running = [&] {
        std::shared_ptr<DeviceIO> engine;
        {
            std::lock_guard lock(mutex);
            if (auto it = io.find(object); it != io.end()) engine = it->second;
        }
        return engine && engine->isRunning() ? 1u : 0u;
    };
    switch (e.type) {
    case ObjectType::backendDevice: {
        // Looked up by UID on each query, so the answers below describe the device as the backend
        // reports it now.
        const auto device = backendDevice(e.uid);
        if (!device) return kAudioHardwareBadObjectError; // gone from the system
        switch (selector) {
        case kAudioObjectPropertyBaseClass:
            return answerU32(kAudioObjectClassID, ioSize, data, sizeOnly);
        case kAudioObjectPropertyClass:
            return answerU32(kAudioDeviceClassID, ioSize, data, sizeOnly);
        case kAudioObjectPropertyName:
            return answerString(device->name, ioSize, data, sizeOnly);
        case kAudioDevicePropertyDeviceUID:
            return answerString(device->uid, ioSize, data, sizeOnly);
        case kAudioDevicePropertyTransportType:
            return answerU32(device->transportType, ioSize, data, sizeOnly);
        case kAudioDevicePropertyNominalSampleRate:
            return answer(&device->sampleRate, sizeof device->sampleRate, ioSize, data, sizeOnly);
        case kAudioDevicePropertyDeviceIsAlive:
            return answerU32(1, ioSize, data, sizeOnly);
        case kAudioDevicePropertyDeviceIsRunning:
            // A size query needs no state, so it does not touch the engine; isRunning() can block
            // and can finish off an ended one.
            return sizeOnly ? answerU32(0, ioSize, data, true) : answerU32(running(), ioSize, data, false);
        case kAudioDevicePropertyLatency:
            return answerU32(input ? device->inputLatencyFrames : 0, ioSize, data, sizeOnly);
        case kAudioDevicePropertySafetyOffset:
            return answerU32(input ? device->inputSafetyOffsetFrames : 0, ioSize, data, sizeOnly);
        case kAudioDevicePropertyStreamConfiguration: {
            // Output is listed but not run: this layer records from system devices only.
            const UInt32 channels = input ? device->inputChannels : output ? device->outputChannels : 0;
            // The frame count is the engine's current buffer size, or 0 if there is no engine.
            auto engine = deviceIO(object);
            return answerConfiguration(channels, engine ? engine->bufferFrames.load() : 0, ioSize, data,
                                       sizeOnly);
        }
        }
        return kAudioHardwareUnknownPropertyError;
    }
    case ObjectType::aggregate: {
        // A copy, so the answers can be built after the lock is released even if the aggregate is
        // destroyed at the same time.
        AggregateEntry aggregate;
        {
            std::lock_guard lock(mutex);
            const auto it = aggregates.find(object);
            if (it == aggregates.end()) return kAudioHardwareBadObjectError;
            aggregate = it->second;
        }
        switch (selector) {
        case kAudioObjectPropertyBaseClass:
            return answerU32(kAudioDeviceClassID, ioSize, data, sizeOnly);
        case kAudioObjectPropertyClass:
            return answerU32(kAudioAggregateDeviceClassID, ioSize, data, sizeOnly);
        case kAudioObjectPropertyName:
            return answerString(aggregate.description.name, ioSize, data, sizeOnly);
        case kAudioDevicePropertyDeviceUID:
            return answerString(aggregate.description.uid, ioSize, data, sizeOnly);
        case kAudioDevicePropertyTransportType:
            return answerU32(kAudioDeviceTransportTypeAggregate, ioSize, data, sizeOnly);
        case kAudioDevicePropertyNominalSampleRate: {
            // Fixed at 48 kHz and not asked from the tap.
            const Float64 rate = 48000.0;
            return answer(&rate, sizeof rate, ioSize, data, sizeOnly);
        }
        case kAudioDevicePropertyDeviceIsAlive:
            return answerU32(1, ioSize, data, sizeOnly);
        case kAudioDevicePropertyDeviceIsRunning:
            return sizeOnly ? answerU32(0, ioSize, data, true) : answerU32(running(), ioSize, data, false);
        case kAudioDevicePropertyStreamConfiguration: {
            auto engine = deviceIO(object);
            // An aggregate has an input side only, with 1 channel for a mono tap and 2 otherwise;
            // other scopes report 0.
            return answerConfiguration(input ? aggregate.channels : 0,
                                       engine ? engine->bufferFrames.load() : 0, ioSize, data, sizeOnly);
        }
        }
        return kAudioHardwareUnknownPropertyError;
    }
    case ObjectType::process: {
        const auto process = backendProcess(e.pid);
        if (!process) return kAudioHardwareBadObjectError; // the process has gone
        switch (selector) {
        case kAudioObjectPropertyBaseClass:
            return answerU32(kAudioObjectClassID, ioSize, data, sizeOnly);
        case kAudioObjectPropertyClass:
            return answerU32(kAudioProcessClassID, ioSize, data, sizeOnly);
        case kAudioProcessPropertyPID:
            // The cast keeps the bits of the signed pid, so a caller that reads the four bytes as
            // SInt32 gets the same number.
            return answerU32(UInt32(process->pid), ioSize, data, sizeOnly);
        case kAudioProcessPropertyBundleID:
            // A process without a bundle id reports the property as unknown, which callers can
            // tell apart from an empty text.
            if (!process->bundleID) return kAudioHardwareUnknownPropertyError;
            return answerString(*process->bundleID, ioSize, data, sizeOnly);
        case kAudioProcessPropertyIsRunningOutput:
            return answerU32(process->isRunningOutput ? 1 : 0, ioSize, data, sizeOnly);
        }
        return kAudioHardwareUnknownPropertyError;
    }
    case ObjectType::tap: {
        TapEntry tap;
        {
            std::lock_guard lock(mutex);
            const auto it = taps.find(object);
            if (it == taps.end()) return kAudioHardwareBadObjectError;
            // Copied for the same reason as the aggregate above: the entry may be erased once the
            // lock is gone.
            tap = it->second;
        }
        switch (selector) {
        case kAudioObjectPropertyBaseClass:
            return answerU32(kAudioObjectClassID, ioSize, data, sizeOnly);
        case kAudioObjectPropertyClass:
            return answerU32(kAudioTapClassID, ioSize, data, sizeOnly);
        case kAudioObjectPropertyName:
            return answerString(tap.description.name, ioSize, data, sizeOnly);
        case kAudioTapPropertyUID:
            return answerString(tap.description.uuid, ioSize, data, sizeOnly);
        }
        return kAudioHardwareUnknownPropertyError;
    }
    // Plug-in objects have no branch here and end in the bad object error below.
    default:
        break;
    }
    return kAudioHardwareBadObjectError;
}

// Although const, this can add objects: processes not seen before are numbered on the way.
std::vector<AudioObjectID> HAL::processObjects() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->processListLocked();
}

AudioObjectID HAL::processObjectForPID(SInt32 pid) const {
    return translateToObject(*this, kAudioHardwarePropertyTranslatePIDToProcessObject, sizeof pid, &pid);
}

// Works in three steps: check and translate under the mutex, create the tap in the backend without
// it, then lock again to register the result. outTap is written only on success.
OSStatus HAL::createProcessTap(const TapDescription& description, AudioObjectID& outTap) {
    Impl& d = *impl_;
    if (!d.options.backend) return kAudioHardwareUnsupportedOperationError;
    // Filled by position, so the order must match the members of BackendTapDescription. The empty
    // braces are the pid list, filled in below.
    BackendTapDescription backendDescription{
        description.name,         description.uuid,     {},
        description.mixdown,      description.mono,     description.exclusive,
        description.muteBehavior, description.isPrivate};
    {
        std::lock_guard lock(d.mutex);
        for (AudioObjectID process : description.processes) {
            const auto it = d.objects.find(process);
            // One id that is unknown or is not a process refuses the whole tap, before the backend
            // has been asked for anything.
            if (it == d.objects.end() || it->second.type != ObjectType::process)
                return kAudioHardwareBadObjectError;
            backendDescription.pids.push_back(it->second.pid);
        }
        // The UUID must be unique among the taps, because createAggregateDevice() finds its tap by
        // it.
        for (const auto& [id, tap] : d.taps)
            if (tap.description.uuid == description.uuid) return kAudioHardwareIllegalOperationError;
    }
    uint64_t handle = 0;
    // A non-zero status is passed on as it is, and nothing has been registered by then.
    if (const OSStatus status = d.options.backend->createTap(backendDescription, handle)) return status;
    std::lock_guard lock(d.mutex);
    const AudioObjectID tap = d.newObject({ObjectType::tap, nullptr, 0, description.uuid, 0});
    d.taps[tap] = TapEntry{description, handle};
    outTap = tap;
    return 0;
}

// The tap leaves the tables first, so no new query or aggregate can find it while the backend
// takes it down.
OSStatus HAL::destroyProcessTap(AudioObjectID tap) {
    Impl& d = *impl_;
    uint64_t handle;
    {
        std::lock_guard lock(d.mutex);
        const auto it = d.taps.find(tap);
        if (it == d.taps.end()) return kAudioHardwareBadObjectError;
        // Read before the erase, which makes the iterator invalid.
        handle = it->second.handle;
        d.taps.erase(it);
        d.objects.erase(tap);
    }
    // No check for a backend is needed: a tap can be registered only if createProcessTap() had
    // one.
    d.options.backend->destroyTap(handle);
    return 0;
}

// The mutex is held throughout, so the check for a taken UID and the registration are one step for
// other threads.
OSStatus HAL::createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID& outDevice) {
    Impl& d = *impl_;
    if (!d.options.backend) return kAudioHardwareUnsupportedOperationError;
    std::lock_guard lock(d.mutex);
    // Only aggregates of taps are made here; the first tap gives the sound.
    if (description.tapUIDs.empty() || description.uid.empty()) return kAudioHardwareIllegalOperationError;
    // Points into the tap table and is valid only while the lock is held; what is needed from it
    // is copied into the entry below.
    const TapEntry* first = nullptr;
    for (const auto& [id, tap] : d.taps)
        if (tap.description.uuid == description.tapUIDs.front()) first = &tap;
    // Only the first tap UID is looked up. Any others stay in the description without a check.
    if (!first) return kAudioHardwareBadObjectError;
    for (const auto& [id, e] : d.objects)
        if ((e.type == ObjectType::plugInDevice || e.type == ObjectType::aggregate) &&
            e.uid == description.uid)
            return kAudioHardwareIllegalOperationError;
    const AudioObjectID device = d.newObject({ObjectType::aggregate, nullptr, 0, description.uid, 0});
    // The handle is copied, so the aggregate does not refer to the tap's entry afterwards.
    d.aggregates[device] = AggregateEntry{description, first->handle, first->description.mono ? 1u : 2u};
    outDevice = device;
    return 0;
}

// The device and its engine are taken out of the tables under the mutex, so new calls no longer
// find them. Nothing here touches the tap.
OSStatus HAL::destroyAggregateDevice(AudioObjectID device) {
    Impl& d = *impl_;
    std::shared_ptr<DeviceIO> engine;
    {
        std::lock_guard lock(d.mutex);
        if (!d.aggregates.erase(device)) return kAudioHardwareBadObjectError;
        d.objects.erase(device);
        if (auto it = d.io.find(device); it != d.io.end()) {
            engine = it->second;
            d.io.erase(it);
        }
    }
    // Done without the mutex, because shutdown() waits for a running cycle and a procedure in that
    // cycle may need the mutex to finish. Others may still hold the engine, but its procedures are
    // gone and start() on it fails.
    if (engine) engine->shutdown();
    return 0;
}

} // namespace loftsound
