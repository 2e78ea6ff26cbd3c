#pragma once

#include "LoftsoundMacKit/System/SystemHelpers.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loftsound {

// Whether phones can reach the engine through the machine's firewall, and the administrator-
// approved permit when they cannot. Linux firewalls filter by port, so the question is asked for
// the TCP ports the engine listens on (its HTTP and HTTPS ports; never 80 and 443, which would open
// them for every other program too). firewalld is asked first (`firewall-cmd --query-port`), then
// ufw; with neither, nothing filters and the state is permitted.
namespace FirewallHelper {

enum class State { permitted, blocked, unknown };
// "permitted", "blocked" or "unknown".
std::string_view name(State state);

struct Environment {
    // Every query together ends within this time; a tool still running then is ended.
    std::chrono::milliseconds timeout{3000};
    // ufw's settings: "ENABLED=no" there means ufw filters nothing (readable without root, unlike
    // `ufw status`).
    std::filesystem::path ufwSettings = "/etc/ufw/ufw.conf";
    // The permit helper; absent: the installed one (SystemHelpers::find).
    std::optional<std::filesystem::path> permitHelper;
    std::vector<std::string> pkexec = SystemHelpers::pkexecCommand();
    // Whether a permit may be asked for. Off without a display (no dialog to answer) and when
    // running as root (pkexec would change the firewall without asking anyone).
    bool mayAskForPermit = true;
    MainPoster toMain;
};

// The state for these ports. Blocks its caller for at most `timeout`; call it off the main thread.
// A front-end that answers in an unexpected form, fails or hangs gives unknown.
State currentState(const std::vector<uint16_t>& ports, const Environment& environment);

// Asks, through pkexec and the permit helper, for the ports to be opened. Returns at once; the
// completion gets, on the main thread, nothing on success or the text of the failure ("firewall
// permit failed"; the details are in the ERROR line).
using PermitCompletion = std::function<void(const std::optional<std::string>& failure)>;
void permit(const std::vector<uint16_t>& ports, const Environment& environment, PermitCompletion completion);

// The launch step: on a thread of its own, the state query and its line "firewall state for
// ports …: <state>"; unless permitted, the permit (when it may ask) with "firewall pre-authorized"
// or "firewall pre-authorization failed: …" on the main thread. Returns at once. `finished`, when
// given, runs on the main thread once everything is logged (tests).
void preauthorize(const std::vector<uint16_t>& ports, const Environment& environment,
                  std::function<void()> finished = nullptr);

} // namespace FirewallHelper

} // namespace loftsound
