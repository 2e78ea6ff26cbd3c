#include "LoftsoundMacKit/App/AppShell.h"
#include "LoftsoundCore/Gala/GalaStore.h"

#include "LoftsoundPlatform/Log.h"
#include "LoftsoundCore/Security/PairingStore.h"
#include "LoftsoundMacKit/App/AppLog.h"
#include "LoftsoundMacKit/App/ForcedExit.h"
#include "LoftsoundMacKit/App/PairingPrintout.h"
#include "LoftsoundMacKit/App/HeadlessEvent.h"
#include "LoftsoundMacKit/App/Preferences.h"
#include "LoftsoundMacKit/App/RuntimeRunner.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace loftsound {

namespace {

std::filesystem::path executablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

} // namespace

std::optional<std::string> statisticsLine(const Runtime::Stats& stats) {
    if (stats.totalListeners() < 1) return std::nullopt;
    std::string rtt;
    for (const auto& ping : stats.pings) {
        if (!ping.rttMs) continue;
        char value[32];
        std::snprintf(value, sizeof value, "%.0f", *ping.rttMs);
        rtt += (rtt.empty() ? "" : ",") + std::string(value);
    }
    if (rtt.empty()) rtt = "?";
    char line[512];
    std::snprintf(
        line, sizeof line,
        "[stats] clients=%lld bg=%lld talk=%lld  ioproc: %llu cb, max gap %.1f ms, late %llu, peak level "
        "%.3f  |  sender: max gap %.1f ms, peak burst %.1f ms  |  client backlog: %.0f ms, dropped %lld  |  "
        "ws rtt: ",
        (long long)stats.listeners, (long long)stats.aacListeners, (long long)stats.talkListeners,
        (unsigned long long)stats.ioCallbacks, stats.ioMaxGapMs, (unsigned long long)stats.ioLateCallbacks,
        double(stats.ioPeakLevel), stats.senderMaxGapMs, stats.senderPeakBurstMs, stats.clientBacklogMs,
        (long long)stats.dropped);
    return std::string(line) + rtt + " ms";
}

AppShell::AppShell(Config config, std::shared_ptr<LaunchSeams> seams)
    : config_(std::move(config)), seams_(seams ? std::move(seams) : std::make_shared<LaunchSeams>()) {
    supportDirectory_ = config_.supportDirectory.value_or(config_.edition.supportDirectory());
    // The engine's own lines (audio layer, presence, queues) join the application log.
    Log::setSink([](Log::Level level, const std::string& line) {
        level == Log::Level::error ? AppLog::error(line) : AppLog::info(line);
    });
}

AppShell::~AppShell() {
    if (refreshTimer_) refreshTimer_->stop();
    if (statsTimer_) statsTimer_->stop();
    if (runtime_) {
        runtime_->setOnCaptureHealthChanged(nullptr);
        runtime_->setOnServerLog(nullptr);
    }
    // The queue's thread ends here, so nothing posts to the context while it goes.
    runner_.reset();
    Log::setSink(nullptr);
    if (registered_) config_.registry.unregisterSelf();
}

std::vector<std::filesystem::path> AppShell::installedResourceFolders() {
    const auto folder = executablePath().parent_path();
    if (folder.empty()) return {};
    return {folder.parent_path() / "share" / "loftsound", folder};
}

void AppShell::pointAtWebDirectory() {
    const auto folders =
        config_.resourceFolders.empty() ? installedResourceFolders() : config_.resourceFolders;
    for (const auto& folder : folders) {
        std::error_code error;
        const auto web = folder / "Web";
        if (!std::filesystem::exists(web, error)) continue;
        ::setenv("LOFTSOUND_WEB_DIR", web.c_str(), 1);
        AppLog::info("LOFTSOUND_WEB_DIR=" + web.string());
        return;
    }
    AppLog::error("bundled Web directory not found — pages will fail to load");
}

