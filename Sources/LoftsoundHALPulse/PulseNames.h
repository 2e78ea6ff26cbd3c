#pragma once

namespace loftsound::PulseNames {

// The server-side names of what we make ourselves. Server names allow no blanks; the names people
// see are the descriptions.
constexpr const char* speakerSink = "Loftsound";          // described "Loftsound"
constexpr const char* micSource = "Loftsound_Mic";        // described "Loftsound Mic"
constexpr const char* micFeedSink = "Loftsound_Mic_Feed"; // the private sink behind the microphone
constexpr const char* muteSinkPrefix = "loftsound_tap_mute_";

// The plug-in devices that our virtual devices stand for.
constexpr const char* speakerUID = "LoftsoundSpeaker";
constexpr const char* micUID = "LoftsoundMic";

// Unique identifiers of the server's devices as the hardware layer lists them.
constexpr const char* sinkUIDPrefix = "pulse-sink:";
constexpr const char* sourceUIDPrefix = "pulse-source:";

} // namespace loftsound::PulseNames
