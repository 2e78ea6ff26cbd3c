#pragma once

#include "LoftsoundCore/Runtime/Runtime.h"
#include "LoftsoundMacKit/App/Edition.h"
#include "LoftsoundMacKit/App/InstanceHandoff.h"
#include "LoftsoundMacKit/App/LaunchSeams.h"

#include <QObject>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

class QTimer;

namespace loftsound {

class ForcedExit;
class PairingPrinter;
class HeadlessEvent;
class RuntimeRunner;

// The application's spine (the application delegate): the launch sequence in its order, the two
// periodic ticks and the quit sequence. It owns the runtime, its runner and the options restored
// from the preferences for the life of the process; the application's own steps join through
// LaunchSeams. Everything here runs on the main thread unless a comment says otherwise.
class AppShell {
public:
    struct Config {
        Edition edition = Edition::current();
        // The runtime's support directory; the edition's when absent.
        std::optional<std::filesystem::path> supportDirectory;
        // What the runtime takes from the machine (its audio layer, certificates, ...).
        Runtime::Environment environment;
        // Folders searched, in order, for the "Web" folder of the pages; the installed places next
        // to the executable when empty.
        std::vector<std::filesystem::path> resourceFolders;
        // Changes the restored options before the engine start (tests and tools only).
        std::function<void(Runtime::Options&)> adjustOptions;
        std::chrono::duration<double> handoffTimeout = std::chrono::seconds(10);
        InstanceRegistry registry;
        std::chrono::milliseconds refreshInterval = std::chrono::seconds(2);
        std::chrono::milliseconds statsInterval = std::chrono::seconds(5);
        // No display: no tray and no windows. Then, and while no interface shows the pairing, the
        // address to open is printed on standard output.
        bool headless = false;
        // Where that pairing block goes (standard output when absent).
        std::ostream* pairingOutput = nullptr;
        // A descriptor that turns readable when the launch should end (a quit signal): the wait
        // for earlier instances stops at once and the launch ends there.
        int handoffCancel = -1;
        // Makes the audio layer; called once earlier instances have ended, before the runtime.
        std::function<void()> prepareAudio;
        // Without a display, after a failed engine start: what a terminal user does to install the
        // audio plug-in when it is missing (absent when it is installed). With advice, the shell
        // prints it in place of the failure and the application quits with status 1: nothing would
        // listen, and the settings window that installs the plug-in does not exist here.
        std::function<std::optional<std::string>()> missingPlugInAdvice;
    };

    AppShell(Config config, std::shared_ptr<LaunchSeams> seams);
    // Stops the timers; the runner's queue ends before the runtime goes.
    ~AppShell();
    AppShell(const AppShell&) = delete;
    AppShell& operator=(const AppShell&) = delete;

    // The launch sequence. False when it ended at the runtime's construction (the alert was shown
    // and the caller quits) or at a quit signal during the hand-off; true once the engine start is
    // queued.
    bool launch();
    // The quit sequence: "terminating", the forced exit armed, the engine stopped through the runner
    // (waiting behind a start still in progress), this instance's registry entry dropped.
    void prepareToQuit(ForcedExit& forcedExit);

    const Config& config() const { return config_; }
    const std::filesystem::path& supportDirectory() const { return supportDirectory_; }
    // Present after step 6.
    const std::shared_ptr<Runtime>& runtime() const { return runtime_; }
    // Present after step 6; the audio controller takes it over.
    RuntimeRunner* runner() const { return runner_.get(); }
    // The options restored from the preferences (after step 6).
    Runtime::Options& options() { return options_; }
    // The object that carries the shell's timers and main-thread hops.
    QObject* context() { return &context_; }

    // The ticks, also callable directly.
    void refreshTick();
    void statsTick();

    // The resource folders next to an executable: "<dir>/../share/loftsound", then "<dir>".
    static std::vector<std::filesystem::path> installedResourceFolders();

private:
    void pointAtWebDirectory();
    // A failed engine start on the terminal: its text, or without a display and without the audio
    // plug-in, how to install it (then the application quits with status 1).
    void reportStartFailure(const std::string& failure);
    void announceAddress();
    bool printsPairing() const;
    bool handOff();
    void printPairing();
    void reprintPairing();

    Config config_;
    std::shared_ptr<LaunchSeams> seams_;
    std::filesystem::path supportDirectory_;
    std::shared_ptr<Runtime> runtime_;
    std::unique_ptr<RuntimeRunner> runner_;
    Runtime::Options options_;
    std::optional<int> statsReader_;
    QObject context_;
    QTimer* refreshTimer_ = nullptr;
    QTimer* statsTimer_ = nullptr;
    bool registered_ = false;
    std::unique_ptr<PairingPrinter> printer_; // the terminal's pairing block (no panel only)
    // The event edition's ticks where no event model runs them (no display only).
    std::unique_ptr<HeadlessEvent> headlessEvent_;
};

// The 5 s statistics line: absent unless at least one PCM, HTTP AAC or talk listener is connected
// (video viewers do not count).
std::optional<std::string> statisticsLine(const Runtime::Stats& stats);

} // namespace loftsound