bool AppShell::launch() {
    const Edition& edition = config_.edition;
    // 1, 2: the first lines.
    AppLog::info("launching — pid " + std::to_string(::getpid()) + ", bundle " + executablePath().string());
    AppLog::info("logs: " + AppLog::fileURL().string() + "  (also: journalctl -t " + edition.subsystem + ")");
    // 3: earlier instances of either edition quit (or are ended) before the ports are taken.
    if (!handOff()) return false;
    // 4: the pages.
    pointAtWebDirectory();

    // 5: the engine facade, or the alert.
    try {
        runtime_ = std::make_shared<Runtime>(supportDirectory_, config_.environment);
    } catch (const std::exception& error) {
        AppLog::error(std::string("Runtime construction failed: ") + error.what());
        std::cerr << edition.name << " could not start: " << error.what() << std::endl;
        seams_->showCriticalAlert(edition.name + " could not start", error.what());
        return false;
    }

    // 6: stored, with the engine's lines in the application log.
    runtime_->setOnServerLog([](const std::string& line) { AppLog::info("[server] " + line); });
    runner_ = std::make_unique<RuntimeRunner>(runtime_, [context = &context_](RuntimeRunner::Task task) {
        QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
    });
    AppLog::info("Runtime constructed, support dir " + supportDirectory_.string());

    // 7: the event store (event edition), 8: the firewall.
    if (edition.isGala) {
        // The store reads "gala.json" now; a file that cannot be used leaves the empty configuration
        // with its problem text, which the event model shows.
        runtime_->setGalaStore(std::make_shared<GalaStore>(supportDirectory_ / "Gala"));
        AppLog::info("Event store opened in " + (supportDirectory_ / "Gala").string());
        seams_->openEventStore(*this);
        if (config_.headless) {
            // Without a display no event model sets the answers folder: publish where the
            // organiser chose in the settings window, as the desktop does.
            runtime_->galaStore()->setAnswersDirectory(Preferences::answersFolder());
            headlessEvent_ = makeHeadlessEvent(runtime_->galaStore());
        }
    }
    seams_->preauthorizeFirewall(*this);

    // 10 (options part) and 11: the options as the user left them; capture health on the main thread.
    options_ = restoredOptions();
    if (config_.adjustOptions) config_.adjustOptions(options_);
    runtime_->setOnCaptureHealthChanged([this, context = &context_](const CaptureHealthAction& action) {
        QMetaObject::invokeMethod(
            context, [this, action] { seams_->captureHealthChanged(*this, action); }, Qt::QueuedConnection);
    });
    // 9 to 18: menus, models, windows, tray.
    seams_->buildInterface(*this);

    // 19, 20: the ticks. Qt timers belong to their object: they stop when the shell goes.
    refreshTimer_ = new QTimer(&context_);
    QObject::connect(refreshTimer_, &QTimer::timeout, &context_, [this] { refreshTick(); });
    refreshTimer_->start(config_.refreshInterval);
    statsReader_ = runtime_->addStatsReader();
    statsTimer_ = new QTimer(&context_);
    QObject::connect(statsTimer_, &QTimer::timeout, &context_, [this] { statsTick(); });
    statsTimer_->start(config_.statsInterval);

    // 21: the engine, on the runner's queue.
    runner_->start(
        options_, false, [this] { seams_->engineStarted(*this); },
        [this](const std::optional<std::string>& failure) {
            if (!failure)
                announceAddress();
            else if (printsPairing())
                reportStartFailure(*failure); // no panel to show it in
            seams_->engineStartFinished(*this, failure);
        });
    return true;
}

void AppShell::refreshTick() {
    seams_->refresh(*this);
    if (headlessEvent_) headlessEvent_->tick();
    reprintPairing();
}

void AppShell::statsTick() {
    if (!runtime_ || !statsReader_) return;
    if (const auto stats = runtime_->currentStats(*statsReader_))
        if (const auto line = statisticsLine(*stats)) AppLog::info(*line);
}

// Where to listen, in the log (without the code or the link token, which are secrets) and, with no
// display, the whole pairing block on standard output.
void AppShell::announceAddress() {
    Runtime& runtime = *runtime_;
    const std::string host = runtime.preferredHost();
    const std::string http = "http://" + host + runtime.linkPortSuffix(false) + "/";
    const bool tls = runtime.hasIdentity();
    const std::string https = tls ? "https://" + host + runtime.linkPortSuffix(true) + "/" : "";
    // The ".local" name needs a multicast DNS responder on both ends; the address works without.
    const auto ip = runtime.currentIP();
    const std::string byAddress =
        ip && *ip != host ? "http://" + *ip + runtime.linkPortSuffix(false) + "/" : std::string();
    AppLog::info("listening: open " + (tls ? https + " or " : std::string()) + http +
                 (byAddress.empty() ? "" : " or " + byAddress) + " on a device of this network");
    if (!printsPairing()) return;
    printPairing();
}

void AppShell::reportStartFailure(const std::string& failure) {
    const auto advice =
        config_.headless && config_.missingPlugInAdvice ? config_.missingPlugInAdvice() : std::nullopt;
    if (!advice) {
        std::cerr << failure << std::endl;
        return;
    }
    AppLog::error("the audio plug-in is not installed: quitting");
    std::cerr << *advice << std::endl;
    QCoreApplication::exit(1);
}

bool AppShell::printsPairing() const {
    return config_.headless || !seams_->showsPairing();
}

void AppShell::prepareToQuit(ForcedExit& forcedExit) {
    AppLog::info("terminating");
    forcedExit.arm(std::chrono::seconds(3));
    if (refreshTimer_) refreshTimer_->stop();
    if (statsTimer_) statsTimer_->stop();
    // Through the runner, behind a start that may still be running; the forced exit covers a hang.
    if (runner_) runner_->stopAndWait(std::chrono::seconds(10));
    if (registered_) {
        config_.registry.unregisterSelf();
        registered_ = false;
    }
}

// MARK: hand-off and the terminal's pairing block

// The hand-off, with the audio layer made once earlier instances have let go of the devices, so
// that the first line of the log is this launch's own. False when a quit signal came meanwhile.
bool AppShell::handOff() {
    if (!InstanceHandoff::waitForPreviousInstances(config_.handoffTimeout, config_.registry,
                                                   config_.handoffCancel)) {
        AppLog::info("launch ended: asked to quit while earlier instances were ending");
        return false;
    }
    registered_ = config_.registry.registerSelf();
    if (config_.prepareAudio) config_.prepareAudio();
    return true;
}

// Without a panel the terminal is where a device's way in is read.
void AppShell::printPairing() {
    if (!runtime_) return;
    if (!printer_)
        printer_ =
            std::make_unique<PairingPrinter>(config_.pairingOutput ? *config_.pairingOutput : std::cout);
    printer_->print(currentPairingFacts(*runtime_, config_.edition.name, config_.headless,
                                        Preferences::forwardingPage()));
}

// At each tick: the code and the link token rotate together, so a new code means the printed
// link no longer works; both are printed again.
void AppShell::reprintPairing() {
    if (!printer_ || !printsPairing() || !runtime_ || !runtime_->isRunning()) return;
    printer_->update(currentPairingFacts(*runtime_, config_.edition.name, config_.headless,
                                         Preferences::forwardingPage()));
}

} // namespace loftsound
