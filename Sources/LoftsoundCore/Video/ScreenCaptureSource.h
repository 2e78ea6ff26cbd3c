#pragma once

#include "LoftsoundCore/Video/CaptureCadence.h"
#include "LoftsoundCore/Video/CaptureDisplay.h"
#include "LoftsoundCore/Video/VideoFrameSource.h"
#include "LoftsoundCore/Video/VideoSourceInfo.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace loftsound {

class CaptureStream;
class QueueTimer;
class SerialQueue;

// Captures the main display (optionally its centred 16:9 part) or, given a list of apps, one of
// their windows chosen by WindowChoice and switchable by the viewer. It plans the picture size from
// the quality, restarts its stream only when the plan changes, watches the apps' windows, publishes
// what it shows and reports failures and its frame cadence as text.
//
// Threads: every member runs on `queue` (the owning streamer's); each evaluation runs on a task
// thread of the source's own and touches the state only through synchronous blocks on `queue`.
// onSource and onError are called from that task thread; onImage and onCadence on `queue`.
// Pictures reach `queue` one at a time: one that comes while the last still waits replaces it.
class ScreenCaptureSource final : public VideoFrameSource,
                                  public std::enable_shared_from_this<ScreenCaptureSource> {
public:
    using Plan = CapturePlan;
    using SourceHandler = std::function<void(const VideoSourceInfo&)>;
    using TextHandler = std::function<void(const std::string&)>;

    // Consecutive failures given up on; a retry follows each earlier one after retryDelay.
    static constexpr int64_t failuresReported = 5;
    static constexpr std::chrono::milliseconds retryDelay{1000};
    static constexpr std::chrono::milliseconds watchInterval{1000};
    // A window watch that sees no change still re-evaluates this often.
    static constexpr std::chrono::seconds fullEvaluationInterval{10};

    // appIdentities: apps (binary names) whose windows are captured; empty captures the display.
    static std::shared_ptr<ScreenCaptureSource> make(std::shared_ptr<SerialQueue> queue,
                                                     std::vector<std::string> appIdentities,
                                                     const VideoQuality& quality,
                                                     std::shared_ptr<CaptureDisplay> display = nullptr);
    ~ScreenCaptureSource() override;

    SourceHandler onSource;
    TextHandler onError;
    TextHandler onCadence;

    void start() override;
    void stop() override;
    void setQuality(const VideoQuality& quality) override;
    void selectWindow(uint32_t windowID) override;

    // The plan of the running stream (on `queue`).
    std::optional<Plan> currentPlan() const { return current_; }

    // What changes in a window list make the source look again: per window of the apps on layer
    // 0, its number, width ÷ 8, height ÷ 8 and whether it is on screen.
    static std::vector<int64_t> windowSignature(const std::vector<ListedWindow>& windows,
                                                const std::vector<std::string>& appIdentities);

private:
    ScreenCaptureSource(std::shared_ptr<SerialQueue> queue, std::vector<std::string> appIdentities,
                        const VideoQuality& quality, std::shared_ptr<CaptureDisplay> display);

    void evaluate();
    void finishEvaluation();
    void runEvaluation(int64_t run);
    void chooseAndCapture();
    void captureDisplay();
    void captureWindow();
    void publish(const VideoSourceInfo& info);
    void restart(const Plan& plan);
    void tearDown();
    void watchWindows();
    void frameArrived(uint64_t streamToken, const std::shared_ptr<const PixelBuffer>& image,
                      double captureMs);
    void streamStopped(uint64_t streamToken);

    std::shared_ptr<SerialQueue> queue_;
    std::unique_ptr<SerialQueue> task_; // runs evaluations, one at a time
    std::shared_ptr<CaptureDisplay> display_;
    std::vector<std::string> appIdentities_;
    VideoQuality quality_;
    int64_t startFailures_ = 0;
    bool loggedOffClock_ = false;
    bool isRunning_ = false;
    std::unique_ptr<CaptureStream> stream_;
    uint64_t streamToken_ = 0; // names the stream in stream_; frames of any other are ignored
    uint64_t nextStreamToken_ = 0;
    std::optional<Plan> current_;
    std::optional<uint32_t> preferredWindowID_;
    std::optional<VideoSourceInfo> lastSource_;
    bool isEvaluating_ = false;
    // A request came while an evaluation ran: it runs again when that one ends, so that a quality
    // or window change is never lost to the older evaluation storing its plan.
    bool evaluateAgain_ = false;
    std::chrono::steady_clock::time_point lastFullEvaluation_{};
    std::vector<int64_t> lastWindowSignature_;
    std::shared_ptr<QueueTimer> windowWatcher_;
    std::shared_ptr<QueueTimer> retry_;
    int64_t generation_ = 0;
    // Counts stops: an evaluation that began before the latest one speaks for nobody.
    int64_t runs_ = 0;
    CaptureCadence cadence_;
};

} // namespace loftsound
