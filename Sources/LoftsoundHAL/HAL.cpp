// The hardware layer's objects and their properties: the system object, the plug-ins' objects (whose
// properties the plug-in answers, renumbered into ours) and the backend's devices and processes.

#include "LoftsoundHAL/HALImpl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <new>

namespace loftsound {

namespace {

// Answers property requests for numbered audio objects and hands out one I/O engine per device. A
// read enters at getPropertyData, which sends the system object to systemProperty, lets
// hostDeviceProperty try first for devices, and passes the rest to the plug-in or the backend
// according to the object's entry. The answer helpers share one convention: with sizeOnly they
// report the needed bytes and leave the data pointer alone. Objects, engines, taps and aggregates
// sit in Impl behind one mutex, which callers of the methods ending in Locked must already hold.
// createIOProc makes a device's engine on demand, whereas start, stop and destroyIOProc need one
// that exists.
void releaseOwnedString(const LoftsoundString* string) {
    std::free(const_cast<LoftsoundString*>(string));
}

// Selectors whose values are object identifiers, renumbered from the plug-in's numbering to ours.
bool holdsObjectIDs(AudioObjectPropertySelector selector) {
    // A selector missing from this list passes its value through with the plug-in's own numbers,
    // so a newly supported selector that yields objects must be added here. The values of the
    // listed ones are rewritten as arrays of 4-byte identifiers.
    switch (selector) {
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyOwnedObjects:
    case kAudioObjectPropertyControlList:
    case kAudioPlugInPropertyDeviceList:
    case kAudioPlugInPropertyTranslateUIDToDevice:
    case kAudioDevicePropertyRelatedDevices:
    case kAudioDevicePropertyStreams:
        return true;
    }
    return false;
}

// Guards the pointer below, not the layer it points to; the layer has its own mutex.
std::mutex sharedMutex;
std::unique_ptr<HAL> sharedHAL;

} // namespace

// Header and characters share one malloc block, so the release function frees both with a single
// call. For "abc" the block is the header plus 4 bytes, and the length is 3 because the closing
// NUL is not counted. Returns null when memory runs out.
LoftsoundStringRef makeOwnedString(std::string_view text) {
    void* block = std::malloc(sizeof(LoftsoundString) + text.size() + 1);
    if (!block) return nullptr;
    char* chars = static_cast<char*>(block) + sizeof(LoftsoundString);
    std::memcpy(chars, text.data(), text.size());
    chars[text.size()] = '\0';
    return new (block) LoftsoundString{releaseOwnedString, text.size(), chars};
}

namespace hal {

// Fixed-size values are all or nothing: too little room is an error that leaves ioSize and data
// untouched, while extra room is accepted and ioSize shrinks to the bytes written.
OSStatus answer(const void* value, UInt32 size, UInt32& ioSize, void* data, bool sizeOnly) {
    if (!sizeOnly) {
        if (ioSize < size) return kAudioHardwareBadPropertySizeError;
        std::memcpy(data, value, size);
    }
    ioSize = size;
    return 0;
}

OSStatus answerU32(UInt32 value, UInt32& ioSize, void* data, bool sizeOnly) {
    return answer(&value, 4, ioSize, data, sizeOnly);
}

// Lists write as many whole identifiers as the room holds.
OSStatus answerList(const std::vector<AudioObjectID>& ids, UInt32& ioSize, void* data, bool sizeOnly) {
    if (sizeOnly) {
        ioSize = UInt32(ids.size() * 4);
        return 0;
    }
    // Three identifiers with 10 bytes of room give fit = 2, so 8 bytes are written and the call
    // still succeeds. A caller who needs the full list has to ask for the size first.
    const size_t fit = std::min<size_t>(ids.size(), ioSize / 4);
    // With nothing to copy, both pointers may be null, which memcpy does not allow even for zero
    // bytes.
    if (fit) std::memcpy(data, ids.data(), fit * 4);
    ioSize = UInt32(fit * 4);
    return 0;
}

// What is written is a pointer to a newly made string, so the size is that of the pointer and not
// of the text. The receiver owns the string and has to release it.
OSStatus answerString(std::string_view text, UInt32& ioSize, void* data, bool sizeOnly) {
    if (sizeOnly) {
        ioSize = sizeof(LoftsoundStringRef);
        return 0;
    }
    // Checked before the string is made, so that a refused call leaves no string without an owner.
    if (ioSize < sizeof(LoftsoundStringRef)) return kAudioHardwareBadPropertySizeError;
    LoftsoundStringRef string = makeOwnedString(text);
    if (!string) return kAudioHardwareUnspecifiedError;
    std::memcpy(data, &string, sizeof string);
    ioSize = sizeof string;
    return 0;
}

// The stream configuration: one buffer of `channels` channels, or none.
OSStatus answerConfiguration(UInt32 channels, UInt32 frames, UInt32& ioSize, void* data, bool sizeOnly) {
    const UInt32 buffers = channels ? 1 : 0;
    // A list with no buffers still has its header, so zero channels give a valid, non-empty answer
    // with mNumberBuffers at 0.
    const UInt32 size = UInt32(AudioBufferListSize(buffers));
    if (sizeOnly) {
        ioSize = size;
        return 0;
    }
    if (ioSize < size) return kAudioHardwareBadPropertySizeError;
    std::memset(data, 0, size);
    auto* list = static_cast<AudioBufferList*>(data);
    list->mNumberBuffers = buffers;
    // The samples count as interleaved 32-bit floats: 2 channels at 512 frames give 512 * 2 * 4 =
    // 4096 bytes. The data pointer is null because this describes a layout and carries no audio.
    if (buffers) list->mBuffers[0] = {channels, UInt32(frames * channels * sizeof(Float32)), nullptr};
    ioSize = size;
    return 0;
}

} // namespace hal

using namespace hal;

// ---- the process-wide layer ----

std::vector<std::filesystem::path> HAL::defaultPlugInFolders() {
    std::filesystem::path user;
    // A variable that is set but empty counts as unset. With neither variable usable, `user` stays
    // empty and the system folder is the sole entry, which avoids a path relative to the working
    // directory.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
        user = data;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        user = std::filesystem::path(home) / ".local/share";
    }
    std::vector<std::filesystem::path> folders{"/usr/local/lib/loftsound/Plug-Ins/HAL"};
    if (!user.empty()) folders.push_back(user / "Loftsound/Plug-Ins/HAL");
    return folders;
}

