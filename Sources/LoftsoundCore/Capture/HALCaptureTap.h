#pragma once

#include "LoftsoundCore/Capture/CaptureTap.h"
#include "LoftsoundHAL/HAL.h"

#include <atomic>
#include <memory>
#include <string>

namespace loftsound {

// A process tap through the hardware layer: a private tap wrapped in a private aggregate device,
// with an I/O procedure on that device that converts the tapped sound to wire format exactly as the
// virtual speaker's capture does. Counts callbacks and the peak level; gaps are not measured.
class HALCaptureTap : public CaptureTap {
public:
    static constexpr const char* tapName = "Loftsound Process Tap";
    static constexpr const char* aggregateUIDPrefix = "com.loftsound.processtap.";

    HALCaptureTap(std::shared_ptr<PCMPipe> pipe, HAL& hal = HAL::shared());
    ~HALCaptureTap() override;

    void startSystemWide(bool muted) override;
    void start(const std::vector<AudioObjectID>& processes, bool muted) override;
    void stop() override;
    uint64_t totalCallbacks() const override { return totalCallbacks_.load(std::memory_order_relaxed); }
    AudioBridge::IOHealth takeHealth() override;

    AudioObjectID tapID() const { return tapID_; }
    AudioObjectID aggregateID() const { return aggregateID_; }

    // Taps through `hal`; whether the machine has taps at all is the caller's knowledge.
    static CaptureTapProvider provider(HAL& hal, bool tapsAvailable);
    // Whether the layer's default output is the virtual speaker.
    static bool systemOutputIsLoftsound(const HAL& hal = HAL::shared());

private:
    void makeAndStart(const std::vector<AudioObjectID>& processes, bool exclusive, bool muted);
    void callback(const AudioBufferList* input);

    HAL& hal_;
    std::shared_ptr<PCMPipe> pipe_;
    std::unique_ptr<int16_t[]> scratch_;
    AudioObjectID tapID_ = 0;
    AudioObjectID aggregateID_ = 0;
    AudioDeviceIOProcID ioProcID_ = 0;
    std::atomic<uint64_t> callbacks_{0};
    std::atomic<float> peakLevel_{0};
    std::atomic<uint64_t> totalCallbacks_{0};
};

} // namespace loftsound
