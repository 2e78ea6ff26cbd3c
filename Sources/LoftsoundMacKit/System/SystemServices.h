#pragma once

#include "LoftsoundMacKit/System/LocalNetworkOnboarding.h"
#include "LoftsoundMacKit/System/SystemHelpers.h"

namespace loftsound {

class Runtime;

// The system's part of the launch: the firewall permit for the engine's ports (step 8) and, after a
// successful engine start, the local-network self-check.
class SystemServices {
public:
    struct Hooks {
        MainPoster toMain;
        LocalNetworkOnboarding::Flag onboardingExplained;
        // Whether the firewall permit may be asked for (a dialog can be answered here).
        bool mayAskForPermit = true;
    };

    explicit SystemServices(Hooks hooks) : hooks_(std::move(hooks)) {}

    // Main thread: asks the firewall for a permit when it has none (only logs its state when no
    // dialog can be answered).
    void preauthorizeFirewall(const Runtime& runtime) const;
    // Any thread (the runner's queue after a start): the request to the engine's own address.
    void checkLocalNetwork(const Runtime& runtime) const;

private:
    Hooks hooks_;
};

} // namespace loftsound
