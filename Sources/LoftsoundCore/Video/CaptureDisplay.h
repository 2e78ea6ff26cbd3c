#pragma once

#include "LoftsoundCore/Video/PixelBuffer.h"
#include "LoftsoundCore/Video/TVShape.h"
#include "LoftsoundCore/Video/WindowChoice.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace loftsound {

// What one capture stream shows and at which size.
struct CapturePlan {
    std::optional<uint32_t> windowID; // absent for display capture
    int64_t width = 0;                // encoded picture size, pixels
    int64_t height = 0;
    std::optional<TVShape::Rect> crop; // the part of the display captured (TV crop), display units
    TVShape::Rect display;             // the display's place on the screen (display capture only)

    bool operator==(const CapturePlan&) const = default;
};

// A running capture stream. Frames and its end are reported through the callbacks it was started
// with, from a thread of its own.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // Ends the stream and waits for its thread; no callback runs after it returns. Idempotent.
    virtual void stop() = 0;
    // Asks for a complete frame at the next tick even when nothing changed (a stream that has just
    // been put in use has its first frame owed).
    virtual void requestFrame() = 0;
};

// The display server as the screen capture source sees it: the main display, the window list and
// capture streams. The X11 one is made by makeX11CaptureDisplay; tests stand in fakes.
// Calls may come from several threads.
class CaptureDisplay {
public:
    // One captured picture (from a pool: release it soon) and its capture time in host-clock ms,
    // or a null image for a tick without a usable frame (an idle callback).
    using FrameSink = std::function<void(std::shared_ptr<const PixelBuffer> image, double captureMs)>;
    // The stream ended on its own (its window was destroyed, the connection broke).
    using StopSink = std::function<void()>;

    virtual ~CaptureDisplay() = default;

    // The main display's place and size. Throws VideoError::noDisplay when there is none (or no
    // display server), other errors as std::runtime_error.
    virtual TVShape::Rect mainDisplay() = 0;
    // The windows that could be captured, front to back. Throws like mainDisplay.
    virtual std::vector<ListedWindow> windows() = 0;
    // Starts a stream for the plan: the window alone when it names one, else the display's part.
    virtual std::unique_ptr<CaptureStream> startStream(const CapturePlan& plan, FrameSink onFrame,
                                                       StopSink onStopped) = 0;
};

// The X11 display named by $DISPLAY, connected on first use (and again after the connection is
// lost). Without $DISPLAY, or when it cannot be opened, every call throws VideoError::noDisplay.
std::shared_ptr<CaptureDisplay> makeX11CaptureDisplay();

} // namespace loftsound
