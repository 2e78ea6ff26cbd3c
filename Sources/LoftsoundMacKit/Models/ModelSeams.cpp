/*
 * Creates the models as the launch steps run, feeds them the shell's events and passes each step
 * on to the next seams. Until its step has run a model is null, so the event handlers test each
 * pointer before use. The audio and pairing models refer to the engine facade, and the audio
 * controller also to the app watcher, which fixes the order of creation and destruction.
 */
#include "LoftsoundMacKit/Models/ModelSeams.h"

#include "LoftsoundMacKit/App/AppShell.h"
#include "LoftsoundMacKit/App/Preferences.h"

#include <QMetaObject>

namespace loftsound {

// A null argument is replaced by plain LaunchSeams, so the other methods can forward without
// testing.
ModelSeams::ModelSeams(std::shared_ptr<LaunchSeams> next)
    : next_(next ? std::move(next) : std::make_shared<LaunchSeams>()) {}

// The models go before the engine facade they hold on to.
ModelSeams::~ModelSeams() {
    gala_.reset();
    pairing_.reset();
    permissions_.reset();
    // Before the app watcher, because its app list callback holds a raw pointer to the watcher.
    audio_.reset();
    apps_.reset();
    engine_.reset();
}

void ModelSeams::openEventStore(AppShell& shell) {
    next_->openEventStore(shell);
    // Asked for after the next seams have handled the step; without a store the event model stays
    // null.
    if (auto store = shell.runtime()->galaStore())
        gala_ = std::make_unique<GalaModel>(std::move(store), PreferenceStore::standard());
}

void ModelSeams::buildInterface(AppShell& shell) {
    engine_ = std::make_unique<RuntimeEngine>(*shell.runtime(), *shell.runner());
    apps_ = CaptureAppWatcher::soundServer();
    // Needs the facade and the watcher made just above: it keeps a reference to one and a raw
    // pointer to the other.
    audio_ = std::make_unique<AudioController>(*engine_, PreferenceStore::standard(), shell.options(),
                                               [apps = apps_.get()] { return apps->apps(); });
    // A new list of apps is taken over at once rather than at the next tick.
    QObject::connect(apps_.get(), &CaptureAppWatcher::appsChanged, audio_.get(),
                     [audio = audio_.get()] { audio->refresh(); });
    permissions_ =
        std::make_unique<PermissionsModel>(PermissionBackend::system(), PreferenceStore::standard());
    permissions_->refresh();
    pairing_ = std::make_unique<PairingModel>(*engine_, [] { return Preferences::forwardingPage(); });
    // Last, so that an interface built by the next seams finds these models already present.
    next_->buildInterface(shell);
}

void ModelSeams::refresh(AppShell& shell) {
    if (audio_) audio_->refresh();
    if (gala_) gala_->refresh();
    if (permissions_) permissions_->refresh();
    if (pairing_ && pairingShown_) pairing_->refresh();
    next_->refresh(shell);
}

void ModelSeams::captureHealthChanged(AppShell& shell, const CaptureHealthAction& action) {
    if (audio_) audio_->captureHealthChanged(action);
    next_->captureHealthChanged(shell, action);
}

void ModelSeams::engineStarted(AppShell& shell) {
    next_->engineStarted(shell);
    // On the runner's queue: the requests belong to the main thread.
    QMetaObject::invokeMethod(
        shell.context(),
        [this] {
            // Tested when the queued call runs on the main thread, not when it is posted from the
            // runner's queue.
            if (permissions_) permissions_->requestMissingAtLaunch();
        },
        Qt::QueuedConnection);
}

void ModelSeams::engineStartFinished(AppShell& shell, const std::optional<std::string>& failure) {
    if (audio_) audio_->showStartResult(failure);
    next_->engineStartFinished(shell, failure);
}

} // namespace loftsound
