#pragma once

#include "Support/Eventually.h"

#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace loftsound::test {

// The two servers that speak the PulseAudio protocol on Linux desktops.
enum class SoundServer {
    pulseaudio, // PulseAudio itself
    pipewire,   // PipeWire with wireplumber and pipewire-pulse
};

// The server these tests run against: LOFTSOUND_SOUND_SERVER ("pulseaudio", the default, or
// "pipewire"); each integration binary runs once per server under ctest.
SoundServer soundServerUnderTest();
const char* soundServerName(SoundServer server);

// A private sound server: its own runtime folder (0700), its own socket, a null sink "testsink" as
// the default, every process started and stopped by its id. For PipeWire that is a session bus,
// pipewire, wireplumber and pipewire-pulse. The test process's environment points at it
// (PULSE_SERVER and friends), so libpulse and the pacat/paplay/parecord children we start talk only
// to this server, never to a system or session one.
class PulseTestDaemon {
public:
    explicit PulseTestDaemon(SoundServer server = soundServerUnderTest());
    ~PulseTestDaemon();
    PulseTestDaemon(const PulseTestDaemon&) = delete;
    PulseTestDaemon& operator=(const PulseTestDaemon&) = delete;

    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void stop();
    // Whether every process of the server still runs.
    bool running();
    // For a server shared by a binary's tests: starts it when it is not running, else puts it back
    // to how start() left it (the modules loaded since unloaded, "testsink" the default, no
    // streams left); points the environment at it in both cases. False when that fails.
    bool prepare();

    SoundServer kind() const { return kind_; }
    const std::string& folder() const { return folder_; }
    std::string server() const;
    // The server's logs (for failure messages).
    std::string log() const;

    // Makes `sink` the default and waits until the server says so; false on time-out.
    bool setDefaultSink(const std::string& sink,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Runs a pulseaudio-utils command (argv, no shell) against the server; its standard output.
    std::string run(const std::vector<std::string>& args, int* status = nullptr) const;

private:
    void exportEnvironment() const;
    bool spawnDaemon(const std::vector<std::string>& args, const std::string& logName);
    bool answers() const;
    std::set<std::string> modules() const;
    bool reset();

    SoundServer kind_;
    std::string folder_;
    std::vector<pid_t> pids_;        // in start order; stopped in reverse
    std::set<std::string> baseline_; // the modules right after start
};

// The server that every test of this binary shares (made on first use, stopped at exit).
PulseTestDaemon& sharedSoundServer();

// A child process we start and stop by its pid (pacat playing a tone, parecord recording).
class ChildProcess {
public:
    // stdoutPath: where the child's standard output goes (empty: /dev/null).
    ChildProcess(const std::vector<std::string>& args, const std::string& stdoutPath = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // TERM, wait (with a deadline), KILL when it did not end.
    void stop();

private:
    pid_t pid_ = -1;
};

// Waits until `done` or the deadline; returns done(). Looks every 20 ms: these conditions mostly
// ask the daemon something.
template <class Done> bool waitUntil(Done&& done, std::chrono::milliseconds timeout) {
    return eventually(std::forward<Done>(done), timeout, std::chrono::milliseconds(20));
}

// Writes `seconds` of a stereo 16-bit 48 kHz sine (amplitude 0.3) to a raw file.
void writeToneFile(const std::string& path, double frequency, double seconds);

// Goertzel power of one frequency over mono samples, normalised by the energy: near 1 when the
// signal is that pure tone, near 0 when it is absent. The median over 100 ms windows (frequencies
// with a whole number of cycles per window read exactly).
double toneShare(const std::vector<float>& mono, double frequency, double sampleRate = 48000.0);
// The left channel of interleaved stereo frames.
std::vector<float> leftChannel(const std::vector<float>& interleaved);

} // namespace loftsound::test