// The backend stays null here, so a shared layer made on first use has plug-in devices but no
// system devices. A program that wants those passes a backend to resetShared.
HAL::Options HAL::defaultOptions() {
    return Options{};
}

HAL& HAL::shared() {
    // The lock covers the construction too, so two threads arriving together get the same layer.
    // It is gone once the reference is returned, and that reference is valid until resetShared
    // replaces the layer.
    std::lock_guard lock(sharedMutex);
    if (!sharedHAL) sharedHAL = std::make_unique<HAL>(defaultOptions());
    return *sharedHAL;
}

void HAL::resetShared(Options options) {
    std::lock_guard lock(sharedMutex);
    // The old layer is torn down completely before the new one is built. Assigning directly would
    // construct the new one first, and both would have the plug-ins loaded and the backend in use
    // at the same time.
    sharedHAL.reset();
    sharedHAL = std::make_unique<HAL>(std::move(options));
}

HAL::Impl::Impl(Options opts) : options(std::move(opts)) {}

// Tears down in order of dependence: engines first, since they use the drivers and the taps, then
// the taps, then the plug-ins.
HAL::Impl::~Impl() {
    std::map<AudioObjectID, std::shared_ptr<DeviceIO>> engines;
    {
        std::lock_guard lock(mutex);
        // The map is moved out under the lock and the engines are shut down without it, because an
        // I/O procedure still running may call into the layer and need this mutex.
        engines.swap(io);
    }
    for (auto& [id, engine] : engines)
        engine->shutdown();
    // Drops this map's references while the drivers and the backend's taps that the engines were
    // built on still exist.
    engines.clear();
    std::map<AudioObjectID, TapEntry> leftTaps;
    {
        std::lock_guard lock(mutex);
        leftTaps.swap(taps);
    }
    if (options.backend)
        for (auto& [id, tap] : leftTaps)
            options.backend->destroyTap(tap.handle);
    for (auto& p : plugIns) {
        // The function table and the driver's code live in the library, so Release has to run
        // before dlclose unmaps them.
        p->table->Release(p->driver);
        dlclose(p->library);
    }
}

