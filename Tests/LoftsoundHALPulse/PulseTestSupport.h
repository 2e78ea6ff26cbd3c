#pragma once

#include "LoftsoundPlatform/RealtimeThread.h"
#include "LoftsoundHALPulse/PulseAudioBackend.h"
#include "LoftsoundHALPulse/PulseTestDaemon.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace loftsound::test {

constexpr auto audioDeadline = std::chrono::seconds(20);

// Collects interleaved stereo frames from an audio callback, starting at the first audible one
// (an idle null sink's monitor can deliver its first data seconds late).
class Collector {
public:
    void add(const float* frames, size_t count) {
        std::lock_guard guard(lock_);
        size_t start = 0;
        if (!heard_) {
            while (start < count && std::abs(frames[2 * start]) < 1e-4f &&
                   std::abs(frames[2 * start + 1]) < 1e-4f)
                ++start;
            if (start == count) return;
            heard_ = true;
        }
        frames_.insert(frames_.end(), frames + 2 * start, frames + 2 * count);
    }
    size_t frames() {
        std::lock_guard guard(lock_);
        return frames_.size() / 2;
    }
    // The newest `count` frames' left channel.
    std::vector<float> lastLeft(size_t count) {
        std::lock_guard guard(lock_);
        size_t have = frames_.size() / 2;
        size_t from = have > count ? have - count : 0;
        std::vector<float> left;
        for (size_t i = from; i < have; ++i)
            left.push_back(frames_[2 * i]);
        return left;
    }
    void clear() {
        std::lock_guard guard(lock_);
        frames_.clear();
    }
    // Listens from now until the newest `count` frames carry `frequency` (a toneShare above
    // `share`): a loaded machine may drop a stretch of audio now and then. Returns those frames'
    // left channel, or the last look's when the deadline passed (empty when too few came).
    std::vector<float> untilTone(double frequency, double share, size_t count = 24000,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        clear();
        std::vector<float> left;
        waitUntil(
            [&] {
                if (frames() < count) return false;
                left = lastLeft(count);
                return toneShare(left, frequency) > share;
            },
            timeout);
        return left;
    }

private:
    std::mutex lock_;
    bool heard_ = false;
    std::vector<float> frames_;
};

// Hands a sine (amplitude 0.3) to `write` from a thread of its own at the pace of a 48 kHz device:
// 256 stereo frames every 5.333 ms, until stop().
class PacedTone {
public:
    using Writer = std::function<void(const float* frames, size_t count)>;
    // realtime: the thread asks for the real-time class, as the plug-in's I/O thread would.
    PacedTone(double frequency, Writer write, bool realtime = false) {
        thread_ = std::thread([this, frequency, write = std::move(write), realtime] {
            if (realtime) makeCurrentThreadRealtime(5.333, 1);
            std::vector<float> buffer(512);
            double phase = 0;
            auto deadline = std::chrono::steady_clock::now();
            while (running_) {
                for (size_t i = 0; i < 256; ++i) {
                    buffer[2 * i] = buffer[2 * i + 1] = static_cast<float>(0.3 * std::sin(phase));
                    phase += 2 * M_PI * frequency / 48000;
                }
                write(buffer.data(), 256);
                deadline += std::chrono::microseconds(5333);
                std::this_thread::sleep_until(deadline);
            }
        });
    }
    ~PacedTone() { stop(); }
    PacedTone(const PacedTone&) = delete;
    PacedTone& operator=(const PacedTone&) = delete;

    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// The binary's shared sound server, as start() left it for every test, plus tone files and players.
class PulseFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(daemon_.prepare()) << soundServerName(daemon_.kind()) << " did not come up clean\n"
                                       << daemon_.run({"pactl", "list", "short", "modules"})
                                       << daemon_.run({"pactl", "list", "short", "sink-inputs"})
                                       << daemon_.run({"pactl", "list", "short", "source-outputs"})
                                       << daemon_.run({"pactl", "get-default-sink"}) << daemon_.log();
    }

    // A backend of this server's, its record of muted streams in the server's folder. The server is
    // up: a slow answer is a busy machine (or a sanitizer), not a missing server.
    PulseAudioBackend::Options backendOptions() const {
        PulseAudioBackend::Options options;
        options.muteRecordPath = daemon_.folder() + "/state/muted-inputs.json";
        options.connectTimeout = std::chrono::seconds(10);
        return options;
    }

    std::string toneFile(double frequency) {
        std::string path = daemon_.folder() + "/tone-" + std::to_string(static_cast<int>(frequency)) + ".raw";
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) writeToneFile(path, frequency, 60);
        return path;
    }

    // pacat playing a tone into `sink` as its own client.
    std::unique_ptr<ChildProcess> playTone(double frequency, const std::string& sink = "testsink") {
        std::string name = "tone" + std::to_string(static_cast<int>(frequency));
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{"pacat", "--playback", "--raw", "--format=s16le", "--rate=48000",
                                     "--channels=2", "--client-name=" + name, "--stream-name=" + name,
                                     "--latency-msec=200", "-d", sink, toneFile(frequency)});
    }

    // Waits until the server lists a playback stream of `pid`.
    bool waitForStreamOf(pid_t pid) {
        return waitUntil(
            [&] {
                std::string out = daemon_.run({"pactl", "list", "sink-inputs"});
                return out.find("application.process.id = \"" + std::to_string(pid) + "\"") !=
                       std::string::npos;
            },
            std::chrono::seconds(15));
    }

    // Records `source` with parecord (float stereo, 48 kHz) until three seconds are on disk: enough for
    // a second of sound after any silence at the start. False on time-out; else `frames` holds them.
    bool recordFrom(const std::string& source, std::vector<float>& frames) {
        std::string recording = daemon_.folder() + "/" + source + ".raw";
        ChildProcess recorder({"parecord", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                               "-d", source, recording});
        auto size = [&] {
            struct stat info {};
            return stat(recording.c_str(), &info) == 0 ? info.st_size : 0;
        };
        bool recorded = waitUntil([&] { return size() >= 3 * 48000 * 8; }, audioDeadline);
        recorder.stop();
        if (!recorded) return false;
        std::ifstream in(recording, std::ios::binary);
        frames.resize(static_cast<size_t>(size()) / 4);
        in.read(reinterpret_cast<char*>(frames.data()), static_cast<std::streamsize>(frames.size() * 4));
        return true;
    }

    // How much of the last half second recorded from `source` is `frequency` (toneShare of the
    // left channel); -1 when nothing was recorded in time or too little of it was sound.
    double heardToneShare(const std::string& source, double frequency) {
        std::vector<float> frames;
        if (!recordFrom(source, frames)) return -1;
        Collector heard;
        heard.add(frames.data(), frames.size() / 2);
        auto left = heard.lastLeft(24000);
        return left.size() == 24000 ? toneShare(left, frequency) : -1;
    }

    PulseTestDaemon& daemon_ = sharedSoundServer();
};

} // namespace loftsound::test
