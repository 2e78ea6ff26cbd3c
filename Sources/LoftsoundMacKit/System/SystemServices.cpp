#include "LoftsoundMacKit/System/SystemServices.h"

#include "LoftsoundCore/Runtime/Runtime.h"
#include "LoftsoundMacKit/System/FirewallHelper.h"

#include <unistd.h>

namespace loftsound {

void SystemServices::preauthorizeFirewall(const Runtime& runtime) const {
    FirewallHelper::Environment environment;
    environment.toMain = hooks_.toMain;
    // As root pkexec asks nobody: the firewall is then left to the administrator.
    environment.mayAskForPermit = hooks_.mayAskForPermit && ::geteuid() != 0;
    // The ports the engine serves; the standard ports 80 and 443 are never opened for it.
    FirewallHelper::preauthorize({runtime.httpPort(), runtime.httpsPort()}, environment);
}

void SystemServices::checkLocalNetwork(const Runtime& runtime) const {
    LocalNetworkOnboarding::run(runtime.preferredHost(), runtime.httpPort(), hooks_.onboardingExplained);
}

} // namespace loftsound