HAL::HAL(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    // Loading waits until impl_ is set and the options are stored, since they name the folders to
    // search.
    impl_->loadPlugIns();
}
// Defined here and not in the header because unique_ptr needs the complete Impl type to delete it.
HAL::~HAL() = default;

// Takes no lock itself; deviceListLocked calls it with the mutex held, and locking again would
// deadlock. Numbers come from one counter for all kinds of objects, so a device and a plug-in
// cannot share one.
AudioObjectID HAL::Impl::newObject(ObjectEntry entry) {
    const AudioObjectID id = nextObjectID++;
    objects[id] = std::move(entry);
    return id;
}

// Returns a copy, so the caller can go on using the entry after the lock is released, even if the
// map changes meanwhile.
std::optional<ObjectEntry> HAL::Impl::entry(AudioObjectID object) const {
    std::lock_guard lock(mutex);
    const auto it = objects.find(object);
    if (it == objects.end()) return std::nullopt;
    return it->second;
}

// Lists plug-in devices first, then the backend's, then aggregates. It also changes state: a
// backend device gets its number the first time it is seen here, which is why other lookups call
// this before searching `objects`.
std::vector<AudioObjectID> HAL::Impl::deviceListLocked() {
    std::vector<AudioObjectID> list;
    for (const auto& [id, e] : objects)
        if (e.type == ObjectType::plugInDevice) list.push_back(id);
    if (options.backend) {
        for (const auto& device : options.backend->devices()) {
            // The UID is the key to a stable number. The 0 is a placeholder, replaced at once when
            // the UID is new; a known UID keeps its earlier number, even if the device was absent
            // from the backend's list for a while.
            auto [it, added] = backendDeviceIDs.try_emplace(device.uid, 0);
            if (added) it->second = newObject({ObjectType::backendDevice, nullptr, 0, device.uid, 0});
            list.push_back(it->second);
        }
    }
    for (const auto& [id, aggregate] : aggregates)
        list.push_back(id);
    return list;
}

std::optional<BackendDevice> HAL::Impl::backendDevice(const std::string& uid) const {
    if (!options.backend) return std::nullopt;
    for (auto& device : options.backend->devices())
        if (device.uid == uid) return device;
    return std::nullopt;
}

// Finds the device's engine or makes and stores it, all under one lock, so that concurrent callers
// end up with the same engine. That matters because the engine holds the buffer size: a size set
// before the first I/O procedure is created is kept. Returns null for unknown numbers and for
// objects that are not devices.
std::shared_ptr<DeviceIO> HAL::Impl::deviceIO(AudioObjectID device) {
    std::lock_guard lock(mutex);
    if (auto it = io.find(device); it != io.end()) return it->second;
    const auto it = objects.find(device);
    if (it == objects.end()) return nullptr;
    const ObjectEntry& e = it->second;
    std::shared_ptr<DeviceIO> made;
    if (e.type == ObjectType::plugInDevice) {
        made = std::make_shared<PlugInDeviceIO>(device, e.plugIn->driver, e.local);
    } else if (e.type == ObjectType::backendDevice && options.backend) {
        // A backend source is named either by a device UID with tap 0, as here, or by an empty UID
        // with a tap handle, as for the aggregate below.
        made = std::make_shared<BackendDeviceIO>(device, options.backend, BackendSource{e.uid, 0});
    } else if (e.type == ObjectType::aggregate && options.backend) {
        made = std::make_shared<BackendDeviceIO>(device, options.backend,
                                                 BackendSource{{}, aggregates.at(device).tap});
    }
    // A null result is not stored, so a failed lookup leaves no empty entry for existingIO to
    // find.
    if (made) io[device] = made;
    return made;
}

