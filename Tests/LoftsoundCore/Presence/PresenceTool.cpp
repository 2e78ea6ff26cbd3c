// Drives presence against a real avahi-daemon for the namespace test (presence-namespaces.sh).
//   presence-tool serve LABEL PORT     start presence; print "status S" and "preferred H" on every
//                                      change of the alias status; stop on SIGTERM or SIGINT
//   presence-tool probe LABEL SECONDS  print "taken" or "free", then "elapsed MS"
// Lines are flushed at once so that the driver can wait for them.
#include "LoftsoundCore/Presence/LANPresence.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <time.h>

using namespace loftsound;

namespace {

int serve(const std::string& label, int port) {
    // Block the stop signals in every thread, then take them here.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    LANPresence presence;
    presence.start(label, std::uint16_t(port));
    std::printf("started\n");
    std::fflush(stdout);
    std::string last;
    for (;;) {
        auto alias = presence.hostAlias();
        std::string status = alias ? toString(alias->status()) : "none";
        if (status != last) {
            last = status;
            std::printf("status %s\npreferred %s\n", status.c_str(), presence.preferredHost().c_str());
            std::fflush(stdout);
        }
        timespec wait{0, 100 * 1000 * 1000};
        if (sigtimedwait(&stopSignals, nullptr, &wait) > 0) break;
    }
    presence.stop();
    std::printf("stopped\n");
    std::fflush(stdout);
    return 0;
}

int probe(const std::string& label, double seconds) {
    auto started = std::chrono::steady_clock::now();
    bool taken = MDNSHostAlias::isTakenByAnotherDevice(label, seconds);
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("%s\nelapsed %lld\n", taken ? "taken" : "free", static_cast<long long>(elapsed.count()));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "serve") return serve(argv[2], std::atoi(argv[3]));
    if (argc == 4 && std::string(argv[1]) == "probe") return probe(argv[2], std::atof(argv[3]));
    std::fprintf(stderr, "usage: presence-tool serve LABEL PORT | probe LABEL SECONDS\n");
    return 2;
}
