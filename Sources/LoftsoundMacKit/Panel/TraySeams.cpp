#include "LoftsoundMacKit/Panel/TraySeams.h"

#include "LoftsoundMacKit/Panel/SettingsWindowController.h"
#include "LoftsoundMacKit/Panel/StatusItemController.h"

namespace loftsound {

TraySeams::TraySeams(std::shared_ptr<LaunchSeams> next, std::function<PanelModels()> models,
                     std::function<void(bool)> panelShown)
    : next_(next ? std::move(next) : std::make_shared<LaunchSeams>()), models_(std::move(models)),
      panelShown_(std::move(panelShown)) {}

// The windows go before the models they bind to (which their owner keeps until after).
TraySeams::~TraySeams() {
    for (const auto& connection : modelGone_)
        QObject::disconnect(connection);
    statusItem_.reset();
    settings_.reset();
}

void TraySeams::buildInterface(AppShell& shell) {
    next_->buildInterface(shell);
    const PanelModels models = models_ ? models_() : PanelModels{};
    if (!models.audio || !models.pairing || !models.permissions) return;
    settings_ = std::make_unique<SettingsWindowController>(models.audio, models.permissions);
    if (models.gala) settings_->setEventModel(models.gala);
    statusItem_ = std::make_unique<StatusItemController>(models, [this] { settings_->showWindow(); });
    if (panelShown_)
        QObject::connect(statusItem_.get(), &StatusItemController::panelShownChanged, statusItem_.get(),
                         [this](bool shown) { panelShown_(shown); });
    // Whoever owns the models may let them go first: the windows bound to them go with the first.
    for (QObject* model : {models.audio, models.pairing, models.permissions, models.gala})
        if (model)
            modelGone_.push_back(QObject::connect(model, &QObject::destroyed, [this] {
                statusItem_.reset();
                settings_.reset();
            }));
    statusItem_->showPanelWhenReady(0);
}

} // namespace loftsound