// ---- properties ----

OSStatus HAL::Impl::systemProperty(const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                                   const void* qualifier, UInt32& ioSize, void* data, bool sizeOnly) {
    switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
        return answerU32(kAudioObjectClassID, ioSize, data, sizeOnly);
    case kAudioObjectPropertyClass:
        return answerU32(kAudioSystemObjectClassID, ioSize, data, sizeOnly);
    case kAudioHardwarePropertyDevices: {
        std::vector<AudioObjectID> list;
        {
            std::lock_guard lock(mutex);
            list = deviceListLocked();
        }
        return answerList(list, ioSize, data, sizeOnly);
    }
    case kAudioHardwarePropertyPlugInList: {
        std::vector<AudioObjectID> list;
        std::lock_guard lock(mutex);
        for (const auto& p : plugIns)
            list.push_back(p->globalOf.at(kAudioObjectPlugInObject));
        return answerList(list, ioSize, data, sizeOnly);
    }
    case kAudioHardwarePropertyProcessObjectList: {
        std::vector<AudioObjectID> list;
        {
            std::lock_guard lock(mutex);
            list = processListLocked();
        }
        return answerList(list, ioSize, data, sizeOnly);
    }
    case kAudioHardwarePropertyTapList: {
        std::vector<AudioObjectID> list;
        std::lock_guard lock(mutex);
        for (const auto& [id, tap] : taps)
            list.push_back(id);
        return answerList(list, ioSize, data, sizeOnly);
    }
    case kAudioHardwarePropertyDefaultInputDevice:
    case kAudioHardwarePropertyDefaultOutputDevice: {
        // The size is known without asking the backend, so a size query succeeds even when there
        // is no default device and reading the value would fail.
        if (sizeOnly) return answerU32(0, ioSize, data, true);
        std::optional<std::string> uid;
        if (options.backend)
            uid = address.mSelector == kAudioHardwarePropertyDefaultInputDevice
                      ? options.backend->defaultInputUID()
                      : options.backend->defaultOutputUID();
        if (!uid) return kAudioHardwareUnspecifiedError;
        AudioObjectID device = kAudioObjectUnknown;
        {
            std::lock_guard lock(mutex);
            deviceListLocked(); // numbers the backend's devices
            // The backend names its default by UID, and a plug-in device with that UID matches as
            // well. If several match, the first one is kept, which is the lowest number because
            // the map is ordered by it.
            for (const auto& [id, e] : objects)
                if ((e.type == ObjectType::plugInDevice || e.type == ObjectType::backendDevice) &&
                    e.uid == *uid)
                    device = device ? device : id;
        }
        if (!device) return kAudioHardwareUnspecifiedError;
        return answerU32(device, ioSize, data, false);
    }
    case kAudioHardwarePropertyTranslateUIDToDevice: {
        if (sizeOnly) return answerU32(0, ioSize, data, true);
        // The qualifier holds a pointer to a string, not the characters, so its size must be that
        // of the pointer.
        if (qualifierSize != sizeof(LoftsoundStringRef) || !qualifier)
            return kAudioHardwareBadPropertySizeError;
        LoftsoundStringRef uid;
        // Copied out because the caller's qualifier is a plain byte pointer with no promise of
        // alignment.
        std::memcpy(&uid, qualifier, sizeof uid);
        AudioObjectID device = kAudioObjectUnknown;
        if (uid && uid->utf8) {
            const std::string wanted(uid->utf8, uid->length);
            std::lock_guard lock(mutex);
            const auto list = deviceListLocked();
            for (AudioObjectID id : list) {
                const ObjectEntry& e = objects.at(id);
                // An aggregate's UID is read from its description; the other devices carry theirs
                // in the object entry.
                const std::string& have =
                    e.type == ObjectType::aggregate ? aggregates.at(id).description.uid : e.uid;
                if (have == wanted) {
                    device = id;
                    break;
                }
            }
        }
        // No match is a success with kAudioObjectUnknown as the value, unlike the default-device
        // selectors above, which return an error.
        return answerU32(device, ioSize, data, false);
    }
    case kAudioHardwarePropertyTranslatePIDToProcessObject: {
        if (sizeOnly) return answerU32(0, ioSize, data, true);
        if (qualifierSize != sizeof(SInt32) || !qualifier) return kAudioHardwareBadPropertySizeError;
        SInt32 pid;
        std::memcpy(&pid, qualifier, sizeof pid);
        AudioObjectID process = kAudioObjectUnknown;
        {
            std::lock_guard lock(mutex);
            // Called for its effect on the numbering; the returned list is not needed.
            processListLocked();
            // A process number counts only while its object still exists, so a leftover pid entry
            // yields kAudioObjectUnknown and not a dead number.
            if (auto it = processIDs.find(pid); it != processIDs.end() && objects.count(it->second))
                process = it->second;
        }
        return answerU32(process, ioSize, data, false);
    }
    }
    return kAudioHardwareUnknownPropertyError;
}

