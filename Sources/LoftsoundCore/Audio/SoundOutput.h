#pragma once

#include "LoftsoundCore/Audio/ChunkHandOff.h"
#include "LoftsoundCore/Audio/PCMConsumer.h"

namespace loftsound {

// A feature that takes the sender's sound (the PCM listeners, the WebRTC sessions, Broadcast
// mode). Its `consume` runs on the real-time sender: it hands the chunk to the feature's own
// thread (a ChunkHandOff) or, when the feature has nobody to send to, drops it, and that thread
// does the feature's work. The server that feeds it starts it when it is given, stops it with its
// own stop, and flushes it for tests.
class SoundOutput : public PCMConsumer {
public:
    void startOutput() { handOff().start(); }
    // The thread has ended when it returns; chunks not yet delivered are dropped.
    void stopOutput() { handOff().stop(); }
    // Waits until every chunk handed over before the call has been delivered; never from the
    // output's own thread.
    void flushOutput() { handOff().flush(); }

protected:
    // The feature's hand-off, which its `consume` feeds.
    virtual ChunkHandOff& handOff() = 0;
};

} // namespace loftsound
