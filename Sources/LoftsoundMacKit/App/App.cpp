#include "LoftsoundMacKit/App/App.h"

#include "LoftsoundHAL/HAL.h"
#include "LoftsoundHALPulse/PulseDeviceBridge.h"
#include "LoftsoundHALPulse/SystemAudio.h"
#include "LoftsoundMacKit/App/AppLog.h"
#include "LoftsoundMacKit/App/AppShell.h"
#include "LoftsoundMacKit/App/ForcedExit.h"
#include "LoftsoundMacKit/App/RuntimeRunner.h"
#include "LoftsoundMacKit/System/DriverInstaller.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QSocketNotifier>
#include <QTimer>

extern "C" {
#include <libavutil/log.h>
}

#include <fcntl.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace loftsound {

namespace {

int signalPipe[2] = {-1, -1};

volatile sig_atomic_t quitRequested = 0;

void onQuitSignal(int) {
    quitRequested = 1;
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

// SIGTERM (a later instance taking over, or the session ending), SIGINT and SIGHUP quit through the
// normal quit sequence: the handler only wakes the main loop.
void quitOnSignals(QObject* context) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [] {
        char drain[16];
        while (::read(signalPipe[0], drain, sizeof drain) > 0) {
        }
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

// MARK: the display

// How long a compositor has to answer the first request. Qt's Wayland platform waits for ever on a
// compositor that accepts the connection and never answers (frozen, or half gone).
constexpr std::chrono::milliseconds waylandDeadline{2000};

// One round trip on a fresh Wayland connection, on the wire without a client library: the display's
// sync request (object 1, opcode 0, the new callback object 2) must be answered by the callback's
// done event (object 2, opcode 0) within the deadline. Messages are in the host's byte order: a
// word of the object, a word of the size (high half, header included) and the opcode (low half).
bool waylandAnswers(int fd, std::chrono::milliseconds deadline) {
    const uint32_t sync[3] = {1, (12u << 16) | 0u, 2};
    if (::send(fd, sync, sizeof sync, MSG_NOSIGNAL) != ssize_t(sizeof sync)) return false;
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::vector<uint8_t> pending;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, int(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        uint8_t chunk[4096];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        pending.insert(pending.end(), chunk, chunk + got);
        size_t at = 0;
        while (pending.size() - at >= 8) {
            uint32_t header[2];
            std::memcpy(header, pending.data() + at, sizeof header);
            const uint32_t size = header[1] >> 16;
            if (size < 8) return false;
            if (pending.size() - at < size) break;
            if (header[0] == 2 && (header[1] & 0xFFFF) == 0) return true;
            at += size;
        }
        pending.erase(pending.begin(), pending.begin() + long(at));
    }
}

// A Wayland compositor that answers on its socket (WAYLAND_DISPLAY names it, relative to
// XDG_RUNTIME_DIR unless absolute), with Qt's Wayland plugin installed to talk to it.
bool waylandUsable() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (!display || !*display) return false;
    std::string path = display;
    if (path.front() != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || !*runtime) return false;
        path = std::string(runtime) + "/" + path;
    }
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool answers = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                         waylandAnswers(fd, waylandDeadline);
    ::close(fd);
    if (!answers) return false;
    std::error_code error;
    const std::filesystem::path platforms =
        QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString() + "/platforms";
    for (const auto& entry : std::filesystem::directory_iterator(platforms, error))
        if (entry.path().filename().string().rfind("libqwayland", 0) == 0) return true;
    return false;
}

// An X server that accepts a connection (a stale DISPLAY, as in an ssh session whose forwarding
// ended, would otherwise end the process in Qt).
bool x11Usable() {
    const char* x11 = std::getenv("DISPLAY");
    if (!x11 || !*x11) return false;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool usable = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return usable;
}

// The platform the interface runs on, unless the user chose one: Wayland where it answers, else
// X11, else none (no tray and no windows, on Qt's offscreen platform). Qt aborts when none of the
// platforms it is given starts: the list always ends with the one that needs no display.
void choosePlatform() {
    if (const char* chosen = std::getenv("QT_QPA_PLATFORM"); chosen && *chosen) return;
    std::string platforms;
    if (waylandUsable()) platforms += "wayland;";
    if (x11Usable()) platforms += "xcb;";
    ::setenv("QT_QPA_PLATFORM", (platforms + "offscreen").c_str(), 1);
}

// MARK: the audio plug-in

// A path as one word of a POSIX shell.
std::string shellWord(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Without a display there is no settings window to install the plug-in from: the commands that
// install it for this user (as scripts/run does), when no plug-in folder holds it.
std::optional<std::string> missingPlugInAdvice() {
    const auto folders = HAL::defaultPlugInFolders();
    for (const auto& folder : folders) {
        std::error_code error;
        if (std::filesystem::exists(folder / DriverInstaller::bundleName, error)) return std::nullopt;
    }
    const std::string& name = Edition::current().name;
    std::string advice = name + " cannot start: its audio plug-in (" + DriverInstaller::bundleName +
                         ") is not installed, so nothing could be heard.\n";
    const auto bundle = DriverInstaller::bundledDriverURL();
    if (bundle && folders.size() > 1) {
        // The bundle itself, not a link to it (the build tree links it beside the executable).
        std::error_code error;
        const auto real = std::filesystem::weakly_canonical(*bundle, error);
        const std::string folder = folders.back().string();
        advice += "Install it for this user, then start " + name + " again:\n  mkdir -p " +
                  shellWord(folder) + " && cp -r " + shellWord((error ? *bundle : real).string()) + " " +
                  shellWord(folder + "/");
    } else {
        advice += "From the source folder, scripts/run builds " + name + " and installs the plug-in for this user; ";
        advice += "then start " + name + " again.";
    }
    return advice;
}

// MARK: the command line

// Answers --help and --version and refuses anything else, before anything of an instance starts
// (a running instance is left alone). Absent: go on with the launch.
std::optional<int> answerCommandLine(int argc, char** argv) {
    const std::string program = std::filesystem::path(argc > 0 && argv[0] ? argv[0] : "loftsound").filename();
    const std::string usage = "Usage: " + program + " [--help | --version]";
    if (argc <= 1) return std::nullopt;
    const std::string argument = argv[1];
    if (argc == 2 && (argument == "--help" || argument == "-h")) {
        std::cout << usage << "\n\n"
                  << "Streams this computer's sound (and, if you like, its screen) to phones, tablets and\n"
                  << "computers on the same network. With a desktop it lives in the tray; without one it\n"
                  << "prints the pairing link, its QR code and the pairing code here.\n"
                  << "Starting it ends an instance that is already running.\n\n"
                  << "  --help     show this text and quit\n"
                  << "  --version  show the version and quit\n";
        return 0;
    }
    if (argc == 2 && argument == "--version") {
        std::cout << Edition::current().name << " " << LOFTSOUND_VERSION << "\n";
        return 0;
    }
    auto known = [](const std::string& text) {
        return text == "--help" || text == "-h" || text == "--version";
    };
    std::string complaint = "one option at a time";
    for (int i = 1; i < argc; ++i)
        if (!known(argv[i])) {
            complaint = "unknown argument \"" + std::string(argv[i]) + "\"";
            break;
        }
    std::cerr << program << ": " << complaint << "\n" << usage << "\n";
    return 2;
}

} // namespace

int runMacApp(const Edition& edition, int argc, char** argv, const MakeLaunch& makeLaunch) {
    Edition::setCurrent(edition);
    if (const auto status = answerCommandLine(argc, argv)) return *status;
    choosePlatform();
    // The codec library's notes (its encoders' statistics as they close) are for developers; only
    // its errors reach the terminal.
    av_log_set_level(AV_LOG_ERROR);

    QApplication app(argc, argv);
    const bool headless = QGuiApplication::platformName() == "offscreen";
    // On a terminal the log is copied there too, except without a display: there the terminal
    // shows the user the pairing block, which log lines would bury.
    if (::isatty(STDERR_FILENO) && !headless) AppLog::setMirrorToStandardError(true);
    app.setApplicationName(QString::fromStdString(Edition::current().name));
    // A tray application: closing a window never quits it.
    app.setQuitOnLastWindowClosed(false);
    QObject signalContext;
    quitOnSignals(&signalContext);

    AppShell::Config config;
    config.headless = headless;
    config.environment.virtualDevices = [] { return std::shared_ptr<void>(PulseDeviceBridge::start()); };
    // The requests' lines belong in the log, not amid what the terminal shows.
    config.environment.printServerLines = false;
    config.handoffCancel = signalPipe[0];
    // The machine's sound server behind the audio layer, once earlier instances have gone (after the
    // shell has taken the engine's log lines and written the launch's first lines).
    config.prepareAudio = [] { HAL::resetShared(systemHALOptions()); };
    config.missingPlugInAdvice = missingPlugInAdvice;
    // The application's steps (system services, models, tray), kept until the shell has gone.
    const std::shared_ptr<LaunchSeams> launch = makeLaunch(headless);

    ForcedExit forcedExit;
    int status = 0;
    {
        AppShell shell(config, launch);
        // A newly installed plug-in: the engine stops, the audio layer is made afresh (loading the
        // plug-in folders again), and a running engine starts again.
        DriverInstaller::setAudioHostReload([&shell] {
            RuntimeRunner* runner = shell.runner();
            if (!runner) return;
            const bool wasRunning = shell.runtime()->isRunning();
            // The run starts again as it last stood, with the changes made in the interface since launch.
            const Runtime::Options options = shell.runtime()->options();
            runner->stop([&shell, wasRunning, options] {
                HAL::resetShared(systemHALOptions());
                if (wasRunning && shell.runner()) shell.runner()->start(options, false, nullptr, nullptr);
            });
        });
        QObject::connect(&app, &QCoreApplication::aboutToQuit, &app,
                         [&] { shell.prepareToQuit(forcedExit); });
        QTimer::singleShot(0, &app, [&] {
            if (!shell.launch()) {
                // Asked to quit during the hand-off: a quit like any other.
                status = quitRequested ? 0 : 1;
                QCoreApplication::quit();
            }
        });
        // A quit after the launch ended with 1 when there was nothing to run (no audio plug-in).
        const int loopStatus = app.exec();
        if (status == 0) status = loopStatus;
        DriverInstaller::setAudioHostReload(nullptr);
    }
    // Everything of the engine has ended: the forced exit is no longer needed.
    forcedExit.disarm();
    return status;
}

} // namespace loftsound