// Properties that this layer answers for every device, whoever made it.
OSStatus HAL::Impl::hostDeviceProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       UInt32& ioSize, void* data, bool sizeOnly, bool& answered) {
    // `answered` tells the caller whether the status is final. Without it, an error from here,
    // such as too little room, would look the same as a selector this layer does not handle, and
    // the request would wrongly go on to the plug-in or backend.
    answered = true;
    switch (address.mSelector) {
    case kAudioDevicePropertyBufferFrameSize: {
        auto engine = deviceIO(object);
        if (!engine) break;
        return answerU32(engine->bufferFrames.load(), ioSize, data, sizeOnly);
    }
    case kAudioDevicePropertyBufferFrameSizeRange: {
        const AudioValueRange range{Float64(DeviceIO::kMinBufferFrames), Float64(DeviceIO::kMaxBufferFrames)};
        return answer(&range, sizeof range, ioSize, data, sizeOnly);
    }
    }
    answered = false;
    return kAudioHardwareUnknownPropertyError;
}

OSStatus HAL::Impl::plugInProperty(AudioObjectID object, const ObjectEntry& e,
                                   const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                                   const void* qualifier, UInt32& ioSize, void* data, bool sizeOnly) {
    // Two numberings meet in this method: `object` is this layer's number, while e.local and
    // whatever the plug-in returns are in the plug-in's. The plug-in is called without the mutex
    // held.
    LoadedPlugIn& p = *e.plugIn;
    if (e.type == ObjectType::plugInDevice && address.mSelector == kAudioDevicePropertyStreamConfiguration) {
        // The channels of the device's streams in that scope, each stream one buffer.
        const AudioObjectPropertyAddress streamsAddress{kAudioDevicePropertyStreams, address.mScope, 0};
        // Room for 8 identifiers, 32 bytes, which bounds how many streams are counted.
        AudioObjectID streams[8];
        UInt32 size = 0;
        if (p.table->GetPropertyData(p.driver, e.local, 0, &streamsAddress, 0, nullptr, sizeof streams, &size,
                                     streams))
            return kAudioHardwareUnknownPropertyError;
        UInt32 channels = 0;
        for (UInt32 i = 0; i < size / 4; ++i) {
            const AudioObjectPropertyAddress formatAddress{kAudioStreamPropertyVirtualFormat,
                                                           kAudioObjectPropertyScopeGlobal, 0};
            AudioStreamBasicDescription format{};
            UInt32 got = 0;
            // The stream numbers are still the plug-in's, so the plug-in is asked directly;
            // getPropertyData would read them as this layer's. A stream whose format cannot be
            // read adds no channels.
            if (p.table->GetPropertyData(p.driver, streams[i], 0, &formatAddress, 0, nullptr, sizeof format,
                                         &got, &format) == 0)
                channels += format.mChannelsPerFrame;
        }
        auto engine = deviceIO(object);
        // The channels of all streams are added up into a single buffer: two stereo streams give
        // one buffer of 4 channels.
        return answerConfiguration(channels, engine ? engine->bufferFrames.load() : 0, ioSize, data,
                                   sizeOnly);
    }
    OSStatus status;
    if (sizeOnly) {
        status =
            p.table->GetPropertyDataSize(p.driver, e.local, 0, &address, qualifierSize, qualifier, &ioSize);
    } else {
        // Kept apart from ioSize so that a failed call leaves the caller's size as it was.
        UInt32 written = 0;
        status = p.table->GetPropertyData(p.driver, e.local, 0, &address, qualifierSize, qualifier, ioSize,
                                          &written, data);
        if (status == 0) {
            ioSize = written;
            if (holdsObjectIDs(address.mSelector)) {
                auto* ids = static_cast<AudioObjectID*>(data);
                std::lock_guard lock(mutex);
                for (UInt32 i = 0; i < written / 4; ++i) {
                    const auto it = p.globalOf.find(ids[i]);
                    // An identifier without a number here becomes kAudioObjectUnknown. Passed
                    // through unchanged, it could name an unrelated object of this layer.
                    ids[i] = it == p.globalOf.end() ? AudioObjectID(kAudioObjectUnknown) : it->second;
                }
            }
        }
    }
    return status;
}

