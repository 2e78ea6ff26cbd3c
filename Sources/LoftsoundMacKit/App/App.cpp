#include "LoftsoundMacKit/App/App.h"

#include "LoftsoundHALPulse/PulseDeviceBridge.h"
#include "LoftsoundHALPulse/SystemAudio.h"
#include "LoftsoundMacKit/App/AppLog.h"
#include "LoftsoundMacKit/App/AppShell.h"
#include "LoftsoundMacKit/App/ForcedExit.h"
#include "LoftsoundMacKit/App/Preferences.h"
#include "LoftsoundMacKit/App/RuntimeRunner.h"
#include "LoftsoundMacKit/System/DriverInstaller.h"
#include "LoftsoundMacKit/System/SystemSeams.h"

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <xcb/xcb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace loftsound {

namespace {

int signalPipe[2] = {-1, -1};

void onQuitSignal(int) {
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

// A display the interface can use: a Wayland one, or an X server that accepts a connection (a stale
// DISPLAY, as in an ssh session whose forwarding ended, would otherwise end the process in Qt).
bool hasDisplay() {
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) return true;
    const char* x11 = std::getenv("DISPLAY");
    if (!x11 || !*x11) return false;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool usable = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return usable;
}

class DesktopSeams : public SystemSeams {
public:
    using SystemSeams::SystemSeams;
    void showCriticalAlert(const std::string& title, const std::string& text) override {
        QMessageBox box(QMessageBox::Critical, QString::fromStdString(title), QString::fromStdString(title));
        box.setInformativeText(QString::fromStdString(text));
        box.exec();
    }
};

} // namespace

int runMacApp(const Edition& edition, int argc, char** argv, const InterfaceSeams& interface) {
    Edition::setCurrent(edition);
    // With no display the application runs without a tray, on Qt's offscreen platform.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if ((!platform || !*platform) && !hasDisplay()) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const bool headless =
        std::getenv("QT_QPA_PLATFORM") && std::strcmp(std::getenv("QT_QPA_PLATFORM"), "offscreen") == 0;
    if (::isatty(STDERR_FILENO)) AppLog::setMirrorToStandardError(true);

    QApplication app(argc, argv);
    app.setApplicationName(QString::fromStdString(Edition::current().name));
    // A tray application: closing a window never quits it.
    app.setQuitOnLastWindowClosed(false);
    QObject signalContext;
    quitOnSignals(&signalContext);

    AppShell::Config config;
    config.headless = headless;
    config.environment.virtualDevices = [] { return std::shared_ptr<void>(PulseDeviceBridge::start()); };
    // Without a display no dialog can grant the firewall permit: the state is only logged.
    SystemSeams::Hooks system{
        RuntimeRunner::qtMainThread(),
        {[] {
             return PreferenceStore::standard()
                 .boolValue(Preferences::localNetworkOnboardingExplained)
                 .value_or(false);
         },
         [] { PreferenceStore::standard().set(Preferences::localNetworkOnboardingExplained, true); }},
        !headless};
    std::shared_ptr<LaunchSeams> seams =
        headless ? std::make_shared<SystemSeams>(system) : std::make_shared<DesktopSeams>(system);
    if (!headless && interface) seams = interface(seams);

    ForcedExit forcedExit;
    int status = 0;
    {
        AppShell shell(config, seams);
        // The machine's sound server behind the audio layer (after the shell has taken the engine's
        // log lines), and the virtual devices for other apps while the engine runs.
        HAL::resetShared(systemHALOptions());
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
                status = 1;
                QCoreApplication::quit();
            }
        });
        app.exec();
        DriverInstaller::setAudioHostReload(nullptr);
    }
    // Everything of the engine has ended: the forced exit is no longer needed.
    forcedExit.disarm();
    return status;
}

} // namespace loftsound
