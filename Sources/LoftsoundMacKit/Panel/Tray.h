#pragma once

#include "LoftsoundMacKit/Panel/QuickPanel.h"

#include <QMetaObject>

#include <functional>
#include <memory>
#include <vector>

namespace loftsound {

class SettingsWindowController;
class StatusItemController;

// The tray over the models, made once they exist: the settings window (hidden), the tray icon with
// its quick panel, and the panel opened as soon as the icon is on screen. `panelShown` hears when
// the panel opens and closes. Main thread.
class Tray {
public:
    // `models` has the audio, pairing and permissions models (the event model in the event edition).
    explicit Tray(const PanelModels& models, std::function<void(bool shown)> panelShown = {});
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Absent once a model it binds to has gone.
    StatusItemController* statusItem() const { return statusItem_.get(); }
    SettingsWindowController* settingsWindow() const { return settings_.get(); }

private:
    std::function<void(bool)> panelShown_;
    std::unique_ptr<SettingsWindowController> settings_;
    std::unique_ptr<StatusItemController> statusItem_;
    std::vector<QMetaObject::Connection> modelGone_;
};

} // namespace loftsound
