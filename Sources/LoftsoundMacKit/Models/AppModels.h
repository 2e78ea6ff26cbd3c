#pragma once

#include "LoftsoundCore/Runtime/Runtime.h"
#include "LoftsoundMacKit/Models/AudioController.h"
#include "LoftsoundMacKit/Models/CaptureAppWatcher.h"
#include "LoftsoundMacKit/Models/GalaModel.h"
#include "LoftsoundMacKit/Models/PairingModel.h"
#include "LoftsoundMacKit/Models/PermissionsModel.h"

#include <memory>
#include <optional>
#include <string>

namespace loftsound {

class GalaStore;
class RuntimeRunner;

// The models the views bind to, each made at its launch step: the event model when the event store
// opens (step 7, event edition only), then the audio controller, the permissions and pairing models
// (with the capturable apps) while the interface is built. Main thread. Before their step the calls
// below leave them alone.
class AppModels {
public:
    AppModels();
    // The models go before the engine facade they hold on to.
    ~AppModels();
    AppModels(const AppModels&) = delete;
    AppModels& operator=(const AppModels&) = delete;

    // Step 7: the event model over the store the shell opened.
    void openEventModel(std::shared_ptr<GalaStore> store);
    // Steps 10 to 14, over the engine the shell made: the audio controller takes over the runner and
    // the options restored from the preferences.
    void build(Runtime& runtime, RuntimeRunner& runner, const Runtime::Options& options);

    // Present once their step ran.
    AudioController* audio() const { return audio_.get(); }
    PairingModel* pairing() const { return pairing_.get(); }
    PermissionsModel* permissions() const { return permissions_.get(); }
    GalaModel* gala() const { return gala_.get(); }

    // Whether the pairing card is on screen: the pairing model is refreshed with the tick only then.
    void setPairingShown(bool shown) { pairingShown_ = shown; }
    // The 2 s tick: the models' refresh steps in their order.
    void refresh();
    // A capture-health report from the engine, on the main thread.
    void captureHealthChanged(const CaptureHealthAction& action);
    // After a successful engine start: the permission prompts still missing.
    void requestMissingPermissions();
    // The launch's engine start ended: absent on success, else "Failed to start: …".
    void showStartResult(const std::optional<std::string>& failure);

private:
    std::unique_ptr<ModelEngine> engine_;
    std::unique_ptr<CaptureAppWatcher> apps_;
    std::unique_ptr<AudioController> audio_;
    std::unique_ptr<PermissionsModel> permissions_;
    std::unique_ptr<PairingModel> pairing_;
    std::unique_ptr<GalaModel> gala_;
    bool pairingShown_ = false;
};

} // namespace loftsound
