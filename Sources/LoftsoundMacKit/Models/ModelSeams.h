#pragma once

#include "LoftsoundMacKit/App/LaunchSeams.h"
#include "LoftsoundMacKit/Models/AudioController.h"
#include "LoftsoundMacKit/Models/CaptureAppWatcher.h"
#include "LoftsoundMacKit/Models/GalaModel.h"
#include "LoftsoundMacKit/Models/PairingModel.h"
#include "LoftsoundMacKit/Models/PermissionsModel.h"

#include <memory>

namespace loftsound {

// The models joined to the launch sequence: the event model at step 7, the audio controller,
// permissions and pairing models (with the capturable apps) while the interface is built, their
// refreshes on the 2 s tick, capture health, the launch start's result and the permission requests
// after the engine started. Whatever is not about the models goes on to `next`.
class ModelSeams : public LaunchSeams {
public:
    explicit ModelSeams(std::shared_ptr<LaunchSeams> next);
    ~ModelSeams() override;

    // The models, present once their launch step ran (the event model in the event edition only).
    AudioController* audio() const { return audio_.get(); }
    PairingModel* pairing() const { return pairing_.get(); }
    PermissionsModel* permissions() const { return permissions_.get(); }
    GalaModel* gala() const { return gala_.get(); }
    // Whether the pairing card is on screen: the pairing model is refreshed with the tick only then.
    void setPairingShown(bool shown) { pairingShown_ = shown; }

    void openEventStore(AppShell& shell) override;
    void preauthorizeFirewall(AppShell& shell) override { next_->preauthorizeFirewall(shell); }
    void buildInterface(AppShell& shell) override;
    void refresh(AppShell& shell) override;
    void captureHealthChanged(AppShell& shell, const CaptureHealthAction& action) override;
    void engineStarted(AppShell& shell) override;
    void engineStartFinished(AppShell& shell, const std::optional<std::string>& failure) override;
    bool showsPairing() const override { return next_->showsPairing(); }
    void showCriticalAlert(const std::string& title, const std::string& text) override {
        next_->showCriticalAlert(title, text);
    }

private:
    std::shared_ptr<LaunchSeams> next_;
    std::unique_ptr<ModelEngine> engine_;
    std::unique_ptr<CaptureAppWatcher> apps_;
    std::unique_ptr<AudioController> audio_;
    std::unique_ptr<PermissionsModel> permissions_;
    std::unique_ptr<PairingModel> pairing_;
    std::unique_ptr<GalaModel> gala_;
    bool pairingShown_ = false;
};

} // namespace loftsound