std::optional<std::string> HAL::string(AudioObjectID object, AudioObjectPropertySelector selector,
                                       AudioObjectPropertyScope scope) const {
    LoftsoundStringRef value = nullptr;
    UInt32 size = sizeof value;
    const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
    // The selector has to be one with a string value: the size check rejects other sizes, but any
    // pointer-sized value would be taken for a string reference.
    if (getPropertyData(object, address, 0, nullptr, size, &value) != 0 || size != sizeof value || !value)
        return std::nullopt;
    // The text is copied by length before the release, since the characters may go away with the
    // string.
    std::string text(value->utf8 ? value->utf8 : "", value->utf8 ? value->length : 0);
    LoftsoundStringRelease(value);
    return text;
}

std::optional<UInt32> HAL::uint32(AudioObjectID object, AudioObjectPropertySelector selector,
                                  AudioObjectPropertyScope scope) const {
    UInt32 value = 0, size = 4;
    const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
    if (getPropertyData(object, address, 0, nullptr, size, &value) != 0 || size != 4) return std::nullopt;
    return value;
}

OSStatus HAL::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  UInt32 qualifierSize, const void* qualifier, UInt32& outSize) const {
    UInt32 size = 0;
    // The null data pointer selects size-only mode. outSize is written on success only.
    const OSStatus status = getPropertyData(object, address, qualifierSize, qualifier, size, nullptr);
    if (status == 0) outSize = size;
    return status;
}

