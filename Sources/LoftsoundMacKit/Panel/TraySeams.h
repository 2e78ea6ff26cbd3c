#pragma once

#include "LoftsoundMacKit/App/LaunchSeams.h"
#include "LoftsoundMacKit/Panel/QuickPanel.h"

#include <QMetaObject>

#include <functional>
#include <memory>
#include <vector>

namespace loftsound {

class SettingsWindowController;
class StatusItemController;

// The tray joined to the launch sequence: once the models exist (given by `models` when the
// interface is built), the settings window (hidden), the tray icon with its quick panel, and the
// panel opened as soon as the icon is on screen. `panelShown` hears when the panel opens and closes
// (the pairing model is refreshed with the tick only while it is open). Everything else goes on to
// `next`.
class TraySeams : public LaunchSeams {
public:
    TraySeams(std::shared_ptr<LaunchSeams> next, std::function<PanelModels()> models,
              std::function<void(bool)> panelShown = {});
    ~TraySeams() override;

    StatusItemController* statusItem() const { return statusItem_.get(); }
    SettingsWindowController* settingsWindow() const { return settings_.get(); }

    void openEventStore(AppShell& shell) override { next_->openEventStore(shell); }
    void preauthorizeFirewall(AppShell& shell) override { next_->preauthorizeFirewall(shell); }
    void buildInterface(AppShell& shell) override;
    void refresh(AppShell& shell) override { next_->refresh(shell); }
    void captureHealthChanged(AppShell& shell, const CaptureHealthAction& action) override {
        next_->captureHealthChanged(shell, action);
    }
    void engineStarted(AppShell& shell) override { next_->engineStarted(shell); }
    void engineStartFinished(AppShell& shell, const std::optional<std::string>& failure) override {
        next_->engineStartFinished(shell, failure);
    }
    // The panel shows the address, the code and the engine's failures once the tray is built.
    bool showsPairing() const override { return statusItem_ != nullptr || next_->showsPairing(); }
    void showCriticalAlert(const std::string& title, const std::string& text) override {
        next_->showCriticalAlert(title, text);
    }

private:
    std::shared_ptr<LaunchSeams> next_;
    std::function<PanelModels()> models_;
    std::function<void(bool)> panelShown_;
    std::unique_ptr<SettingsWindowController> settings_;
    std::unique_ptr<StatusItemController> statusItem_;
    std::vector<QMetaObject::Connection> modelGone_;
};

} // namespace loftsound
