/*
 * Writes the bytes before signalling, so the reader is not woken ahead of its data.
 */
#include "LoftsoundCore/Audio/PCMPipe.h"

namespace loftsound {

PCMPipe::PCMPipe(double seconds)
    : ring_(int64_t(seconds * WireFormat::sampleRate) * WireFormat::bytesPerFrame) {}

void PCMPipe::write(const PCMBuffer& buffer) {
    ring_.write(buffer);
    signal_.signal();
}

} // namespace loftsound
