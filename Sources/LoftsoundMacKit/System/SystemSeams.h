#pragma once

#include "LoftsoundMacKit/App/LaunchSeams.h"
#include "LoftsoundMacKit/System/LocalNetworkOnboarding.h"
#include "LoftsoundMacKit/System/SystemHelpers.h"

namespace loftsound {

// The launch steps that belong to the system glue: the firewall permit (step 8) and, after a
// successful engine start, the local-network self-check. The application's seams derive from this
// class; an override of `engineStarted` calls SystemSeams::engineStarted first, then does its own
// work (the permission requests).
class SystemSeams : public LaunchSeams {
public:
    struct Hooks {
        MainPoster toMain;
        LocalNetworkOnboarding::Flag onboardingExplained;
        // Whether the firewall permit may be asked for (a dialog can be answered here).
        bool mayAskForPermit = true;
    };

    explicit SystemSeams(Hooks hooks) : hooks_(std::move(hooks)) {}

    void preauthorizeFirewall(AppShell& shell) override;
    void engineStarted(AppShell& shell) override;

private:
    Hooks hooks_;
};

} // namespace loftsound
