/*
 * Runs a private PulseAudio or PipeWire server in its own temporary folder, and writes and
 * measures the tones that tests play through it. prepare() leads either to start(), which builds
 * the server from an empty folder and notes its modules as the baseline, or to reset(), which
 * brings a running one back to that baseline. Children inherit this process's environment, so
 * exportEnvironment() has to run before a daemon or a pactl command is started. Processes go
 * through spawn() and terminate(), and run() collects a command's output through a file in the
 * folder.
 */
#include "LoftsoundHALPulse/PulseTestDaemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace loftsound::test {

namespace {

// Looks the program up in PATH and returns its pid, or -1 when it could not be started. Standard
// input is /dev/null, and so is an output whose path is empty. `args` needs at least the program
// name.
pid_t spawn(const std::vector<std::string>& args, const std::string& stdoutPath,
            const std::string& stderrPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.empty() ? "/dev/null" : stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.empty() ? "/dev/null" : stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The pointers refer to the strings in `args`, which outlive the call, and the list has to end
    // with a null pointer.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Ends a child we started: TERM, then KILL after a deadline; always reaped.
void terminate(pid_t pid, std::chrono::milliseconds grace) {
    // A pid of 0 or -1 would make kill() signal the whole process group or every process we may
    // signal. running() stores -1 for daemons that ended, so such values do arrive here.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    // waitpid gives 0 only while the child still runs; its pid means that it was reaped just now,
    // and -1 that there is nothing to wait for. Both end the loop.
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

SoundServer soundServerUnderTest() {
    const char* name = std::getenv("LOFTSOUND_SOUND_SERVER");
    // An unset variable or an unknown value selects PulseAudio.
    return name && std::string(name) == "pipewire" ? SoundServer::pipewire : SoundServer::pulseaudio;
}

const char* soundServerName(SoundServer server) {
    return server == SoundServer::pipewire ? "pipewire" : "pulseaudio";
}

PulseTestDaemon::PulseTestDaemon(SoundServer server) : kind_(server) {
    char pattern[] = "/tmp/loftsound-pulse-XXXXXX";
    // mkdtemp fills in the pattern in place. When it fails, folder_ stays empty and start()
    // refuses to run.
    if (char* made = mkdtemp(pattern)) folder_ = made;
    chmod(folder_.c_str(), 0700);
}

PulseTestDaemon::~PulseTestDaemon() {
    // The daemons keep their sockets and logs in the folder, so they have to end before it is
    // removed.
    stop();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

std::string PulseTestDaemon::server() const {
    // pipewire-pulse places its socket at pulse/native below the runtime folder, while PulseAudio
    // is told its path by the socket= argument in start().
    return "unix:" + folder_ + (kind_ == SoundServer::pipewire ? "/pulse/native" : "/native");
}

void PulseTestDaemon::exportEnvironment() const {
    setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
    // HOME matters for wireplumber: it makes it read the .config files that start() writes instead
    // of the user's own.
    setenv("HOME", folder_.c_str(), 1);
    for (const char* name : {"PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PULSE_CONFIG_PATH"}) {
        // pipewire-pulse would take PULSE_RUNTIME_PATH as the folder of its socket.
        if (kind_ == SoundServer::pulseaudio)
            setenv(name, folder_.c_str(), 1);
        else
            unsetenv(name);
    }
    if (kind_ == SoundServer::pipewire)
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + folder_ + "/bus").c_str(), 1);
    setenv("PULSE_SERVER", server().c_str(), 1);
    // These would override the server's default devices for clients, and tests rely on streams
    // following the default sink.
    unsetenv("PULSE_SINK");
    unsetenv("PULSE_SOURCE");
}

// True means only that the process was started, not that it is ready; start() waits for that
// separately. The order of calls is kept because stop() goes through it backwards.
bool PulseTestDaemon::spawnDaemon(const std::vector<std::string>& args, const std::string& logName) {
    pid_t pid = spawn(args, {}, folder_ + "/" + logName + ".log");
    if (pid > 0) pids_.push_back(pid);
    return pid > 0;
}

bool PulseTestDaemon::answers() const {
    int status = 0;
    run({"pactl", "info"}, &status);
    return status == 0;
}

// The timeout applies to each wait separately, so a PipeWire start can take several times as long.
// After a failure the daemons already started stay in pids_, where the next start(), stop() or the
// destructor ends them.
bool PulseTestDaemon::start(std::chrono::milliseconds timeout) {
    if (folder_.empty()) return false;
    stop();
    // A restart begins afresh: no stale sockets, logs or files of an earlier run.
    std::error_code ignored;
    for (auto& entry : std::filesystem::directory_iterator(folder_, ignored))
        std::filesystem::remove_all(entry.path(), ignored);
    exportEnvironment();
    if (kind_ == SoundServer::pulseaudio) {
        // Staying in the foreground keeps the spawned pid the server's own. -n skips the default
        // script, so the modules loaded at startup are the ones named here, and the idle time of
        // -1 keeps the server up between clients.
        if (!spawnDaemon({"pulseaudio", "--daemonize=no", "--system=false", "-n", "--exit-idle-time=-1",
                          "--disallow-exit", "--use-pid-file=no", "--log-target=stderr",
                          "--load=module-native-protocol-unix auth-anonymous=1 socket=" + folder_ + "/native",
                          "--load=module-null-sink sink_name=testsink rate=48000 channels=2",
                          "--load=module-always-sink"},
                         "pulseaudio"))
            return false;
    } else {
        // wireplumber would also take the machine's sound cards, cameras and Bluetooth devices.
        std::string config = folder_ + "/.config/wireplumber";
        std::filesystem::create_directories(config + "/main.lua.d", ignored);
        std::filesystem::create_directories(config + "/bluetooth.lua.d", ignored);
        std::ofstream(config + "/main.lua.d/60-loftsound-tests.lua")
            << "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = "
               "false\n";
        std::ofstream(config + "/bluetooth.lua.d/60-loftsound-tests.lua")
            << "bluez_monitor.enabled = false\n";
        std::string bus = folder_ + "/bus";
        // The chain stops at the first failure and follows the dependencies: each waitUntil holds
        // back the next daemon until the socket it connects to exists.
        if (!spawnDaemon(
                {"dbus-daemon", "--session", "--address=unix:path=" + bus, "--nofork", "--nopidfile"},
                "dbus") ||
            !waitUntil([&] { return std::filesystem::exists(bus); }, timeout) ||
            !spawnDaemon({"pipewire"}, "pipewire") ||
            // wireplumber gives up at once when pipewire does not answer yet.
            !waitUntil([&] { return std::filesystem::exists(folder_ + "/pipewire-0"); }, timeout) ||
            !spawnDaemon({"wireplumber"}, "wireplumber") ||
            !spawnDaemon({"pipewire-pulse"}, "pipewire-pulse"))
            return false;
    }
    if (!waitUntil([&] { return answers(); }, timeout)) return false;
    // PulseAudio already loaded testsink from its command line.
    if (kind_ == SoundServer::pipewire)
        run({"pactl", "load-module", "module-null-sink", "sink_name=testsink", "rate=48000", "channels=2"});
    // On PipeWire the session manager sets the default: waiting for it also waits for wireplumber.
    if (!setDefaultSink("testsink", timeout)) return false;
    // Taken last, so that the module behind testsink belongs to the baseline and reset() leaves it
    // loaded.
    baseline_ = modules();
    return true;
}

bool PulseTestDaemon::setDefaultSink(const std::string& sink, std::chrono::milliseconds timeout) const {
    // Asked again until it holds: PipeWire lists a new sink a moment after loading it, and its
    // session manager sets the default (so this also waits for wireplumber).
    return waitUntil(
        [&] {
            // pactl ends the name with a newline, so the comparison includes one. The exit status
            // of set-default-sink is not looked at, because the next round asks the server again.
            if (run({"pactl", "get-default-sink"}) == sink + "\n") return true;
            run({"pactl", "set-default-sink", sink});
            return false;
        },
        timeout);
}

std::set<std::string> PulseTestDaemon::modules() const {
    std::set<std::string> out;
    std::istringstream lines(run({"pactl", "list", "short", "modules"}));
    std::string line;
    // Arguments may span lines (PipeWire's own modules): only lines that begin with an index count.
    while (std::getline(lines, line)) {
        // A line such as "23", a tab and "module-null-sink" gives "23". A line without a tab is
        // taken whole and fails the digit test unless it is only a number.
        std::string index = line.substr(0, line.find('\t'));
        if (!index.empty() && index.find_first_not_of("0123456789") == std::string::npos) out.insert(index);
    }
    return out;
}

bool PulseTestDaemon::reset() {
    auto extra = modules();
    for (auto& module : baseline_)
        extra.erase(module);
    // Newest first: a remap goes before the sink it reads.
    std::vector<std::string> order(extra.begin(), extra.end());
    // The set sorts its indices as text, where "10" comes before "9", so they are compared as
    // numbers here.
    std::sort(order.begin(), order.end(),
              [](const std::string& a, const std::string& b) { return std::stoull(a) > std::stoull(b); });
    for (auto& module : order)
        run({"pactl", "unload-module", module});
    auto empty = [&](const char* list) { return run({"pactl", "list", "short", list}).empty(); };
    bool clean = waitUntil([&] { return modules() == baseline_; }, std::chrono::seconds(10));
    // `clean` stands last in these expressions so that a failed step does not short-circuit the
    // later ones.
    clean = setDefaultSink("testsink") && clean;
    // Streams of the previous test can outlive their processes for a moment and would otherwise be
    // heard or counted by the next one.
    clean = waitUntil([&] { return empty("sink-inputs") && empty("source-outputs"); },
                      std::chrono::seconds(10)) &&
            clean;
    std::error_code ignored;
    std::filesystem::remove_all(folder_ + "/state", ignored);
    return clean;
}

bool PulseTestDaemon::prepare() {
    exportEnvironment();
    // answers() runs pactl, which finds the server through PULSE_SERVER, hence the export before
    // it. A failed reset is reported as false and does not fall back to a fresh start.
    if (running() && answers()) return reset();
    return start();
}

bool PulseTestDaemon::running() {
    if (pids_.empty()) return false;
    bool all = true;
    // The loop goes on after finding a dead daemon, so that each one that ended is reaped and
    // marked. One dead process out of PipeWire's four makes the whole server count as down.
    for (auto& pid : pids_)
        if (pid <= 0 || waitpid(pid, nullptr, WNOHANG) != 0) {
            pid = -1; // reaped (or never started): never signalled again
            all = false;
        }
    return all;
}

void PulseTestDaemon::stop() {
    // Later daemons are clients of earlier ones, so the last one started ends first. Clearing the
    // list makes a second stop(), such as the destructor's, do nothing.
    for (auto pid = pids_.rbegin(); pid != pids_.rend(); ++pid)
        terminate(*pid, std::chrono::seconds(10));
    pids_.clear();
    baseline_.clear();
}

std::string PulseTestDaemon::log() const {
    std::string text;
    std::error_code ignored;
    for (auto& entry : std::filesystem::directory_iterator(folder_, ignored)) {
        // The folder also holds sockets and command output; only the files that spawnDaemon()
        // named .log are wanted.
        if (entry.path().extension() != ".log") continue;
        std::ifstream in(entry.path());
        std::stringstream content;
        content << in.rdbuf();
        text += "== " + entry.path().filename().string() + "\n" + content.str();
    }
    return text;
}

PulseTestDaemon& sharedSoundServer() {
    static PulseTestDaemon server;
    return server;
}

// Blocks until the command ends, without a deadline. Each call truncates and reuses the same
// output file, so calls must not overlap. The status is -1 when the command could not be started
// or was ended by a signal.
std::string PulseTestDaemon::run(const std::vector<std::string>& args, int* status) const {
    std::string out = folder_ + "/command.out";
    pid_t pid = spawn(args, out, {});
    int code = -1;
    if (pid > 0 && waitpid(pid, &code, 0) == pid && WIFEXITED(code))
        code = WEXITSTATUS(code);
    else
        code = -1;
    if (status) *status = code;
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::string& stdoutPath)
    : pid_(spawn(args, stdoutPath, {})) {}

ChildProcess::~ChildProcess() {
    stop();
}

bool ChildProcess::running() {
    return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

void ChildProcess::stop() {
    terminate(pid_, std::chrono::seconds(5));
    // With -1 stored, the destructor's stop() after an explicit one does not signal a pid that may
    // by now belong to another process.
    pid_ = -1;
}

void writeToneFile(const std::string& path, double frequency, double seconds) {
    std::ofstream out(path, std::ios::binary);
    size_t frames = static_cast<size_t>(seconds * 48000);
    std::vector<int16_t> samples(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        // The peak is 0.3 * 32767, or 9830 after truncation, so even two tones in phase reach only
        // 0.6 of full scale and do not clip when mixed. One second makes 48000 frames, or 192000
        // bytes.
        auto value = static_cast<int16_t>(0.3 * 32767 *
                                          std::sin(2 * M_PI * frequency * static_cast<double>(i) / 48000));
        samples[2 * i] = samples[2 * i + 1] = value;
    }
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * 2));
}

// Goertzel's recurrence works as a resonator tuned to one frequency: the last two states are
// enough to get the squared magnitude there, without a full transform.
static double goertzelShare(const float* mono, size_t count, double frequency, double sampleRate) {
    if (count == 0) return 0;
    double coefficient = 2 * std::cos(2 * M_PI * frequency / sampleRate);
    double s1 = 0, s2 = 0, energy = 0;
    for (size_t i = 0; i < count; ++i) {
        double x = mono[i];
        double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += x * x;
    }
    double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    // Silence has no energy to divide by and counts as a share of 0.
    if (energy <= 1e-12) return 0;
    // A pure sine of N samples gives power = N^2 A^2 / 4 and energy = N A^2 / 2.
    return power / (energy * static_cast<double>(count) / 2);
}

double toneShare(const std::vector<float>& mono, double frequency, double sampleRate) {
    // Per 100 ms window, then the median: a dropped or repeated fragment breaks the phase, which
    // would make one long Goertzel sum cancel itself; a few broken windows do not move a median.
    constexpr size_t window = 4800;
    std::vector<double> shares;
    // A remainder shorter than a window is left out: 5000 samples give one window, and the last
    // 200 are ignored.
    for (size_t at = 0; at + window <= mono.size(); at += window)
        shares.push_back(goertzelShare(mono.data() + at, window, frequency, sampleRate));
    // Input shorter than one window is measured as a whole, and empty input gives 0.
    if (shares.empty()) return goertzelShare(mono.data(), mono.size(), frequency, sampleRate);
    std::sort(shares.begin(), shares.end());
    // For an even count this is the upper of the two middle values: of four shares, the third
    // smallest.
    return shares[shares.size() / 2];
}

std::vector<float> leftChannel(const std::vector<float>& interleaved) {
    // The division rounds down, so a last sample without its partner is dropped: five values give
    // two, from positions 0 and 2.
    std::vector<float> left(interleaved.size() / 2);
    for (size_t i = 0; i < left.size(); ++i)
        left[i] = interleaved[2 * i];
    return left;
}

} // namespace loftsound::test
