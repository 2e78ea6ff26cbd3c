#include "LoftsoundApp/App/ApplicationLaunch.h"

#include "LoftsoundMacKit/App/AppShell.h"
#include "LoftsoundMacKit/App/Preferences.h"
#include "LoftsoundMacKit/App/RuntimeRunner.h"
#include "LoftsoundMacKit/Panel/StatusItemController.h"

#include <QMessageBox>
#include <QMetaObject>

namespace loftsound {

namespace {

SystemServices::Hooks systemHooks(bool headless) {
    SystemServices::Hooks hooks;
    hooks.toMain = RuntimeRunner::qtMainThread();
    hooks.onboardingExplained = {
        [] {
            return PreferenceStore::standard()
                .boolValue(Preferences::localNetworkOnboardingExplained)
                .value_or(false);
        },
        [] { PreferenceStore::standard().set(Preferences::localNetworkOnboardingExplained, true); }};
    // Without a display no dialog can grant the firewall permit: the state is only logged.
    hooks.mayAskForPermit = !headless;
    return hooks;
}

} // namespace

ApplicationLaunch::ApplicationLaunch(bool headless) : headless_(headless), system_(systemHooks(headless)) {
    // Without a display there are no models: the shell prints the pairing and runs the event's ticks.
    if (!headless_) models_ = std::make_unique<AppModels>();
}

// The tray goes before the models it binds to.
ApplicationLaunch::~ApplicationLaunch() {
    tray_.reset();
    models_.reset();
}

// Step 7, event edition only: the event model over the store the shell opened.
void ApplicationLaunch::openEventStore(AppShell& shell) {
    if (models_) models_->openEventModel(shell.runtime()->galaStore());
}

// Step 8.
void ApplicationLaunch::preauthorizeFirewall(AppShell& shell) {
    if (shell.runtime()) system_.preauthorizeFirewall(*shell.runtime());
}

// Steps 9 to 18: the models over the engine, then the tray over the models, which tells them when
// the pairing card is on screen.
void ApplicationLaunch::buildInterface(AppShell& shell) {
    if (!models_) return;
    models_->build(*shell.runtime(), *shell.runner(), shell.options());
    AppModels& models = *models_;
    tray_ = std::make_unique<Tray>(
        PanelModels{models.audio(), models.pairing(), models.permissions(), models.gala()},
        [&models](bool shown) { models.setPairingShown(shown); });
}

// The 2 s tick.
void ApplicationLaunch::refresh(AppShell&) {
    if (models_) models_->refresh();
}

void ApplicationLaunch::captureHealthChanged(AppShell&, const CaptureHealthAction& action) {
    if (models_) models_->captureHealthChanged(action);
}

// Step 21 after a successful start, on the runner's queue: the local-network check, then on the
// main thread the permission requests still missing (through the shell's context, which goes
// before this launch: a request still queued then is dropped).
void ApplicationLaunch::engineStarted(AppShell& shell) {
    if (shell.runtime()) system_.checkLocalNetwork(*shell.runtime());
    if (AppModels* models = models_.get())
        QMetaObject::invokeMethod(
            shell.context(), [models] { models->requestMissingPermissions(); }, Qt::QueuedConnection);
}

// The launch's engine start ended: the panel shows a failure.
void ApplicationLaunch::engineStartFinished(AppShell&, const std::optional<std::string>& failure) {
    if (models_) models_->showStartResult(failure);
}

// The panel shows the address, the code and the engine's failures once the tray is built.
bool ApplicationLaunch::showsPairing() const {
    return tray_ && tray_->statusItem();
}

void ApplicationLaunch::showCriticalAlert(const std::string& title, const std::string& text) {
    if (headless_) return;
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(title), QString::fromStdString(title));
    box.setInformativeText(QString::fromStdString(text));
    box.exec();
}

} // namespace loftsound
