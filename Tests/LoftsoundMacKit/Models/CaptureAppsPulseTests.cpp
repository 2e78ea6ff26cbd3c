/*
 * Checks the watcher's app list against a real PulseAudio daemon started for the test alone, with
 * pacat processes as the playing apps. The server object sets the environment and waits for the
 * daemon, then the shared HAL is reset, the players start and the watcher is made, in that order.
 * Both polling loops wait through a QSignalSpy, which keeps the event loop running until a
 * deadline. The watcher and the HAL are let go before the daemon ends.
 */
#include "LoftsoundHALPulse/SystemAudio.h"
#include "LoftsoundMacKit/Models/CaptureAppWatcher.h"
#include "LoftsoundMacKit/Models/FakeEngine.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace loftsound {
namespace {

// Returns the child's pid, or -1 if it could not be launched. The arguments are taken by value
// because argv points into their own characters. The default input, /dev/zero, never ends, so a
// raw player keeps playing silence until it is ended.
pid_t spawn(std::vector<std::string> args, const std::string& input = "/dev/zero") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The guard matters: kill with -1 would signal every process this user may signal, and with 0 the
// test's own process group. The wait reaps the child, so no zombie is left.
void end(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// A private PulseAudio daemon in a folder of its own, for this process only.
struct PrivateSoundServer {
    std::filesystem::path folder;
    pid_t daemon = -1;

    PrivateSoundServer() {
        std::string pattern = (std::filesystem::temp_directory_path() / "models-pulse-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        // Set before the first spawn, since children get this process's environ; the daemon, pactl
        // and pacat then all use this folder.
        for (const char* name :
             {"XDG_RUNTIME_DIR", "HOME", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PULSE_CONFIG_PATH"})
            ::setenv(name, folder.c_str(), 1);
        const std::string socket = (folder / "native").string();
        ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        // With -n the default startup script is skipped, so only the modules named here are
        // loaded.
        daemon = spawn({"pulseaudio", "--daemonize=no", "--system=false", "-n", "--exit-idle-time=-1",
                        "--disallow-exit", "--use-pid-file=no", "--log-target=stderr",
                        "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                        "--load=module-null-sink sink_name=testsink rate=48000 channels=2",
                        "--load=module-always-sink"},
                       "/dev/null");
        // At most 200 pauses of 50 ms, about 10 s plus the probes' own time. Running out raises no
        // error here, so the test asserts ready() itself.
        for (int i = 0; i < 200 && !ready(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~PrivateSoundServer() {
        // The daemon is gone before its folder is removed, and the error_code overload keeps a
        // failed removal from throwing out of the destructor.
        end(daemon);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    static bool ready() {
        const pid_t probe = spawn({"pactl", "info"}, "/dev/null");
        int status = 1;
        if (probe > 0) ::waitpid(probe, &status, 0);
        return probe > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

pid_t player(const std::string& name, const std::string& binary, std::optional<pid_t> claimedPID = {}) {
    std::vector<std::string> args = {"pacat",
                                     "--playback",
                                     "--raw",
                                     "--device=testsink",
                                     "--property=application.name=" + name,
                                     "--property=application.process.binary=" + binary};
    // Without a claimed pid the client reports its own, which is how the test can look up the tone
    // player by the pid that spawn returned.
    if (claimedPID) args.push_back("--property=application.process.id=" + std::to_string(*claimedPID));
    return spawn(args);
}

bool waitFor(QSignalSpy& spy, CaptureAppWatcher& watcher, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Returns early on a signal; otherwise done() is tried again after 500 ms.
        spy.wait(500);
        watcher.invalidate(); // harmless: folds into any listing already queued
    }
    return true;
}

TEST(CaptureAppsFromTheSoundServer, TwoClientsOneOfThemOurs) {
    test::qtApp();
    PrivateSoundServer server;
    ASSERT_TRUE(PrivateSoundServer::ready()) << "the private PulseAudio daemon did not start";
    HAL::resetShared(systemHALOptions());

    const pid_t tone = player("Tone Player", "toneplayer");
    const pid_t ours = player("Our Own", "ourselves", ::getpid());
    auto watcher = CaptureAppWatcher::soundServer();
    QSignalSpy changed(watcher.get(), &CaptureAppWatcher::appsChanged);
    ASSERT_TRUE(waitFor(changed, *watcher, [&] { return !watcher->apps().empty(); }));
    ASSERT_EQ(watcher->apps().size(), 1u);
    const CaptureApp& app = watcher->apps()[0];
    EXPECT_EQ(app.id, "toneplayer");
    EXPECT_EQ(app.name, "Tone Player");
    EXPECT_EQ(app.objectIDs, std::vector<uint32_t>{HAL::shared().processObjectForPID(tone)});

    // The player quits: the server's change event takes it off the list.
    end(tone);
    // Drops the signals of the first phase, so the count below covers only the player's departure.
    changed.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Unlike waitFor, this loop never calls invalidate(), so a list that empties shows that the
    // watcher noticed by itself.
    while (!watcher->apps().empty() && std::chrono::steady_clock::now() < deadline)
        changed.wait(500);
    EXPECT_TRUE(watcher->apps().empty());
    EXPECT_GE(changed.count(), 1);
    end(ours);
    watcher.reset();
    HAL::resetShared(HAL::Options{{}, nullptr});
}

} // namespace
} // namespace loftsound
