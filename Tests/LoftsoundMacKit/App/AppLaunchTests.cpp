// The two executables as a user starts them, with no display, each case inside a network and mount
// namespace of its own (no multicast DNS daemon reachable), with private home folders.
#include "LoftsoundCore/Runtime/EngineClient.h"
#include "LoftsoundCore/Security/TempFolder.h"
#include "LoftsoundMacKit/App/InstanceHandoff.h"
#include "AppTestSupport.h"
#include "Support/Xvfb.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace loftsound {
namespace {

using namespace std::chrono_literals;
using test::EngineClient;
using test::messageOf;
using test::readLines;

const std::string appFolder = std::string(LOFTSOUND_BINARY_DIR) + "/Sources/LoftsoundApp/App/";

// The private network's one address: a veth pair whose both ends stay in the namespace.
const std::string lanAddress = "192.168.77.1";

bool enterPrivateNamespaces() {
    if (!test::enterPrivateNetwork()) return false;
    static const bool lan =
        std::system(("ip link add lt0 type veth peer name lt1 && ip addr add " + lanAddress +
                     "/24 dev lt0 && ip link set lt0 up && ip link set lt1 up")
                        .c_str()) == 0;
    if (!lan) return false;
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // No system bus: the presence finds no multicast DNS daemon and announces nothing.
    if (::access("/run/dbus", F_OK) == 0 && ::mount("none", "/run/dbus", "tmpfs", 0, nullptr) != 0)
        return false;
    return true;
}

// A fresh user: home, XDG folders, the plug-in installed the way scripts/run installs it.
class FreshUser {
public:
    FreshUser() {
        for (const char* sub : {"data", "state", "config"})
            std::filesystem::create_directories(folder / sub);
        ::mkdir((folder / "run").c_str(), 0700);
        const auto plugIns = folder / "data" / "Loftsound" / "Plug-Ins" / "HAL";
        std::filesystem::create_directories(plugIns);
        std::filesystem::copy(std::string(LOFTSOUND_BINARY_DIR) + "/Driver/LoftsoundDriver.driver",
                              plugIns / "LoftsoundDriver.driver", std::filesystem::copy_options::recursive);
    }
    std::vector<std::string> environment() const {
        return {"HOME=" + folder.path().string(),
                "XDG_DATA_HOME=" + (folder / "data").string(),
                "XDG_STATE_HOME=" + (folder / "state").string(),
                "XDG_CONFIG_HOME=" + (folder / "config").string(),
                "XDG_RUNTIME_DIR=" + (folder / "run").string(),
                "PULSE_SERVER=unix:" + (folder / "no-sound-server").string(),
                "PATH=/usr/bin:/bin"};
    }
    std::filesystem::path log(const std::string& logFolder = "Loftsound") const {
        return folder / "state" / logFolder / "app.log";
    }
    TempFolder folder;
};

struct AppProcess {
    pid_t pid = -1;
    std::filesystem::path output;
};

AppProcess launch(const std::string& executable, const FreshUser& user,
                  std::vector<std::string> environment = {}, std::vector<std::string> arguments = {}) {
    for (const auto& entry : user.environment())
        environment.push_back(entry);
    AppProcess process;
    process.output = user.folder / (executable + "-" + std::to_string(std::rand()) + ".out");
    const std::string path = appFolder + executable;
    const int out = ::open(process.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    process.pid = ::fork();
    if (process.pid == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    return process;
}

// The exit status, or -signal; absent when the process still runs at the deadline.
std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        if (std::chrono::steady_clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

bool hasLine(const std::filesystem::path& log, const std::string& prefix) {
    for (const auto& line : readLines(log))
        if (messageOf(line).rfind(prefix, 0) == 0) return true;
    return false;
}

std::vector<std::string> messages(const std::filesystem::path& log) {
    std::vector<std::string> result;
    for (const auto& line : readLines(log))
        result.push_back(messageOf(line));
    return result;
}

class AppLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        if (!enterPrivateNamespaces()) GTEST_SKIP() << "needs private network and mount namespaces (root)";
    }
    void TearDown() override {
        for (pid_t pid : running_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    AppProcess start(const std::string& executable, std::vector<std::string> environment = {},
                     std::vector<std::string> arguments = {}) {
        AppProcess process = launch(executable, user, std::move(environment), std::move(arguments));
        running_.push_back(process.pid);
        return process;
    }
    std::optional<int> quit(pid_t pid, std::chrono::milliseconds deadline = 10s) {
        ::kill(pid, SIGTERM);
        const auto status = waitForExit(pid, deadline);
        if (status) std::erase(running_, pid);
        return status;
    }
    bool ready(const std::string& logFolder = "Loftsound") {
        return test::eventually([&] { return hasLine(user.log(logFolder), "listening: open "); }, 30s);
    }

    FreshUser user;
    std::vector<pid_t> running_;
};

TEST_F(AppLaunch, StartsServesAndQuitsInOrder) {
    const AppProcess app = start("loftsound");
    ASSERT_TRUE(ready()) << test::readLines(app.output).size();
    EXPECT_TRUE(EngineClient::canConnect(7788));
    EXPECT_EQ(EngineClient(7788).head("GET /health HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 200", 0),
              0u);
    // The system glue joined the launch: the firewall's answer, and the self-check's.
    EXPECT_TRUE(
        test::eventually([&] { return hasLine(user.log(), "local-network onboarding probe "); }, 30s));
    EXPECT_TRUE(hasLine(user.log(), "firewall state for TCP ports 7788, 7789: "));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(quit(app.pid), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_FALSE(EngineClient::canConnect(7788));

    const auto lines = messages(user.log());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("launching — pid ", 0), 0u) << lines.front();
    const std::vector<std::string> order = {
        "launching — pid " + std::to_string(app.pid) + ", bundle " + appFolder + "loftsound",
        "logs: " + user.log().string() + "  (also: journalctl -t com.loftsound.app)",
        "LOFTSOUND_WEB_DIR=" + appFolder + "Web",
        "Runtime constructed, support dir " + (user.folder / "data" / "Loftsound").string(),
        "runtime started: source=wholeMac phoneMic=false",
        "listening: open ",
        "terminating",
        "runtime stopped"};
    size_t next = 0;
    for (const auto& line : lines)
        if (next < order.size() && line.rfind(order[next], 0) == 0) ++next;
    EXPECT_EQ(next, order.size()) << "missing or out of order: " << (next < order.size() ? order[next] : "");
    EXPECT_FALSE(hasLine(user.log(), "shutdown took over 3 s")) << "the engine stopped in time";
    EXPECT_FALSE(hasLine(user.log(), "waiting for previous instance"));
    // No display: the pairing link with the numeric address (the ".local" name has no responder
    // here), its QR code, the addresses and the code are printed for the user; the requests' lines
    // are in the log only.
    auto printed = [&](const std::string& text) {
        const auto output = readLines(app.output);
        return std::any_of(output.begin(), output.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(printed("pairing code "));
    // (As root the server also has the standard ports: the link may carry no port.)
    EXPECT_TRUE(printed("  https://" + lanAddress + "/?p=") ||
                printed("  https://" + lanAddress + ":7789/?p="));
    EXPECT_TRUE(printed("████")) << "the QR code";
    EXPECT_FALSE(printed(".local"));
    EXPECT_FALSE(printed("[http]"));
    EXPECT_TRUE(hasLine(user.log(), "[server] "));
}

// --help and --version answer and quit; anything else is refused with the usage line. None of them
// touches the instance that runs.
TEST_F(AppLaunch, CommandLineIsAnsweredWithoutTouchingTheRunningInstance) {
    const AppProcess running = start("loftsound");
    ASSERT_TRUE(ready());
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string firstLine;
    } cases[] = {
        {{"--help"}, 0, "Usage: loftsound [--help | --version]"},
        {{"--version"}, 0, "Loftsound "},
        {{"--verbose"}, 2, "loftsound: unknown argument \"--verbose\""},
        {{"--help", "extra"}, 2, "loftsound: unknown argument \"extra\""},
    };
    for (const auto& c : cases) {
        const AppProcess app = start("loftsound", {}, c.arguments);
        EXPECT_EQ(waitForExit(app.pid, 10s), c.status) << c.arguments.front();
        std::erase(running_, app.pid);
        const auto output = readLines(app.output);
        ASSERT_FALSE(output.empty()) << c.arguments.front();
        EXPECT_EQ(output.front().rfind(c.firstLine, 0), 0u) << output.front();
        if (c.status != 0) {
            EXPECT_EQ(output.back(), "Usage: loftsound [--help | --version]");
        }
    }
    EXPECT_FALSE(hasLine(user.log(), "waiting for previous instance"));
    EXPECT_FALSE(hasLine(user.log(), "terminating"));
    EXPECT_EQ(::kill(running.pid, 0), 0) << "the running instance is left alone";
    EXPECT_EQ(quit(running.pid), 0);
}

// A quit signal while the launch waits for an earlier instance that does not quit: the launch ends
// at once, nothing is force-quit and no engine starts.
TEST_F(AppLaunch, SignalDuringTheHandOffEndsTheLaunch) {
    // An "earlier instance" that ignores the polite request.
    const pid_t stubborn = ::fork();
    if (stubborn == 0) {
        ::signal(SIGTERM, SIG_IGN);
        for (;;)
            ::pause();
    }
    running_.push_back(stubborn);
    const auto registry = user.folder / "run" / "Loftsound" / "instances";
    std::filesystem::create_directories(registry);
    std::filesystem::permissions(registry.parent_path(), std::filesystem::perms::owner_all);
    std::filesystem::permissions(registry, std::filesystem::perms::owner_all);
    std::optional<uint64_t> started;
    ASSERT_TRUE(test::eventually([&] { return (started = processStartTime(stubborn)).has_value(); }, 5s));
    std::ofstream(registry / std::to_string(stubborn)) << *started << "\n";

    for (int signal : {SIGINT, SIGTERM}) {
        const AppProcess app = start("loftsound");
        ASSERT_TRUE(test::eventually(
            [&] {
                return hasLine(user.log(),
                               "waiting for previous instance(s) [" + std::to_string(stubborn) + "]");
            },
            30s));
        ::kill(app.pid, signal);
        EXPECT_EQ(waitForExit(app.pid, 5s), 0) << "ends well before the 10 s wait is over";
        std::erase(running_, app.pid);
        EXPECT_EQ(::kill(stubborn, 0), 0) << "not force-quit";
        EXPECT_FALSE(hasLine(user.log(), "previous instance " + std::to_string(stubborn) + " still running"));
        EXPECT_FALSE(hasLine(user.log(), "Runtime constructed"));
        std::filesystem::remove(user.log());
    }
}

// A WAYLAND_DISPLAY that names no compositor (a session that ended), or one whose socket accepts
// and never answers (a frozen compositor), with no X server either: the application runs without a
// display instead of aborting or waiting for ever.
TEST_F(AppLaunch, WaylandThatDoesNotAnswerRunsWithoutADisplay) {
    // Listens (so connecting succeeds) but never accepts, reads or writes.
    const auto silentPath = user.folder / "run" / "wayland-silent";
    const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, silentPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    for (const char* display : {"wayland-stale", "wayland-silent"}) {
        SCOPED_TRACE(display);
        const AppProcess app =
            start("loftsound", {std::string("WAYLAND_DISPLAY=") + display, "DISPLAY=:3917"});
        ASSERT_TRUE(ready());
        EXPECT_TRUE(test::eventually(
            [&] {
                const auto output = readLines(app.output);
                return std::any_of(output.begin(), output.end(), [](const std::string& line) {
                    return line.find("is running (no display: no tray).") != std::string::npos;
                });
            },
            10s));
        EXPECT_EQ(quit(app.pid), 0);
        std::filesystem::remove(user.log());
    }
    ::close(silent);
}

// With a display, each edition builds its models and the quick panel over them (here a window: the
// private X server has no tray), which then shows the pairing in place of the terminal; the quit
// takes the panel and the models down in order.
TEST_F(AppLaunch, WithADisplayThePanelShowsThePairing) {
    const test::Xvfb display(1280, 1024);
    for (const auto& [executable, logFolder] : {std::pair<std::string, std::string>{"loftsound", "Loftsound"},
                                                {"loftsound-plus", "Loftsound_gala"}}) {
        SCOPED_TRACE(executable);
        const AppProcess app =
            start(executable, {"DISPLAY=" + display.display(), "QT_QUICK_BACKEND=software",
                               "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent-loftsound-bus"});
        ASSERT_TRUE(ready(logFolder));
        EXPECT_TRUE(test::eventually(
            [&] { return hasLine(user.log(logFolder), "no system tray — quick panel opened as a window"); },
            30s));
        EXPECT_EQ(quit(app.pid), 0);
        EXPECT_TRUE(hasLine(user.log(logFolder), "runtime stopped"));
        for (const auto& line : readLines(app.output))
            EXPECT_EQ(line.find("pairing code"), std::string::npos) << line;
    }
}

// Either edition takes over from the other: they share ports and devices.
TEST_F(AppLaunch, LaterInstanceMakesTheEarlierQuit) {
    const AppProcess first = start("loftsound");
    ASSERT_TRUE(ready());
    const AppProcess second = start("loftsound-plus");
    EXPECT_EQ(waitForExit(first.pid, 30s), 0) << "the earlier instance quits on its own";
    std::erase(running_, first.pid);
    ASSERT_TRUE(ready("Loftsound_gala"));
    EXPECT_TRUE(hasLine(user.log("Loftsound_gala"),
                        "waiting for previous instance(s) [" + std::to_string(first.pid) + "] to exit"));
    EXPECT_FALSE(hasLine(user.log("Loftsound_gala"), "previous instance " + std::to_string(first.pid)))
        << "no force-quit was needed";
    EXPECT_TRUE(hasLine(user.log(), "terminating"));
    EXPECT_TRUE(EngineClient::canConnect(7788));
    EXPECT_TRUE(hasLine(user.log("Loftsound_gala"), "Runtime constructed, support dir " +
                                                        (user.folder / "data" / "Loftsound_gala").string()));
    EXPECT_TRUE(
        hasLine(user.log("Loftsound_gala"),
                "Event store opened in " + (user.folder / "data" / "Loftsound_gala" / "Gala").string()));
    EXPECT_FALSE(hasLine(user.log(), "Event store opened")) << "the standard edition has no event store";
    EXPECT_EQ(quit(second.pid), 0);
}

TEST_F(AppLaunch, StatisticsLineOnlyWhileSomeoneListens) {
    std::filesystem::create_directories(user.folder / "config" / "Loftsound");
    std::ofstream(user.folder / "config" / "Loftsound" / "Loftsound.conf") << "[General]\nopenAccess=true\n";
    const AppProcess app = start("loftsound");
    ASSERT_TRUE(ready());
    std::this_thread::sleep_for(6s); // one 5 s tick at least
    EXPECT_FALSE(hasLine(user.log(), "[stats]"));

    EngineClient listener(7788);
    ASSERT_TRUE(listener.upgrade("/"));
    std::atomic<bool> listening{true};
    std::thread drain([&] {
        while (listening && listener.readFrame(200ms)) {
        }
    });
    EXPECT_TRUE(test::eventually([&] { return hasLine(user.log(), "[stats] clients=1 bg=0 talk=0"); }, 20s));
    listening = false;
    drain.join();
    EXPECT_EQ(quit(app.pid), 0);
}

// With no display there is no event model: the shell itself rereads "gala.json" when it changes, and
// prints what the organiser would otherwise see in the settings window.
TEST_F(AppLaunch, HeadlessEventEditionRereadsItsForms) {
    const auto event = user.folder / "data" / "Loftsound_gala" / "Gala";
    std::filesystem::create_directories(event);
    const auto writeForms = [&](const std::string& text) {
        std::ofstream(event / "gala.json.new") << text;
        std::filesystem::rename(event / "gala.json.new", event / "gala.json");
    };
    const auto form = [](const std::string& id) {
        return R"({"id":")" + id + R"(","title":")" + id +
               R"(","steps":[{"questions":[{"id":"q","type":"yesno","text":"Q"}]}]})";
    };
    writeForms(R"({"forms":[)" + form("a") + "]}");
    std::filesystem::create_directories(user.folder / "config" / "Loftsound");
    // The answers folder picked in the settings window earlier: answers are published there too.
    const auto picked = user.folder / "picked answers";
    std::ofstream(user.folder / "config" / "Loftsound" / "Loftsound_gala.conf")
        << "[General]\nopenAccess=true\nGalaAnswersFolder=" << picked.string() << "\n";
    const AppProcess app = start("loftsound-plus");
    ASSERT_TRUE(ready("Loftsound_gala"));
    const auto answer = [](const std::string& form) {
        const std::string body = R"({"form":")" + form + R"(","device":"device-0001","answers":{"q":true}})";
        return EngineClient(7788)
            .head("POST /gala/answer HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body)
            .substr(0, 12);
    };
    const auto printed = [&](const std::string& prefix) {
        const auto output = readLines(app.output);
        return std::any_of(output.begin(), output.end(),
                           [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(answer("b"), "HTTP/1.1 400");

    writeForms(R"({"forms":[)" + form("a") + "," + form("b") + "]}");
    EXPECT_TRUE(test::eventually([&] { return answer("b") == "HTTP/1.1 204"; }, 20s));
    EXPECT_TRUE(printed("Event: gala.json read: 2 forms, 2 open."));
    EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(picked / "b" / "answers.csv"); }, 20s));

    writeForms(R"({"forms":[)");
    EXPECT_TRUE(test::eventually(
        [&] { return printed("Event problem, the event's configuration: gala.json"); }, 20s));
    EXPECT_EQ(answer("a"), "HTTP/1.1 400");
    EXPECT_EQ(quit(app.pid), 0);
}

// Without a display and without the audio plug-in nothing could be heard: the terminal says how to
// install it there (not in a settings window that does not exist) and the application quits with 1.
// The printed command does install it: the next start listens.
TEST_F(AppLaunch, HeadlessWithoutThePlugInSaysHowToInstallItAndQuits) {
    if (std::filesystem::exists("/usr/local/lib/loftsound/Plug-Ins/HAL/LoftsoundDriver.driver"))
        GTEST_SKIP() << "the plug-in is installed for all users of this machine";
    const auto plugIns = user.folder / "data" / "Loftsound" / "Plug-Ins";
    std::filesystem::remove_all(plugIns);
    const AppProcess app = start("loftsound");
    EXPECT_EQ(waitForExit(app.pid, 30s), 1);
    std::erase(running_, app.pid);
    const auto output = readLines(app.output);
    std::string command;
    for (const auto& line : output) {
        EXPECT_EQ(line.find("Settings"), std::string::npos) << line;
        if (line.rfind("  mkdir -p ", 0) == 0) command = line;
    }
    EXPECT_TRUE(std::any_of(output.begin(), output.end(), [](const std::string& line) {
        return line == "Loftsound cannot start: its audio plug-in (LoftsoundDriver.driver) is not installed, "
                       "so nothing could be heard.";
    }));
    EXPECT_TRUE(hasLine(user.log(), "the audio plug-in is not installed: quitting"));
    ASSERT_NE(command.find("'" + (plugIns / "HAL").string() + "'"), std::string::npos) << command;

    ASSERT_EQ(std::system(command.c_str()), 0);
    std::filesystem::remove(user.log());
    const AppProcess again = start("loftsound");
    EXPECT_TRUE(ready());
    EXPECT_EQ(quit(again.pid), 0);
}

TEST_F(AppLaunch, EngineThatCannotBeBuiltEndsTheLaunch) {
    // The data folder is a file: the support folder, and the pairing store in it, cannot be made.
    std::ofstream(user.folder / "blocked") << "not a folder";
    const AppProcess app = start("loftsound", {"XDG_DATA_HOME=" + (user.folder / "blocked").string()});
    EXPECT_EQ(waitForExit(app.pid, 30s), 1);
    std::erase(running_, app.pid);
    EXPECT_TRUE(hasLine(user.log(), "Runtime construction failed: could not set up pairing: "));
    const auto output = readLines(app.output);
    EXPECT_TRUE(std::any_of(output.begin(), output.end(), [](const std::string& line) {
        return line.rfind("Loftsound could not start: could not set up pairing: ", 0) == 0;
    }));
    EXPECT_FALSE(hasLine(user.log(), "runtime started"));
}

} // namespace
} // namespace loftsound
