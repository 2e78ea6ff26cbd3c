/*
 * Finds out whether the local firewall lets given TCP ports through and, if not, can have a
 * privileged helper open them. The query tries firewalld and then ufw by running their
 * command-line tools and reading the answers, with one deadline shared by all the runs. In the
 * back-end functions an absent result means "not in use here, try the next", while unknown is a
 * final answer. The launch step chains the query and the permit on detached threads, and callbacks
 * reach the caller through toMain.
 */
#include "LoftsoundMacKit/System/FirewallHelper.h"

#include "LoftsoundMacKit/App/AppLog.h"
#include "LoftsoundMacKit/System/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

namespace loftsound::FirewallHelper {

namespace {

using Clock = std::chrono::steady_clock;

std::string portList(const std::vector<uint16_t>& ports) {
    std::string text;
    for (uint16_t port : ports)
        text += (text.empty() ? "" : ", ") + std::to_string(port);
    return text;
}

// Clamped at zero, so a query begun after the deadline gets no time instead of a negative
// duration.
std::chrono::milliseconds left(Clock::time_point end) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
}

// Each line of `text`, trimmed of blanks.
std::vector<std::string> lines(const std::string& text) {
    // Blank lines are kept as empty strings, so the front element really is the tool's first line.
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto first = line.find_first_not_of(" \t\r");
        const auto last = line.find_last_not_of(" \t\r");
        result.push_back(first == std::string::npos ? "" : line.substr(first, last - first + 1));
    }
    return result;
}

// firewalld: absent when it is not there or not running, else the state of the ports.
std::optional<State> firewalldState(const std::vector<uint16_t>& ports, Clock::time_point end) {
    // A closed port does not end the loop: a later port may still show that firewalld is not
    // running or answers oddly, and either result outranks blocked.
    bool allOpen = true;
    for (uint16_t port : ports) {
        const auto outcome =
            runChild({"firewall-cmd", "--query-port=" + std::to_string(port) + "/tcp"}, left(end));
        if (!outcome.started) {
            // Only a missing program hands over to ufw; any other failure to start leaves open
            // whether firewalld is filtering.
            if (outcome.startError == ENOENT) return std::nullopt;
            return State::unknown;
        }
        if (outcome.timedOut) return State::unknown;
        const auto answer = lines(outcome.out);
        const std::string first = answer.empty() ? "" : answer.front();
        // firewall-cmd's own status for "FirewallD is not running".
        if (outcome.exitStatus == 252 || outcome.err.find("not running") != std::string::npos)
            return std::nullopt;
        // The word and the exit status must agree: "yes" with 0, "no" with 1. A mixed pair such as
        // "yes" with 1 falls through to unknown.
        if (first == "yes" && outcome.exitStatus == 0) continue;
        if (first == "no" && outcome.exitStatus == 1) {
            allOpen = false;
            continue;
        }
        return State::unknown;
    }
    return allOpen ? State::permitted : State::blocked;
}

// The first line that starts with ENABLED= decides, so ENABLED="no" and ENABLED=no both give true
// once quotes and blanks are erased. A file that cannot be opened yields no lines and gives false,
// which leaves the decision to the output of ufw.
bool ufwDisabledInSettings(const std::filesystem::path& settings) {
    std::ifstream in(settings);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("ENABLED=", 0) != 0) continue;
        std::string value = line.substr(8);
        std::erase(value, '"');
        std::erase(value, '\'');
        std::erase(value, ' ');
        std::erase(value, '\r');
        return value == "no";
    }
    return false;
}

// What a rule line of `ufw status` says about `port`/tcp ("7788/tcp   ALLOW   Anywhere", also with
// "(v6)", or for both protocols as "7788"): absent when the line is not about it.
std::optional<bool> ruleAllows(const std::string& line, uint16_t port) {
    const std::string number = std::to_string(port);
    std::istringstream in(line);
    std::string target, action;
    in >> target;
    // The whole first word is compared, so for port 7788 neither "77880" nor "7788/udp" counts as
    // a match.
    if (target != number && target != number + "/tcp") return std::nullopt;
    // Skips words between the port and the action, such as "(v6)". A matching line without a known
    // action word says nothing about the port.
    while (in >> action) {
        if (action == "ALLOW" || action == "LIMIT") return true;
        if (action == "DENY" || action == "REJECT") return false;
    }
    return std::nullopt;
}

