/*
 * Builds one reader's statistics from the current run. Listener counts and pings describe the
 * present moment, while the health figures cover the time since that reader last asked. Those are
 * drained from capture, sender and server into one set, merged through statsWindows_, and copied
 * out of the reader's window.
 */
#include "LoftsoundCore/Runtime/Runtime.h"

#include "LoftsoundCore/Audio/AudioSender.h"
#include "LoftsoundCore/Audio/PCM.h"
#include "LoftsoundCore/Capture/AudioCaptureService.h"
#include "LoftsoundCore/Server/Server.h"
#include "LoftsoundCore/Runtime/RuntimeRun.h"

namespace loftsound {

Runtime::StatsReader Runtime::addStatsReader() {
    return statsWindows_.addReader();
}

std::optional<Runtime::Stats> Runtime::currentStats(StatsReader reader) {
    auto run = currentRun();
    // The copied run keeps these parts alive through the reading, even if a stop begins meanwhile.
    if (!isRunning_ || !run || !run->server || !run->capture || !run->sender) return std::nullopt;
    Server& server = *run->server;

    Stats stats;
    stats.listeners = server.listenerCount();
    stats.aacListeners = server.aacListenerCount();
    stats.talkListeners = server.talkListenerCount();
    stats.videoListeners = server.count("videoViewers");

    // Every source resets as it is read; what one reader takes is folded into every reader's window.
    RuntimeStatsFigures fresh;
    {
        // A capture being stopped or restarted on the lifecycle queue keeps its figures for the
        // next reading rather than making this one wait.
        std::unique_lock guard(run->captureLock, std::try_to_lock);
        // When the lock is busy, the io fields of fresh keep their defaults and the other sources
        // are still read.
        if (guard.owns_lock()) {
            CaptureTap* tap = run->capture->tap();
            // A capture with a tap is measured at the tap; without one, the bridge holds the
            // figures.
            const AudioBridge::IOHealth io = tap ? tap->takeHealth() : run->capture->bridge().takeHealth();
            fresh.ioCallbacks = io.callbacks;
            fresh.ioMaxGapMs = io.maxGapMs;
            fresh.ioLateCallbacks = io.lateCallbacks;
            fresh.ioPeakLevel = io.peakLevel;
        }
    }
    const SenderHealth::Peaks sender = run->sender->health().readAndReset();
    fresh.senderMaxGapMs = sender.maxGapMs;
    fresh.senderPeakChunkBytes = sender.peakChunkBytes;
    const Server::NetworkHealth network = server.takeNetworkHealth();
    fresh.clientPeakPendingBytes = network.maxPendingBytes;
    fresh.dropped = network.dropped;

    const RuntimeStatsFigures window = statsWindows_.take(reader, fresh);
    stats.ioCallbacks = window.ioCallbacks;
    stats.ioMaxGapMs = window.ioMaxGapMs;
    stats.ioLateCallbacks = window.ioLateCallbacks;
    stats.ioPeakLevel = window.ioPeakLevel;
    stats.senderMaxGapMs = window.senderMaxGapMs;
    // Byte peaks become playing time: wire-format audio runs at 192000 bytes a second, so 19200
    // bytes are 100 ms.
    stats.senderPeakBurstMs = PCM::milliseconds(window.senderPeakChunkBytes);
    stats.clientBacklogMs = PCM::milliseconds(window.clientPeakPendingBytes);
    stats.dropped = window.dropped;

    for (auto& ping : server.currentPings())
        stats.pings.push_back({std::move(ping.label), ping.rttMs});
    return stats;
}

} // namespace loftsound
