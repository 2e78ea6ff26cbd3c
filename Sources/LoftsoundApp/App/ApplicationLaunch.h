#pragma once

#include "LoftsoundMacKit/App/LaunchSeams.h"
#include "LoftsoundMacKit/Models/AppModels.h"
#include "LoftsoundMacKit/Panel/Tray.h"
#include "LoftsoundMacKit/System/SystemServices.h"

#include <memory>

namespace loftsound {

// The application's steps of the launch, in the order the shell runs them: the system services
// from the start; with a display, the models, then the tray over them. Each step of the shell is
// answered here once, and reads top-down in ApplicationLaunch.cpp. Main thread unless a step says
// otherwise.
class ApplicationLaunch final : public LaunchSeams {
public:
    explicit ApplicationLaunch(bool headless);
    ~ApplicationLaunch() override;

    void openEventStore(AppShell& shell) override;
    void preauthorizeFirewall(AppShell& shell) override;
    void buildInterface(AppShell& shell) override;
    void refresh(AppShell& shell) override;
    void captureHealthChanged(AppShell& shell, const CaptureHealthAction& action) override;
    void engineStarted(AppShell& shell) override;
    void engineStartFinished(AppShell& shell, const std::optional<std::string>& failure) override;
    bool showsPairing() const override;
    void showCriticalAlert(const std::string& title, const std::string& text) override;

private:
    const bool headless_;
    SystemServices system_;
    // Made first and gone last: the tray binds to the models.
    std::unique_ptr<AppModels> models_;
    std::unique_ptr<Tray> tray_;
};

} // namespace loftsound
