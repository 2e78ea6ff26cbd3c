/*
 * Builds the ready-made errors for a capture that cannot start. Each factory fixes one kind and
 * composes its finished message at creation; the three that take a status also repeat it as a
 * decimal number in the text.
 */
#include "LoftsoundCore/Capture/ProcessTapError.h"

namespace loftsound {

// Process taps are the sound server's per-stream monitors here, so that is what a failure points at.
ProcessTapError ProcessTapError::createTapFailed(OSStatus status) {
    return ProcessTapError(Kind::createTapFailed, status,
                           "could not create the audio process tap (OSStatus " + std::to_string(status) +
                               ") — process taps need a running PulseAudio sound server (or pipewire-pulse)");
}

ProcessTapError ProcessTapError::createAggregateFailed(OSStatus status) {
    return ProcessTapError(Kind::createAggregateFailed, status,
                           "could not create the tap's aggregate device (OSStatus " + std::to_string(status) +
                               ")");
}

ProcessTapError ProcessTapError::ioProcFailed(OSStatus status) {
    return ProcessTapError(Kind::ioProcFailed, status,
                           "could not start the tap's IOProc (OSStatus " + std::to_string(status) + ")");
}

ProcessTapError ProcessTapError::noProcessesSelected() {
    // There is no status to pass on, so 0 is stored and the text carries no number; tell this case
    // by its kind.
    return ProcessTapError(Kind::noProcessesSelected, 0, "no app selected to capture");
}

} // namespace loftsound
