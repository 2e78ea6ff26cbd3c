#pragma once

#include "LoftsoundCore/Audio/PCMPipe.h"
#include "LoftsoundCore/Capture/AudioBridge.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace loftsound {

// A process tap capture as the capture service drives it: taps sound straight from processes
// through the hardware layer's taps and writes it into the capture pipe like the virtual speaker's
// capture does. Every start makes a new object, so its counters begin at 0. Starts throw
// ProcessTapError; stop() is safe at any time and more than once.
class CaptureTap {
public:
    virtual ~CaptureTap() = default;
    // Every process except this application; `muted` silences the tapped sound on its output.
    virtual void startSystemWide(bool muted) = 0;
    // Exactly the listed process objects; an empty list throws noProcessesSelected.
    virtual void start(const std::vector<AudioObjectID>& processes, bool muted) = 0;
    virtual void stop() = 0;
    virtual uint64_t totalCallbacks() const = 0;
    virtual AudioBridge::IOHealth takeHealth() = 0;
};

// What the capture service knows of process taps on this machine.
struct CaptureTapProvider {
    // Whether this machine has process taps at all; without them whole-machine capture falls back
    // to the virtual speaker silently and app capture is refused.
    std::function<bool()> available = [] { return false; };
    // A new, unstarted tap on the capture pipe.
    std::function<std::unique_ptr<CaptureTap>(std::shared_ptr<PCMPipe>)> make;
    // Whether the default output is the virtual speaker: the whole-machine tap is muted only then.
    std::function<bool()> systemOutputIsLoftsound = [] { return false; };
};

} // namespace loftsound