std::optional<State> ufwState(const std::vector<uint16_t>& ports, const Environment& environment,
                              Clock::time_point end) {
    // Run before the settings file is read, because failing with ENOENT is how a machine without
    // ufw is recognised. Other failures are judged only after the settings had their chance to say
    // "no".
    const auto outcome = runChild({"ufw", "status"}, left(end));
    if (!outcome.started && outcome.startError == ENOENT) return std::nullopt;
    // Installed but switched off (Ubuntu's default): only root may ask `ufw status`, the settings
    // file says it for everyone.
    if (ufwDisabledInSettings(environment.ufwSettings)) return State::permitted;
    if (!outcome.started || outcome.timedOut || outcome.exitStatus != 0) return State::unknown;
    const auto answer = lines(outcome.out);
    const auto status = std::find_if(answer.begin(), answer.end(),
                                     [](const std::string& line) { return line.rfind("Status:", 0) == 0; });
    if (status == answer.end()) return State::unknown;
    if (*status == "Status: inactive") return State::permitted;
    if (*status != "Status: active") return State::unknown;
    // ufw applies the first rule that matches.
    for (uint16_t port : ports) {
        // Stays empty until a line speaks about this port, and that line ends the search. With
        // "7788/tcp DENY" above "7788/tcp ALLOW" the port is blocked.
        std::optional<bool> allowed;
        for (auto line = answer.begin(); line != answer.end() && !allowed; ++line)
            allowed = ruleAllows(*line, port);
        // A port that no rule names counts as blocked, and one such port settles the answer for
        // the whole list.
        if (!allowed.value_or(false)) return State::blocked;
    }
    return State::permitted;
}

} // namespace

std::string_view name(State state) {
    switch (state) {
    case State::permitted:
        return "permitted";
    case State::blocked:
        return "blocked";
    case State::unknown:
        break;
    }
    return "unknown";
}

State currentState(const std::vector<uint16_t>& ports, const Environment& environment) {
    // Fixed once for both back ends: time that firewalld uses up is no longer available to ufw.
    const auto end = Clock::now() + environment.timeout;
    if (const auto state = firewalldState(ports, end)) return *state;
    if (const auto state = ufwState(ports, environment, end)) return *state;
    AppLog::info("firewall: no firewall front-end (firewalld or ufw) is active");
    return State::permitted;
}

void permit(const std::vector<uint16_t>& ports, const Environment& environment, PermitCompletion completion) {
    AppLog::info("firewall: requesting permit for TCP ports " + portList(ports));
    std::thread([ports, environment, completion = std::move(completion)] {
        std::optional<std::string> failure;
        // Doubles as the failure mark: it stays empty on success, and any text in it leads to the
        // ERROR line and a failure for the completion.
        std::string logLine;
        const auto helper = environment.permitHelper ? environment.permitHelper
                                                     : SystemHelpers::find(SystemHelpers::firewallPermit);
        if (!helper) {
            logLine = std::string("firewall: permit failed: the helper ") + SystemHelpers::firewallPermit +
                      " is not installed root-owned";
        } else {
            auto argv = environment.pkexec;
            argv.push_back(helper->string());
            for (uint16_t port : ports)
                argv.push_back(std::to_string(port));
            // No deadline: the administrator's dialog waits for a person.
            const auto outcome = runChild(argv);
            if (outcome.started && outcome.exitStatus == 0) {
                AppLog::info("firewall: permitted");
            } else {
                // Exit status if present, -1 when the program started but left none, else the
                // errno of the failed start.
                const int number = outcome.exitStatus.value_or(outcome.started ? -1 : outcome.startError);
                std::string message = outcome.lastMessageLine();
                if (message.empty()) message = "firewall permit failed";
                logLine = "firewall: permit failed (" + std::to_string(number) + "): " + message;
            }
        }
        if (!logLine.empty()) {
            AppLog::error(logLine);
            // The caller gets this fixed text whatever went wrong; the number and the tool's own
            // message go to the log alone.
            failure = "firewall permit failed";
        }
        if (completion && environment.toMain)
            environment.toMain([completion, failure] { completion(failure); });
    }).detach();
}

void preauthorize(const std::vector<uint16_t>& ports, const Environment& environment,
                  std::function<void()> finished) {
    // The queries block until they answer or time out, so they get their own thread. Ports and
    // environment are copied into it, since the caller's references may be gone by then.
    std::thread([ports, environment, finished = std::move(finished)] {
        const State state = currentState(ports, environment);
        AppLog::info("firewall state for TCP ports " + portList(ports) + ": " + std::string(name(state)));
        // Serves the paths that end without a permit, where this code is still on the worker
        // thread and must post to the main one.
        auto done = [environment, finished] {
            if (finished && environment.toMain) environment.toMain(finished);
        };
        // Blocked and unknown both continue to the permit, so a firewall that could not be read is
        // treated like a closed one.
        if (state == State::permitted) return done();
        if (!environment.mayAskForPermit) {
            AppLog::info("firewall: not asking for a permit here; allow TCP ports " + portList(ports) +
                         " for phones to connect");
            return done();
        }
        permit(ports, environment, [finished](const std::optional<std::string>& failure) {
            if (failure)
                AppLog::error("firewall pre-authorization failed: " + *failure);
            else
                AppLog::info("firewall pre-authorized");
            // Called directly, not through done, because permit has already posted this completion
            // through toMain.
            if (finished) finished();
        });
    }).detach();
}

} // namespace loftsound::FirewallHelper
