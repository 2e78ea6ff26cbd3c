#pragma once

#include "LoftsoundCore/Audio/PCMConsumer.h"
#include "LoftsoundCore/Audio/PCMPipe.h"
#include "LoftsoundCore/Audio/PCMProcessor.h"
#include "LoftsoundCore/Audio/SenderHealth.h"

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace loftsound {

// The audio engine's heartbeat: one real-time thread ("loftsound.sender") sleeps on the capture
// pipe's semaphore, drains the pipe in chunks of at most maxChunkBytes, runs every processor on
// each chunk in list order and hands it to every consumer in list order.
//
// The thread shares ownership of the pipe, the processors, the consumers and its own state; `stop`
// wakes it and waits for it, so once `stop` has returned the thread holds none of them any more. A
// drain in progress runs on to its short chunk before the flag is checked.
class AudioSender {
public:
    static constexpr int64_t maxChunkBytes = 16384; // 4096 frames, about 85 ms

    AudioSender(std::shared_ptr<PCMPipe> pipe, std::vector<std::shared_ptr<PCMProcessor>> processors,
                std::vector<std::shared_ptr<PCMConsumer>> consumers);
    // Stops the thread (a dropped sender has nobody left to stop it).
    ~AudioSender();
    AudioSender(const AudioSender&) = delete;
    AudioSender& operator=(const AudioSender&) = delete;

    // Starts the thread with a time-constrained schedule whose period is one capture buffer
    // (computation 30 % of it, constraint 85 %). A sender runs once: later calls do nothing.
    void start(double periodMs);
    // Sets the stop flag, wakes the thread and waits until it has ended. Safe to call twice and
    // from any thread but the sender's own (a processor or consumer must not call it: there it
    // only asks the thread to end).
    void stop();

    bool isStopped() const;
    // True from start() until the thread has ended.
    bool isRunning() const;
    SenderHealth& health();

    // One chunk's work on the sender thread: every processor in order, then every consumer in
    // order with HostClock::nowMs() read just before its call. Public so that the benchmark
    // measures the very code the thread runs.
    static void processAndDeliver(PCMBuffer& chunk,
                                  const std::vector<std::shared_ptr<PCMProcessor>>& processors,
                                  const std::vector<std::shared_ptr<PCMConsumer>>& consumers);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace loftsound
