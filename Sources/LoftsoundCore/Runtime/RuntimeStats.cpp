/*
 * Gives each reader its own window over shared readings: take folds a reading into all windows,
 * then empties only the caller's, under one mutex.
 */
#include "LoftsoundCore/Runtime/RuntimeStats.h"

#include <algorithm>

namespace loftsound {

void RuntimeStatsFigures::fold(const RuntimeStatsFigures& other) {
    ioCallbacks += other.ioCallbacks;
    ioMaxGapMs = std::max(ioMaxGapMs, other.ioMaxGapMs);
    ioLateCallbacks += other.ioLateCallbacks;
    ioPeakLevel = std::max(ioPeakLevel, other.ioPeakLevel);
    senderMaxGapMs = std::max(senderMaxGapMs, other.senderMaxGapMs);
    senderPeakChunkBytes = std::max(senderPeakChunkBytes, other.senderPeakChunkBytes);
    clientPeakPendingBytes = std::max(clientPeakPendingBytes, other.clientPeakPendingBytes);
    dropped += other.dropped;
}

RuntimeStatsWindows::ReaderID RuntimeStatsWindows::addReader() {
    std::lock_guard guard(lock_);
    const ReaderID reader = nextReader_++;
    windows_[reader] = {};
    return reader;
}

RuntimeStatsFigures RuntimeStatsWindows::take(ReaderID reader, const RuntimeStatsFigures& fresh) {
    std::lock_guard guard(lock_);
    // Must come before the loop, so that an unknown reader's new window also receives this
    // reading.
    windows_.try_emplace(reader);
    for (auto& [id, window] : windows_)
        window.fold(fresh);
    // From empty windows, if reader 0 takes 3 drops and reader 1 then takes 4, reader 1 gets 7 and
    // reader 0 keeps 4.
    RuntimeStatsFigures result = windows_[reader];
    windows_[reader] = {};
    return result;
}

void RuntimeStatsWindows::clear() {
    std::lock_guard guard(lock_);
    // The entries stay, so IDs already handed out keep their windows.
    for (auto& [id, window] : windows_)
        window = {};
}

} // namespace loftsound
