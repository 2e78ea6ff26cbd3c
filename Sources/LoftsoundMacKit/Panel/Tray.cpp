#include "LoftsoundMacKit/Panel/Tray.h"

#include "LoftsoundMacKit/Panel/SettingsWindowController.h"
#include "LoftsoundMacKit/Panel/StatusItemController.h"

namespace loftsound {

Tray::Tray(const PanelModels& models, std::function<void(bool)> panelShown)
    : panelShown_(std::move(panelShown)) {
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

// The windows go before the models they bind to (which their owner keeps until after).
Tray::~Tray() {
    for (const auto& connection : modelGone_)
        QObject::disconnect(connection);
    statusItem_.reset();
    settings_.reset();
}

} // namespace loftsound