OSStatus HAL::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                              UInt32 qualifierSize, const void* qualifier, UInt32& ioDataSize,
                              void* outData) const {
    // A null data pointer asks for the size only (getPropertyDataSize).
    const bool sizeOnly = outData == nullptr;
    Impl& d = *impl_;
    if (object == kAudioObjectSystemObject)
        return d.systemProperty(address, qualifierSize, qualifier, ioDataSize, outData, sizeOnly);
    // A private copy of the entry, so no lock is held while the property is answered.
    const auto e = d.entry(object);
    if (!e) return kAudioHardwareBadObjectError;
    if (e->type == ObjectType::plugInDevice || e->type == ObjectType::backendDevice ||
        e->type == ObjectType::aggregate) {
        bool answered = false;
        // Asked before the plug-in, so a plug-in's own idea of the buffer size is not consulted
        // and all devices follow the size this layer keeps.
        const OSStatus status =
            d.hostDeviceProperty(object, address, ioDataSize, outData, sizeOnly, answered);
        if (answered) return status;
    }
    switch (e->type) {
    case ObjectType::plugIn:
    case ObjectType::plugInDevice:
    case ObjectType::plugInObject:
        return d.plugInProperty(object, *e, address, qualifierSize, qualifier, ioDataSize, outData, sizeOnly);
    default:
        return d.backendProperty(object, *e, address, ioDataSize, outData, sizeOnly);
    }
}

bool HAL::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
    UInt32 size = 0;
    // Asks without a qualifier. The UID and pid translations still count as present, because they
    // answer a size query before they check the qualifier.
    return getPropertyDataSize(object, address, 0, nullptr, size) == 0;
}

OSStatus HAL::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 bool& outSettable) const {
    UInt32 size = 0;
    // The size query stands in for an existence check: an unknown object or property returns its
    // error here and outSettable is left alone.
    if (const OSStatus status = getPropertyDataSize(object, address, 0, nullptr, size)) return status;
    if (address.mSelector == kAudioDevicePropertyBufferFrameSize) {
        outSettable = true;
        return 0;
    }
    const auto e = impl_->entry(object);
    if (e && (e->type == ObjectType::plugIn || e->type == ObjectType::plugInDevice ||
              e->type == ObjectType::plugInObject)) {
        Boolean settable = 0;
        const OSStatus status =
            e->plugIn->table->IsPropertySettable(e->plugIn->driver, e->local, 0, &address, &settable);
        outSettable = settable != 0;
        return status;
    }
    outSettable = false;
    return 0;
}

OSStatus HAL::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                              UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                              const void* data) {
    if (object == kAudioObjectSystemObject) return kAudioHardwareUnknownPropertyError;
    const auto e = impl_->entry(object);
    if (!e) return kAudioHardwareBadObjectError;
    // Taken before the plug-in branch, so writes go to the same engine value that
    // hostDeviceProperty reads back.
    if (address.mSelector == kAudioDevicePropertyBufferFrameSize &&
        (e->type == ObjectType::plugInDevice || e->type == ObjectType::backendDevice ||
         e->type == ObjectType::aggregate)) {
        if (dataSize != 4 || !data) return kAudioHardwareBadPropertySizeError;
        UInt32 frames;
        std::memcpy(&frames, data, 4);
        return setBufferFrameSize(object, frames);
    }
    if (e->type == ObjectType::plugIn || e->type == ObjectType::plugInDevice ||
        e->type == ObjectType::plugInObject)
        return e->plugIn->table->SetPropertyData(e->plugIn->driver, e->local, 0, &address, qualifierSize,
                                                 qualifier, dataSize, data);
    return kAudioHardwareUnknownPropertyError;
}

// The returned token is the one handle for removal, so the same listener can be added twice and
// each registration removed separately.
uint64_t HAL::addPropertyListener(AudioObjectID object, AudioObjectPropertyListener listener) {
    std::lock_guard lock(impl_->mutex);
    const uint64_t token = impl_->nextToken++;
    impl_->listeners[token] = {object, std::move(listener)};
    return token;
}

void HAL::removePropertyListener(uint64_t token) {
    std::lock_guard lock(impl_->mutex);
    impl_->listeners.erase(token);
}

// ---- devices ----

std::vector<AudioObjectID> HAL::devices() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->deviceListLocked();
}

