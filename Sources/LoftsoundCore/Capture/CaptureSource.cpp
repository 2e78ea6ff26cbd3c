/*
 * Supplies the log text of a capture source and the message of a capture error; the final return
 * serves only a kind outside the enum.
 */
#include "LoftsoundCore/Capture/CaptureSource.h"

namespace loftsound {

std::string CaptureSource::description() const {
    switch (kind) {
    case Kind::wholeMachine:
        return "wholeMac";
    case Kind::testTone:
        return "testTone";
    case Kind::silence:
        return "silence";
    case Kind::apps: {
        std::string text = "apps([";
        for (size_t i = 0; i < processes.size(); ++i) {
            // The separator precedes every item but the first: one process 7 gives "apps([7])", an
            // empty list "apps([])".
            if (i) text += ", ";
            text += std::to_string(processes[i]);
        }
        return text + "])";
    }
    }
    return "?";
}

// App capture stands on the sound server's per-stream monitors, the machine's process taps.
CaptureError::CaptureError(Kind kind)
    : std::runtime_error(
          "capturing specific apps needs a running PulseAudio sound server (or pipewire-pulse)"),
      kind_(kind) {}

} // namespace loftsound
