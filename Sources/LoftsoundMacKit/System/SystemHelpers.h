#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace loftsound {

// Runs a task on the main thread, later. The application passes Qt's main loop; tests their own.
using MainPoster = std::function<void(std::function<void()>)>;

// The fixed administrator helpers that pkexec runs: small scripts installed root-owned in
// "<prefix>/libexec/loftsound" (by `cmake --install build --component system-helpers`, which
// scripts/run does when it runs as root). They take paths and ports as arguments only and check
// every one of them; nothing from the application becomes part of a script.
namespace SystemHelpers {

inline constexpr const char* installDriver = "loftsound-install-driver";
inline constexpr const char* firewallPermit = "loftsound-firewall-permit";

// The helper `name` beside the executable ("<exe>/../libexec/loftsound/<name>"), else in
// "/usr/local/libexec/loftsound", when it is trusted there; absent otherwise.
std::optional<std::filesystem::path> find(const std::string& name);

// Whether pkexec may run `path` as root without handing the machine to whoever can change it: a
// regular file owned by root and writable by nobody else, in folders up to "/" that are owned by
// root and not writable by others.
bool isTrusted(const std::filesystem::path& path);

// pkexec with its text agent off: without a desktop agent it fails (127) instead of prompting on
// the terminal. A fake earlier on PATH takes its place in tests.
inline std::vector<std::string> pkexecCommand() {
    return {"pkexec", "--disable-internal-agent"};
}

// pkexec's own exit statuses: the dialog was dismissed; not authorised, or no agent to ask.
inline constexpr int dismissedStatus = 126;
inline constexpr int notAuthorizedStatus = 127;

} // namespace SystemHelpers

} // namespace loftsound
