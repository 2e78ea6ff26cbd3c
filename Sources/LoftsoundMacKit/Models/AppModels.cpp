/*
 * Creates the models, wires them together and passes each tick or report on to those that exist.
 * build() goes from the engine facade outwards, because the audio and pairing models keep using
 * it, and the destructor runs the other way.
 */
#include "LoftsoundMacKit/Models/AppModels.h"

#include "LoftsoundMacKit/App/Preferences.h"
#include "LoftsoundMacKit/App/RuntimeRunner.h"

namespace loftsound {

AppModels::AppModels() = default;

AppModels::~AppModels() {
    // audio_ must go before apps_, whose raw pointer its app-list callback holds, and engine_ goes
    // last.
    gala_.reset();
    pairing_.reset();
    permissions_.reset();
    audio_.reset();
    apps_.reset();
    engine_.reset();
}

void AppModels::openEventModel(std::shared_ptr<GalaStore> store) {
    // A null store leaves gala_ empty, so gala() stays null and refresh() skips it.
    if (store) gala_ = std::make_unique<GalaModel>(std::move(store), PreferenceStore::standard());
}

void AppModels::build(Runtime& runtime, RuntimeRunner& runner, const Runtime::Options& options) {
    engine_ = std::make_unique<RuntimeEngine>(runtime, runner);
    apps_ = CaptureAppWatcher::soundServer();
    // Made after apps_ because its constructor already refreshes and so calls this callback.
    audio_ = std::make_unique<AudioController>(*engine_, PreferenceStore::standard(), options,
                                               [apps = apps_.get()] { return apps->apps(); });
    // A new list of apps is taken over at once rather than at the next tick.
    QObject::connect(apps_.get(), &CaptureAppWatcher::appsChanged, audio_.get(),
                     [audio = audio_.get()] { audio->refresh(); });
    permissions_ =
        std::make_unique<PermissionsModel>(PermissionBackend::system(), PreferenceStore::standard());
    permissions_->refresh();
    pairing_ = std::make_unique<PairingModel>(*engine_, [] { return Preferences::forwardingPage(); });
}

void AppModels::refresh() {
    if (audio_) audio_->refresh();
    if (gala_) gala_->refresh();
    if (permissions_) permissions_->refresh();
    // Needs both the model and the card on screen.
    if (pairing_ && pairingShown_) pairing_->refresh();
}

void AppModels::captureHealthChanged(const CaptureHealthAction& action) {
    if (audio_) audio_->captureHealthChanged(action);
}

void AppModels::requestMissingPermissions() {
    if (permissions_) permissions_->requestMissingAtLaunch();
}

void AppModels::showStartResult(const std::optional<std::string>& failure) {
    if (audio_) audio_->showStartResult(failure);
}

} // namespace loftsound