AudioObjectID HAL::deviceForUID(std::string_view uid) const {
    // A borrowed string on the stack: the release function is null because nothing was allocated,
    // and it must not outlive this call. The length travels with it, so `uid` needs no closing
    // NUL.
    const LoftsoundString wanted{nullptr, uid.size(), uid.data()};
    LoftsoundStringRef ref = &wanted;
    return translateToObject(*this, kAudioHardwarePropertyTranslateUIDToDevice, sizeof ref, &ref);
}

AudioObjectID HAL::defaultOutputDevice() const {
    return uint32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice)
        .value_or(kAudioObjectUnknown);
}

AudioObjectID HAL::defaultInputDevice() const {
    return uint32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice)
        .value_or(kAudioObjectUnknown);
}

std::optional<std::string> HAL::deviceUID(AudioObjectID device) const {
    return string(device, kAudioDevicePropertyDeviceUID);
}

std::optional<std::string> HAL::deviceName(AudioObjectID device) const {
    return string(device, kAudioObjectPropertyName);
}

OSStatus HAL::setBufferFrameSize(AudioObjectID device, UInt32 frames) {
    auto engine = impl_->deviceIO(device);
    // The device is checked before the range, so an unknown device reports a bad device whatever
    // the frame count. Both limits are allowed: 16 is accepted, 15 is refused.
    if (!engine) return kAudioHardwareBadDeviceError;
    if (frames < DeviceIO::kMinBufferFrames || frames > DeviceIO::kMaxBufferFrames)
        return kAudioHardwareIllegalOperationError;
    engine->bufferFrames.store(frames);
    return 0;
}

UInt32 HAL::bufferFrameSize(AudioObjectID device) const {
    auto engine = impl_->deviceIO(device);
    return engine ? engine->bufferFrames.load() : 0;
}

// ---- I/O procedures ----

OSStatus HAL::createIOProc(AudioObjectID device, AudioDeviceIOProc proc, AudioDeviceIOProcID& outID) {
    if (!proc) return kAudioHardwareIllegalOperationError;
    auto engine = impl_->deviceIO(device);
    if (!engine) return kAudioHardwareBadDeviceError;
    // The counter belongs to the layer and not to the device, so procedures on different devices
    // get different identifiers. outID is written only after the engine has accepted the
    // procedure.
    const AudioDeviceIOProcID id = impl_->nextProcID++;
    if (const OSStatus status = engine->createProc(std::move(proc), id)) return status;
    outID = id;
    return 0;
}

namespace {
// Unlike deviceIO, this makes nothing: a device without an engine has no procedure to act on. The
// returned reference keeps the engine alive after the lock is released.
std::shared_ptr<DeviceIO> existingIO(HAL::Impl& impl, AudioObjectID device) {
    std::lock_guard lock(impl.mutex);
    const auto it = impl.io.find(device);
    return it == impl.io.end() ? nullptr : it->second;
}
} // namespace

OSStatus HAL::start(AudioObjectID device, AudioDeviceIOProcID proc) {
    auto engine = existingIO(*impl_, device);
    return engine ? engine->start(proc) : kAudioHardwareBadDeviceError;
}

OSStatus HAL::stop(AudioObjectID device, AudioDeviceIOProcID proc) {
    auto engine = existingIO(*impl_, device);
    return engine ? engine->stop(proc) : kAudioHardwareBadDeviceError;
}

OSStatus HAL::destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc) {
    auto engine = existingIO(*impl_, device);
    // The mutex is already free here. Destroying waits for a cycle in flight, and a procedure in
    // that cycle that called into the layer would otherwise wait for this thread in turn.
    return engine ? engine->destroy(proc) : kAudioHardwareBadDeviceError;
}

std::vector<std::filesystem::path> HAL::loadedPlugIns() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::filesystem::path> bundles;
    for (const auto& p : impl_->plugIns)
        bundles.push_back(p->bundle);
    return bundles;
}

} // namespace loftsound
