#include "LoftsoundMacKit/System/SystemSeams.h"

#include "LoftsoundMacKit/App/AppShell.h"
#include "LoftsoundMacKit/System/FirewallHelper.h"

#include <unistd.h>

namespace loftsound {

void SystemSeams::preauthorizeFirewall(AppShell& shell) {
    if (!shell.runtime()) return;
    FirewallHelper::Environment environment;
    environment.toMain = hooks_.toMain;
    // As root pkexec asks nobody: the firewall is then left to the administrator.
    environment.mayAskForPermit = hooks_.mayAskForPermit && ::geteuid() != 0;
    // The ports the engine serves; the standard ports 80 and 443 are never opened for it.
    FirewallHelper::preauthorize({shell.runtime()->httpPort(), shell.runtime()->httpsPort()}, environment);
}

void SystemSeams::engineStarted(AppShell& shell) {
    const auto& runtime = shell.runtime();
    if (!runtime) return;
    LocalNetworkOnboarding::run(runtime->preferredHost(), runtime->httpPort(), hooks_.onboardingExplained);
}

} // namespace loftsound
