#pragma once

#include "LoftsoundCore/Capture/CaptureHealthWatchdog.h"

#include <optional>
#include <string>

namespace loftsound {

class AppShell;
class Runtime;

// The steps of the launch sequence that the shell leaves to the application: the event model, the
// firewall permit, the models and views with the tray, and the work that follows an engine start.
// The shell calls them in the launch order; the application answers each once, in one place
// (ApplicationLaunch). Every default does nothing, so the shell also runs on its own, without a tray.
class LaunchSeams {
public:
    virtual ~LaunchSeams() = default;

    // Step 7, event edition only, main thread: the shell has opened the event store in the support
    // directory's "Gala" folder and handed it to the runtime; make the event model over it.
    virtual void openEventStore(AppShell&) {}
    // Step 8, main thread: ask the firewall for a permit when the application has none.
    virtual void preauthorizeFirewall(AppShell&) {}
    // Steps 9 to 18, main thread: main menu, audio controller (which takes over the runner and the
    // restored options from the shell), permissions model, settings window, pairing model, tray item,
    // activation and the quick panel.
    virtual void buildInterface(AppShell&) {}
    // The 2 s refresh tick, main thread: the models' refresh steps in their order.
    virtual void refresh(AppShell&) {}
    // A capture-health report from the engine, already moved to the main thread.
    virtual void captureHealthChanged(AppShell&, const CaptureHealthAction&) {}
    // Step 21 after a successful start, on the runner's queue: the local-network probe, then (on
    // the main thread) the missing permission requests.
    virtual void engineStarted(AppShell&) {}
    // The end of the launch's engine start, main thread: absent on success, else "Failed to start: …".
    virtual void engineStartFinished(AppShell&, const std::optional<std::string>& /*failure*/) {}
    // Whether the interface shows the address, the pairing code and the engine's failures (the tray
    // and its panel). Until it does, the shell prints them on the terminal.
    virtual bool showsPairing() const { return false; }
    // The critical start-up alert ("<edition> could not start" with the error's text), main thread.
    // Returns once the user has dismissed it. The shell has already logged and printed the error.
    virtual void showCriticalAlert(const std::string& /*title*/, const std::string& /*text*/) {}
};

} // namespace loftsound
