#include "LoftsoundHAL/HAL.h"

#include <cstdlib>
#include <mutex>

namespace loftsound {

// Placeholder: the layer answers as if no plug-in and no backend were present.
class HAL::Impl {
public:
    Options options;
};

std::vector<std::filesystem::path> HAL::defaultPlugInFolders() {
    std::filesystem::path user;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
        user = data;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        user = std::filesystem::path(home) / ".local/share";
    }
    std::vector<std::filesystem::path> folders{"/usr/local/lib/loftsound/Plug-Ins/HAL"};
    if (!user.empty()) folders.push_back(user / "Loftsound/Plug-Ins/HAL");
    return folders;
}

HAL::Options HAL::defaultOptions() { return Options{}; }

namespace {
std::mutex sharedMutex;
std::unique_ptr<HAL> sharedHAL;
} // namespace

HAL& HAL::shared() {
    std::lock_guard lock(sharedMutex);
    if (!sharedHAL) sharedHAL = std::make_unique<HAL>(defaultOptions());
    return *sharedHAL;
}

void HAL::resetShared(Options options) {
    std::lock_guard lock(sharedMutex);
    sharedHAL.reset();
    sharedHAL = std::make_unique<HAL>(std::move(options));
}

HAL::HAL(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }
HAL::~HAL() = default;

std::vector<AudioObjectID> HAL::devices() const { return {}; }
AudioObjectID HAL::deviceForUID(std::string_view) const { return kAudioObjectUnknown; }
AudioObjectID HAL::defaultOutputDevice() const { return kAudioObjectUnknown; }
AudioObjectID HAL::defaultInputDevice() const { return kAudioObjectUnknown; }
std::optional<std::string> HAL::deviceUID(AudioObjectID) const { return std::nullopt; }
std::optional<std::string> HAL::deviceName(AudioObjectID) const { return std::nullopt; }
std::optional<std::string> HAL::string(AudioObjectID, AudioObjectPropertySelector, AudioObjectPropertyScope) const {
    return std::nullopt;
}
std::optional<UInt32> HAL::uint32(AudioObjectID, AudioObjectPropertySelector, AudioObjectPropertyScope) const {
    return std::nullopt;
}
bool HAL::hasProperty(AudioObjectID, const AudioObjectPropertyAddress&) const { return false; }
OSStatus HAL::isPropertySettable(AudioObjectID, const AudioObjectPropertyAddress&, bool&) const {
    return kAudioHardwareBadObjectError;
}
OSStatus HAL::getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*,
                                  UInt32&) const {
    return kAudioHardwareBadObjectError;
}
OSStatus HAL::getPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*, UInt32&,
                              void*) const {
    return kAudioHardwareBadObjectError;
}
OSStatus HAL::setPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*, UInt32,
                              const void*) {
    return kAudioHardwareBadObjectError;
}
uint64_t HAL::addPropertyListener(AudioObjectID, AudioObjectPropertyListener) { return 0; }
void HAL::removePropertyListener(uint64_t) {}
OSStatus HAL::setBufferFrameSize(AudioObjectID, UInt32) { return kAudioHardwareBadObjectError; }
UInt32 HAL::bufferFrameSize(AudioObjectID) const { return 0; }
OSStatus HAL::createIOProc(AudioObjectID, AudioDeviceIOProc, AudioDeviceIOProcID&) {
    return kAudioHardwareBadObjectError;
}
OSStatus HAL::start(AudioObjectID, AudioDeviceIOProcID) { return kAudioHardwareBadObjectError; }
OSStatus HAL::stop(AudioObjectID, AudioDeviceIOProcID) { return kAudioHardwareBadObjectError; }
OSStatus HAL::destroyIOProc(AudioObjectID, AudioDeviceIOProcID) { return kAudioHardwareBadObjectError; }
std::vector<AudioObjectID> HAL::processObjects() const { return {}; }
AudioObjectID HAL::processObjectForPID(SInt32) const { return kAudioObjectUnknown; }
OSStatus HAL::createProcessTap(const TapDescription&, AudioObjectID&) { return kAudioHardwareUnsupportedOperationError; }
OSStatus HAL::destroyProcessTap(AudioObjectID) { return kAudioHardwareBadObjectError; }
OSStatus HAL::createAggregateDevice(const AggregateDeviceDescription&, AudioObjectID&) {
    return kAudioHardwareUnsupportedOperationError;
}
OSStatus HAL::destroyAggregateDevice(AudioObjectID) { return kAudioHardwareBadObjectError; }
std::vector<std::filesystem::path> HAL::loadedPlugIns() const { return {}; }

} // namespace loftsound
