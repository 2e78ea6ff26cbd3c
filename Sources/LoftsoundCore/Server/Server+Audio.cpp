#include "LoftsoundCore/Server/Server.h"

#include <cstdio>
#include <cstdlib>

namespace loftsound {

void Server::addSoundOutput(std::shared_ptr<SoundOutput> output) {
    const size_t count = soundOutputCount_.load(std::memory_order_relaxed);
    if (count == maxSoundOutputs) {
        std::fprintf(stderr, "Server: more than %zu sound outputs\n", maxSoundOutputs);
        std::abort();
    }
    output->startOutput();
    soundOutputs_[count] = std::move(output);
    soundOutputCount_.store(count + 1, std::memory_order_release);
}

void Server::stopOutputs() {
    const size_t count = soundOutputCount_.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i)
        soundOutputs_[i]->stopOutput();
}

void Server::flushOutputs() {
    const size_t count = soundOutputCount_.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i)
        soundOutputs_[i]->flushOutput();
}

// Runs on the sender thread for every processed chunk. Each output only copies the chunk into its
// ring, or drops it when it has nobody to send to; none allocates or waits on a lock that does not
// lend its priority.
void Server::consume(const PCMBuffer& chunk, double capturedAtMs) {
    const size_t count = soundOutputCount_.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i)
        soundOutputs_[i]->consume(chunk, capturedAtMs);
}

} // namespace loftsound
